#include "crypto/table_copy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>

#include "crypto/crypto.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

// Two different keys, so the copy has to decrypt one file and encrypt the other.
const std::string kFromKey = crypto::key_text(std::string(64, 'a'));
const std::string kToKey = crypto::key_text(std::string(64, 'b'));

// Every row of `table`, each value as its type and its exact bytes.
std::vector<std::string> rows_of(const db::Connection& conn, const std::string& table) {
  std::vector<std::string> rows;
  // ORDER BY 1 sorts by the first column so both sides list rows in the same order; a prepare
  // failure comes back as a single "error:" entry, which makes comparisons fail visibly.
  auto s = db::Statement::prepare(conn, "SELECT * FROM " + table + " ORDER BY 1");
  if (!s) return {"error: " + s.error()};
  while (s->step().value_or(false)) {
    std::string row;
    for (int c = 0; c < s->column_count(); ++c) {
      // The type prefix keeps, for example, integer 1 apart from text "1", and NULL apart from an
      // empty text or blob.
      row += std::to_string(s->column_type(c)) + ":";
      if (s->column_type(c) == SQLITE_FLOAT) {
        const double value = s->real(c);
        // Floats are appended as their raw bytes, so 0.1 and denorm_min compare exactly rather
        // than after text rounding.
        row.append(reinterpret_cast<const char*>(&value), sizeof value);
      } else if (s->column_type(c) == SQLITE_INTEGER) {
        row += std::to_string(s->integer(c));
      } else {
        // Text, blob and NULL values are all taken as bytes, which keeps embedded NULs.
        const auto bytes = s->blob(c);
        row.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      row += "|";
    }
    rows.push_back(row);
  }
  return rows;
}

std::int64_t number(const db::Connection& conn, const std::string& sql) {
  auto s = db::Statement::prepare(conn, sql);
  return s && s->step().value_or(false) ? s->integer(0) : -1;
}

class TableCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto from = crypto::open_keyed(dir_ / "from.db", kFromKey);
    ASSERT_TRUE(from) << from.error();
    from_ = std::move(*from);
    auto to = crypto::open_keyed(dir_ / "to.db", kToKey);
    ASSERT_TRUE(to) << to.error();
    to_ = std::move(*to);
  }
  base::Status copy(const crypto::TableCopy& plan = {}) {
    TRY(to_.exec("BEGIN"));
    TRY(crypto::copy_tables(from_, to_, plan));
    return to_.exec("COMMIT");
  }

  TempDir dir_;
  // Declared after dir_, so both connections close before the temporary directory is destroyed.
  db::Connection from_, to_;
};

