#include "crypto/table_copy.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

namespace crypto {
namespace {

using base::Result;
using base::Status;

// One value of a row: a number in place, text and blobs as a slice of the
// batch's bytes.
struct Cell {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Whole rows of one table, in the order they were read.
struct Batch {
  std::size_t table = 0;
  std::vector<Cell> cells;
  std::string bytes;
};

// A batch fills up to about this many bytes, or this many values, before it
// is handed over; kQueued batches may wait, so the reader stays ahead of the
// writer by a few MiB at most.
constexpr std::size_t kBatchBytes = 4u << 20;
constexpr std::size_t kBatchCells = 32768;
constexpr std::size_t kQueued = 3;

// The batches between the reading thread and the writing one. The mutex
// guards the waiting batches and the two ends' states; neither end holds it
// while it reads or writes the database.
class BatchQueue {
 public:
  // Waits for room; false once the writer has stopped.
  bool push(Batch batch) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return waiting_.size() < kQueued || stopped_; });
    if (stopped_) return false;
    waiting_.push_back(std::move(batch));
    filled_.notify_one();
    return true;
  }
  // The next batch; nothing once the reader has ended and every batch is taken.
  std::optional<Batch> pop() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return !waiting_.empty() || ended_; });
    if (waiting_.empty()) return std::nullopt;
    Batch batch = std::move(waiting_.front());
    waiting_.pop_front();
    room_.notify_one();
    return batch;
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    filled_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_, filled_;
  std::deque<Batch> waiting_;
  bool ended_ = false;
  bool stopped_ = false;
};

struct SchemaEntry {
  std::string type, name, table, sql;
};

// One table to copy: its reading statement (on `from`) and its writing one
// (on `to`), with the same columns in the same order.
struct TableRows {
  int columns = 0;
  db::Statement read;
  db::Statement write;
};

// Reads every table's rows into batches, in order, until done or the writer stops.
Status read_rows(std::vector<TableRows>& tables, BatchQueue& queue) {
  for (std::size_t t = 0; t < tables.size(); ++t) {
    db::Statement& read = tables[t].read;
    const int columns = tables[t].columns;
    Batch batch{t, {}, {}};
    while (TRY(read.step())) {
      for (int c = 0; c < columns; ++c) {
        Cell cell;
        cell.type = read.column_type(c);
        if (cell.type == SQLITE_INTEGER) {
          cell.integer = read.integer(c);
        } else if (cell.type == SQLITE_FLOAT) {
          cell.real = read.real(c);
        } else if (cell.type == SQLITE_TEXT || cell.type == SQLITE_BLOB) {
          const auto bytes = read.blob(c);  // a text's UTF-8 bytes, unchanged
          cell.offset = batch.bytes.size();
          cell.size = bytes.size();
          batch.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        batch.cells.push_back(cell);
      }
      if (batch.bytes.size() >= kBatchBytes || batch.cells.size() >= kBatchCells) {
        if (!queue.push(std::exchange(batch, Batch{t, {}, {}}))) return {};
      }
    }
    if (!batch.cells.empty() && !queue.push(std::move(batch))) return {};
  }
  return {};
}

Status write_rows(TableRows& table, const Batch& batch) {
  db::Statement& write = table.write;
  const std::size_t columns = static_cast<std::size_t>(table.columns);
  for (std::size_t row = 0; row < batch.cells.size(); row += columns) {
    for (std::size_t c = 0; c < columns; ++c) {
      const Cell& cell = batch.cells[row + c];
      const int index = static_cast<int>(c) + 1;
      if (cell.type == SQLITE_INTEGER) {
        write.bind(index, cell.integer);
      } else if (cell.type == SQLITE_FLOAT) {
        write.bind_real(index, cell.real);
      } else if (cell.type == SQLITE_TEXT) {
        write.bind_unowned_text(index, std::string_view(batch.bytes.data() + cell.offset, cell.size));
      } else if (cell.type == SQLITE_BLOB) {
        write.bind_unowned_blob(
            index, std::span(reinterpret_cast<const unsigned char*>(batch.bytes.data()) + cell.offset, cell.size));
      } else {
        write.bind_null(index);
      }
    }
    TRY(write.run());
    write.reset();
  }
  return {};
}

Result<std::vector<SchemaEntry>> read_schema(const db::Connection& from, const TableCopy& plan) {
  auto s =
      TRY(db::Statement::prepare(from, "SELECT type, name, tbl_name, sql FROM " + quote_identifier(plan.from_schema) +
                                           ".sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"));
  std::vector<SchemaEntry> entries;
  while (TRY(s.step())) {
    SchemaEntry e{s.text(0), s.text(1), s.text(2), s.text(3)};
    if (std::ranges::find(plan.left_out, e.table) != plan.left_out.end()) continue;
    if (e.type == "table" && e.sql.starts_with("CREATE VIRTUAL TABLE")) {
      return base::fail("the database holds a virtual table (" + e.name + "), which cannot be copied");
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::int64_t header_value(const db::Connection& conn, const std::string& pragma) {
  auto s = db::Statement::prepare(conn, "PRAGMA " + pragma);
  return s && s->step().value_or(false) ? s->integer(0) : 0;
}

// The reading and writing statements of `table`: every column, with the
// rows left out of it by the plan.
Result<TableRows> table_rows(const db::Connection& from, const db::Connection& to, const TableCopy& plan,
                             const std::string& table) {
  std::string select = "SELECT * FROM " + quote_identifier(plan.from_schema) + "." + quote_identifier(table);
  std::vector<std::string> values;
  for (const RowsLeftOut& rows : plan.rows_left_out) {
    if (rows.table != table || rows.values.empty()) continue;
    select += values.empty() ? " WHERE " : " AND ";
    select += quote_identifier(rows.column) + " NOT IN (";
    for (std::size_t i = 0; i < rows.values.size(); ++i) {
      select += (i == 0 ? "?" : ", ?") + std::to_string(values.size() + 1);
      values.push_back(rows.values[i]);
    }
    select += ")";
  }
  auto read = TRY(db::Statement::prepare(from, select));
  for (std::size_t i = 0; i < values.size(); ++i) read.bind(static_cast<int>(i) + 1, values[i]);
  const int columns = read.column_count();
  std::string names, slots;
  for (int c = 0; c < columns; ++c) {
    names += (c == 0 ? "" : ", ") + quote_identifier(read.column_name(c));
    slots += (c == 0 ? "?" : ", ?") + std::to_string(c + 1);
  }
  auto write = TRY(
      db::Statement::prepare(to, "INSERT INTO " + quote_identifier(table) + " (" + names + ") VALUES (" + slots + ")"));
  return TableRows{columns, std::move(read), std::move(write)};
}

// The AUTOINCREMENT counters, which SQLite keeps in a table of its own
// that exists once a table with such a key is made.
Status copy_sequences(const db::Connection& from, const db::Connection& to, const TableCopy& plan,
                      const std::vector<SchemaEntry>& schema) {
  const bool kept = std::ranges::any_of(schema, [](const SchemaEntry& e) { return e.name == "sqlite_sequence"; });
  if (!kept) return {};
  auto read = TRY(
      db::Statement::prepare(from, "SELECT name, seq FROM " + quote_identifier(plan.from_schema) + ".sqlite_sequence"));
  TRY(to.exec("DELETE FROM sqlite_sequence"));
  auto write = TRY(db::Statement::prepare(to, "INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)"));
  while (TRY(read.step())) {
    const std::string name = read.text(0);
    if (std::ranges::find(plan.left_out, name) != plan.left_out.end()) continue;
    TRY(write.bind(1, name).bind(2, read.integer(1)).run());
    write.reset();
  }
  return {};
}

}  // namespace

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

Status copy_tables(const db::Connection& from, const db::Connection& to, const TableCopy& plan) {
  const std::vector<SchemaEntry> schema = TRY(read_schema(from, plan));
  // Tables and their indexes first, as the source's own statements made them
  // (an index kept up while the rows go in costs less than one sorted after,
  // with the pages it touches in the cache); views and triggers once the
  // rows are in, so that no trigger fires on the copy.
  std::vector<std::string> tables;
  for (const SchemaEntry& e : schema) {
    if (e.type != "table" && e.type != "index") continue;
    if (e.name.starts_with("sqlite_")) continue;  // made by SQLite itself, with the tables
    TRY(to.exec(e.sql));
    if (e.type == "table") tables.push_back(e.name);
  }
  std::vector<TableRows> rows;
  for (const std::string& table : tables) rows.push_back(TRY(table_rows(from, to, plan, table)));

  BatchQueue queue;
  Status read;
  std::thread reader([&] {
    read = read_rows(rows, queue);
    queue.end();
  });
  Status written;
  while (auto batch = queue.pop()) {
    if (written) written = write_rows(rows[batch->table], *batch);
    if (!written) queue.stop();  // the reader ends at its next batch; the rest is drained
  }
  reader.join();
  TRY(read);
  TRY(written);

  TRY(copy_sequences(from, to, plan, schema));
  for (const SchemaEntry& e : schema) {
    if (e.type == "view" || e.type == "trigger") TRY(to.exec(e.sql));
  }
  for (const char* value : {"user_version", "application_id"}) {
    const std::int64_t number = header_value(from, quote_identifier(plan.from_schema) + "." + value);
    TRY(to.exec(std::string("PRAGMA ") + value + " = " + std::to_string(number)));
  }
  return {};
}

}  // namespace crypto