TEST_F(TableCopyTest, EveryValueTableAndSchemaObjectArrivesUnchanged) {
  ASSERT_TRUE(from_.exec(
      "CREATE TABLE kinds (id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT, value);"
      "CREATE INDEX kinds_label ON kinds(label);"
      "CREATE TABLE log (what TEXT);"
      "CREATE TRIGGER kinds_logged AFTER INSERT ON kinds BEGIN INSERT INTO log VALUES ('inserted ' || NEW.id); END;"
      "CREATE VIEW labelled AS SELECT label FROM kinds WHERE label IS NOT NULL;"
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO settings VALUES ('theme', 'dark'), ('secret_one', 'sk-1'), ('secret_two', 'sk-2');"
      "CREATE TABLE scratch (x); INSERT INTO scratch VALUES (1);"
      "PRAGMA user_version = 7; PRAGMA application_id = 1112493654;"));
  auto put = db::Statement::prepare(from_, "INSERT INTO kinds (label, value) VALUES (?1, ?2)");
  ASSERT_TRUE(put);
  // Binds label and value, runs the insert, then resets the statement for the next call.
  auto add = [&](const std::optional<std::string>& label, auto&& bind_value) {
    put->bind(1, label);
    bind_value(*put);
    ASSERT_TRUE(put->run());
    put->reset();
  };
  // A 200,000-byte blob whose bytes follow i*7 wrapped to a byte, so it includes NULs.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  add("null", [](db::Statement& s) { s.bind_null(2); });
  add(std::nullopt, [](db::Statement& s) { s.bind(2, std::string_view("no label")); });
  add("empty text", [](db::Statement& s) { s.bind(2, std::string_view("")); });
  add("empty blob", [&](db::Statement& s) { s.bind_blob(2, {}); });
  add("text with a NUL", [](db::Statement& s) { s.bind(2, std::string_view("a\0b", 3)); });
  add("accents", [](db::Statement& s) { s.bind(2, std::string_view("Müller § 12 — «réponse»")); });
  add("big blob", [&](db::Statement& s) { s.bind_blob(2, bytes(big)); });
  add("smallest", [](db::Statement& s) { s.bind(2, std::numeric_limits<std::int64_t>::min()); });
  add("largest", [](db::Statement& s) { s.bind(2, std::numeric_limits<std::int64_t>::max()); });
  add("a tenth", [](db::Statement& s) { s.bind_real(2, 0.1); });
  add("tiny", [](db::Statement& s) { s.bind_real(2, std::numeric_limits<double>::denorm_min()); });
  // Ids 1..11 came from the eleven inserts; removing id 1 and adding 'last' leaves 11 rows with
  // ids 2..12 and 12 log rows from the trigger.
  ASSERT_TRUE(from_.exec("DELETE FROM kinds WHERE label = 'null'; INSERT INTO kinds (label) VALUES ('last');"));

  crypto::TableCopy plan;
  plan.left_out = {"scratch"};
  plan.rows_left_out = {{"settings", "key", {"secret_one", "secret_two"}}};
  ASSERT_TRUE(copy(plan));

  for (const char* table : {"kinds", "log", "labelled", "sqlite_sequence"}) {
    EXPECT_EQ(rows_of(to_, table), rows_of(from_, table)) << table;
  }
  EXPECT_EQ(rows_of(to_, "kinds").size(), 11u);
  // The source log holds 12 rows, so an equal destination log shows the trigger did not fire when
  // rows were copied in.
  EXPECT_EQ(rows_of(to_, "log").size(), 12u) << "the trigger must not fire on copied rows";
  // Only 'theme' remains once both secret rows are left out.
  EXPECT_EQ(number(to_, "SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(number(to_, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratch'"), 0);
  EXPECT_EQ(number(to_, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('kinds_label', 'kinds_logged')"), 2);
  EXPECT_EQ(number(to_, "PRAGMA user_version"), 7);
  EXPECT_EQ(number(to_, "PRAGMA application_id"), 1112493654);
  EXPECT_EQ(rows_of(to_, "pragma_integrity_check"), rows_of(from_, "pragma_integrity_check"));
  // The next key continues where the source's left off.
  ASSERT_TRUE(to_.exec("INSERT INTO kinds (label) VALUES ('after')"));
  // With ids up to 12 copied, the next insert gets 13.
  EXPECT_EQ(number(to_, "SELECT MAX(id) FROM kinds"), 13);
}

TEST_F(TableCopyTest, AWriteThatFailsMidwayEndsTheCopyWithItsErrorAndTheReaderStopsEarly) {
  // Many times the rows the threads may hold between them.
  ASSERT_TRUE(
      from_.exec("CREATE TABLE pages (n INTEGER, body BLOB);"
                 "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 10000) "
                 "INSERT INTO pages SELECT n, randomblob(8000) FROM k;"));
  // A captureless lambda converts to the plain function pointer the handler needs; returning 0
  // never interrupts the reads.
  auto count = [](void* ticks) {
    ++*static_cast<std::atomic<int>*>(ticks);
    return 0;
  };
  std::atomic<int> read_ticks = 0;
  sqlite3_progress_handler(from_.handle(), 100, count, &read_ticks);
  int write_ticks = 0;
  // The destination's handler returns 1 once it has been called more than 50 times, and SQLite
  // then interrupts the running write.
  sqlite3_progress_handler(
      to_.handle(), 100, [](void* ticks) { return ++*static_cast<int*>(ticks) > 50 ? 1 : 0; }, &write_ticks);
  auto copied = copy();
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("interrupt"), std::string::npos) << copied.error();
  // exchange(0) keeps the count from the copy and resets it so the whole read below is counted on
  // its own.
  const int read_during_copy = read_ticks.exchange(0);
  // The source is free again; the copy read well under all of it, which a
  // whole read of the same rows shows.
  auto whole = db::Statement::prepare(from_, "SELECT * FROM pages");
  ASSERT_TRUE(whole);
  int rows = 0;
  while (whole->step().value_or(false)) ++rows;
  EXPECT_EQ(rows, 10000);
  // The copy's reads must be under half of a full read, showing the reader stopped once the write
  // failed.
  EXPECT_LT(read_during_copy, read_ticks / 2) << read_during_copy << " of " << read_ticks;
}

TEST_F(TableCopyTest, AVirtualTableIsRefusedBeforeAnythingIsWritten) {
  // 'plain' comes before the fts5 table yet must not be written either.
  ASSERT_TRUE(from_.exec("CREATE TABLE plain (x); CREATE VIRTUAL TABLE words USING fts5(text);"));
  auto copied = copy();
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("virtual table (words)"), std::string::npos) << copied.error();
  // The destination's sqlite_master stays empty, so the refusal comes before any schema is
  // written.
  EXPECT_EQ(number(to_, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

}  // namespace
