/*
 * Checks how crypto::open_encrypted_db opens, creates and migrates the database file, and when it
 * refuses to. The fixture points the secrets layer at an in-memory keychain, so every key the
 * crypto code reads or writes can be inspected or made to fail. Several tests replace the rename,
 * link and remove operations through crypto::FileOps to fail chosen steps, including a loop that
 * stops the migration after 0, 1, 2… operations until it runs through. After each failure the
 * tests check what is left on disk, and that the next plain start still succeeds where the data
 * allows it.
 */
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;

// A plain, older-style database with three matters and one setting; the count of three is what
// every post-migration check compares against.
constexpr const char* kThreeMatters =
    "CREATE TABLE matters (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at TEXT NOT NULL);"
    "INSERT INTO matters VALUES ('a','Alpha','2024-01-01T00:00:00+00:00'),"
    "('b','Beta','2024-01-02T00:00:00+00:00'),('c','Gamma','2024-01-03T00:00:00+00:00');"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "INSERT INTO settings VALUES ('gen_model','llama3','2024-01-01T00:00:00+00:00');";

class CryptoTest : public ::testing::Test {
 protected:
  // Must run before any open, since the crypto code finds its key through the keychain installed
  // here.
  void SetUp() override { secrets::use_keychain(keychain_); }
  fs::path db_path() const { return dir_ / "brevanto.db"; }
  // A new encrypted database with the schema, closed again.
  bool create_encrypted() {
    auto conn = crypto::open_encrypted_db(db_path());
    return conn && db::init_schema(*conn).has_value();
  }
  // A missing key reads as "", so the size checks that follow fail on it instead of crashing.
  std::string stored_key() const { return keychain_.peek(secrets::kDbKeyAccount).value_or(""); }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
};

// Gives -1 when the statement cannot be prepared (for example no matters table) or yields no row.
std::int64_t matters_in(const db::Connection& conn) {
  auto s = db::Statement::prepare(conn, "SELECT COUNT(*) FROM matters");
  return s && s->step().value_or(false) ? s->integer(0) : -1;
}

TEST_F(CryptoTest, FirstStartCreatesKeyAndEncryptedFileThenReusesKey) {
  {
    auto conn = crypto::open_encrypted_db(db_path());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(db::init_schema(*conn));
    ASSERT_TRUE(db::seed_if_empty(*conn));
  }
  const std::string key = stored_key();
  // The generated key must be 64 lowercase hex characters.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first 16 bytes must not be the plain SQLite header, so the file on disk is encrypted.
  EXPECT_NE(read_file(db_path()).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_TRUE(readable_with_key(db_path(), key));
  EXPECT_FALSE(readable_without_key(db_path()));

  // A second open must reuse the stored key, not replace it, and see the three seeded matters.
  auto again = crypto::open_encrypted_db(db_path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(matters_in(*again), 3);
}

TEST_F(CryptoTest, PlainDatabaseMigratesOnceWithBackup) {
  make_plain_db(db_path(), kThreeMatters);
  auto conn = crypto::open_encrypted_db(db_path());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(matters_in(*conn), 3);
  EXPECT_EQ(db::get_setting(*conn, "gen_model"), "llama3");
  // Migration keeps a plain backup beside the file, removes its temporary target, and leaves the
  // original path encrypted under the stored key.
  EXPECT_TRUE(fs::exists(crypto::backup_path(db_path())));
  EXPECT_EQ(crypto::backup_path(db_path()).filename(), "brevanto.db.pre-encryption-backup");
  EXPECT_FALSE(fs::exists(crypto::migration_target_path(db_path())));
  EXPECT_TRUE(readable_without_key(crypto::backup_path(db_path())));
  EXPECT_FALSE(readable_without_key(db_path()));
  EXPECT_TRUE(readable_with_key(db_path(), stored_key()));
}

// Junk left at the migrating-tmp path by an interrupted run must be replaced, not block the
// migration, and be gone afterwards.
TEST_F(CryptoTest, LeftoverMigrationTargetIsReplaced) {
  make_plain_db(db_path(), kThreeMatters);
  const fs::path tmp = crypto::migration_target_path(db_path());
  EXPECT_EQ(tmp.filename(), "brevanto.db.migrating-tmp");
  {
    std::ofstream junk(tmp);
    junk << "half-written by an interrupted attempt";
  }
  auto conn = crypto::open_encrypted_db(db_path());
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(matters_in(*conn), 3);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(CryptoTest, PlainDatabaseWithoutMattersTableStillMigrates) {
  make_plain_db(db_path(), "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('kept');");
  auto conn = crypto::open_encrypted_db(db_path());
  ASSERT_TRUE(conn) << conn.error();
  auto s = db::Statement::prepare(*conn, "SELECT x FROM notes");
  ASSERT_TRUE(s && s->step().value_or(false));
  EXPECT_EQ(s->text(0), "kept");
}

TEST_F(CryptoTest, UnreadableFilesGiveTheCorruptionSentence) {
  // A key is stored first so these cases reach the "cannot read" path rather than the missing-key
  // path.
  ASSERT_TRUE(keychain_.store(secrets::kDbKeyAccount, std::string(64, 'a')));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(8192, '\x5a')},
      {"truncated header", std::string("SQLite format 3\0\x10", 18)},
  };
  for (const auto& c : cases) {
    {
      // Truncating on each case means only that case's bytes are in the file.
      std::ofstream out(db_path(), std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    auto conn = crypto::open_encrypted_db(db_path());
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error(),
              db_path().string() + " could not be opened as an encrypted or plain database. It may be corrupted.")
        << c.name;
    // The unreadable file must be left byte for byte as it was.
    EXPECT_EQ(read_file(db_path()), c.bytes) << c.name;
  }
}

// A refused keychain read must surface as an error instead of being taken as "no key", which would
// create a new key and orphan the existing encrypted file.
TEST_F(CryptoTest, KeychainFailureIsNotMistakenForNoKey) {
  ASSERT_TRUE(create_encrypted());
  const std::string key = stored_key();
  keychain_.set_refusing(true);
  auto conn = crypto::open_encrypted_db(db_path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Keychain unavailable: access to the keychain was refused");
  keychain_.set_refusing(false);
  EXPECT_EQ(stored_key(), key);
  EXPECT_TRUE(readable_with_key(db_path(), key));
}

TEST_F(CryptoTest, KeyThatCannotBeStoredLeavesDatabaseUntouched) {
  keychain_.set_refusing(true);
  auto conn = crypto::open_encrypted_db(db_path());
  ASSERT_FALSE(conn);
  // rfind with position 0 only matches at the start, so this checks the error begins with the
  // prefix.
  EXPECT_EQ(conn.error().rfind("Keychain unavailable: ", 0), 0u);
  // With no key able to be saved, no database file may be created.
  EXPECT_FALSE(fs::exists(db_path()));
}

// The first rename onto `target` and the first link named `target` fail;
// every other operation is real.
crypto::FileOps refusing(fs::path target) {
  // The flag is shared through shared_ptr, so the rename and link wrappers together refuse only
  // the first call aimed at `target`; later calls, and calls aimed elsewhere, go through.
  auto refused = std::make_shared<bool>(false);
  // Returns true when this call is the one to refuse.
  auto refuse = [target, refused](const fs::path& to) {
    if (to != target || *refused) return false;
    *refused = true;
    return true;
  };
  // Everything not refused is handed to the real operations, and remove is passed through
  // unwrapped.
  const crypto::FileOps& real = crypto::default_file_ops();
  return crypto::FileOps{
      [=](const fs::path& from, const fs::path& to) -> base::Status {
        if (refuse(to)) return base::fail("Permission denied (os error 13)");
        return real.rename(from, to);
      },
      [=](const fs::path& existing, const fs::path& name) -> base::Status {
        if (refuse(name)) return base::fail("Permission denied (os error 13)");
        return real.link(existing, name);
      },
      real.remove};
}

TEST_F(CryptoTest, FailedActivationLeavesThePlainDatabaseInPlace) {
  make_plain_db(db_path(), kThreeMatters);
  const std::string plain_bytes = read_file(db_path());
  // Refusing the move onto the database path fails the activation step; the plain file must
  // survive unchanged.
  auto conn = crypto::open_encrypted_db(db_path(), refusing(db_path()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Could not activate encrypted database: Permission denied (os error 13)");
  ASSERT_TRUE(fs::exists(db_path()));
  EXPECT_TRUE(readable_without_key(db_path()));
  EXPECT_EQ(read_file(db_path()), plain_bytes);

  // The next start finds the user's data and migrates it.
  auto retry = crypto::open_encrypted_db(db_path());
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(matters_in(*retry), 3);
}

TEST_F(CryptoTest, FailedBackupLeavesThePlainFileInPlace) {
  make_plain_db(db_path(), kThreeMatters);
  // Refusing the backup path fails before the plain file is replaced, so it stays readable without
  // a key.
  auto conn = crypto::open_encrypted_db(db_path(), refusing(crypto::backup_path(db_path())));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Could not back up original database: Permission denied (os error 13)");
  EXPECT_TRUE(readable_without_key(db_path()));
}

TEST_F(CryptoTest, FewerMattersAfterExportFailsVerification) {
  make_plain_db(db_path(), kThreeMatters);
  // Calls the migration directly with 5 as the minimum matter count while the source holds 3, so
  // verification must fail, remove the target and leave the plain file.
  auto conn = crypto::migrate_plaintext_to_encrypted(db_path(), crypto::key_text(std::string(64, 'b')), 5);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Migration verification failed: expected at least 5 matters, found 3.");
  EXPECT_FALSE(fs::exists(crypto::migration_target_path(db_path())));
  EXPECT_TRUE(readable_without_key(db_path()));
}

// A key is made only where no data can be under another key: no file, an
// empty file, or a plain database of an older version.
TEST_F(CryptoTest, NoKeyIsMadeWhileAnEncryptedOrUnknownFileExists) {
  // The one error expected whenever a file exists that might hold data under a lost key.
  const std::string missing = "The database key is missing from the system keychain, so " + db_path().string() +
                              " cannot be opened; the file was left untouched.";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool key_made;
  };
  // key_made is true only for the no file, empty file and plain database cases.
  const Case cases[] = {
      {"no file", [] {}, true},
      {"empty file", [&] { std::ofstream empty(db_path()); }, true},
      {"plain database", [&] { make_plain_db(db_path(), kThreeMatters); }, true},
      {"encrypted database",
       [&] {
         // Leaves an encrypted file on disk with its key removed from the keychain.
         ASSERT_TRUE(create_encrypted());
         ASSERT_TRUE(keychain_.remove(secrets::kDbKeyAccount));
       },
       false},
      {"unknown bytes", [&] { std::ofstream(db_path(), std::ios::binary) << std::string(4096, '\x5a'); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty directory and no stored key; the remove result is ignored
    // because the key may already be absent.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    (void)keychain_.remove(secrets::kDbKeyAccount);
    c.make();
    // Captured so the refusing cases can prove the file was not touched.
    const std::string before = fs::exists(db_path()) ? read_file(db_path()) : "";
    auto conn = crypto::open_encrypted_db(db_path());
    if (c.key_made) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error();
      EXPECT_EQ(stored_key().size(), 64u) << c.name;
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error(), missing) << c.name;
      EXPECT_FALSE(keychain_.peek(secrets::kDbKeyAccount).has_value()) << c.name;
      EXPECT_EQ(read_file(db_path()), before) << c.name;
    }
  }
}

// A keychain that holds nothing until a store, and then gives back
// `reads_back` instead of what was stored.
class ForgetfulKeychain final : public secrets::Keychain {
 public:
  explicit ForgetfulKeychain(std::optional<std::string> reads_back) : reads_back_(std::move(reads_back)) {}
  // Ignores the account: nothing is found until some store has happened, then reads_back_ is
  // returned.
  base::Result<std::optional<std::string>> find(const std::string&) override {
    return stored_ ? reads_back_ : std::nullopt;
  }
  // Only records that a store happened; the stored value is discarded.
  secrets::KeychainResult<void> store(const std::string&, const std::string&) override {
    stored_ = true;
    return {};
  }
  secrets::KeychainResult<void> remove(const std::string&) override { return {}; }

 private:
  std::optional<std::string> reads_back_;
  bool stored_ = false;
};

// A freshly stored key must be read back and compared before any database is made; a missing or
// different read-back stops with no file created.
TEST_F(CryptoTest, ANewKeyIsReadBackBeforeTheDatabaseIsMade) {
  struct Case {
    std::optional<std::string> reads_back;
    const char* error;
  } cases[] = {
      {std::nullopt, "The new database key could not be read back from the system keychain; no database was created."},
      {std::string(64, 'c'),
       "The system keychain gave back a different database key than the one just stored; no database was created."},
  };
  for (const Case& c : cases) {
    ForgetfulKeychain forgetful(c.reads_back);
    secrets::use_keychain(forgetful);
    auto conn = crypto::open_encrypted_db(db_path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), c.error);
    EXPECT_FALSE(fs::exists(db_path()));
  }
  // Reinstates the fixture keychain, since each ForgetfulKeychain is destroyed at the end of its
  // iteration.
  secrets::use_keychain(keychain_);
}

// File operations that stop for good after `survive` of them, as a process
// killed at that point would: every later one fails and changes nothing.
struct Crash {
  int survive;
  int done = 0;
  bool hit = false;  // an operation was refused
  // The first `survive` calls succeed; every later call fails, sets hit and counts nothing.
  base::Status step() {
    if (done >= survive) {
      hit = true;
      return base::fail("crashed");
    }
    ++done;
    return {};
  }
};

// Rename, link and remove all draw on the same Crash budget; the shared_ptr lets the test read hit
// after the run.
crypto::FileOps crashing_after(std::shared_ptr<Crash> crash) {
  const crypto::FileOps& real = crypto::default_file_ops();
  return crypto::FileOps{
      [=](const fs::path& from, const fs::path& to) -> base::Status {
        TRY(crash->step());
        return real.rename(from, to);
      },
      [=](const fs::path& existing, const fs::path& name) -> base::Status {
        TRY(crash->step());
        return real.link(existing, name);
      },
      [=](const fs::path& path) -> base::Status {
        TRY(crash->step());
        return real.remove(path);
      }};
}

// Wherever the migration stops, the database path holds a whole database
// with every row, and the next start finishes the job.
TEST_F(CryptoTest, MigrationStoppedAtAnyStepLeavesAWholeDatabase) {
  // survive grows from 0 until a run finishes without any refused operation, so a stop after every
  // file operation the migration performs is tried once.
  for (int survive = 0;; ++survive) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_plain_db(db_path(), kThreeMatters);
    auto crash = std::make_shared<Crash>(Crash{survive});
    const bool finished = crypto::open_encrypted_db(db_path(), crashing_after(crash)).has_value();

    ASSERT_TRUE(fs::exists(db_path())) << "no database after " << survive << " file operations";
    // Opened with no key first: if it reads, the file is still the plain database; otherwise it
    // must open under the stored key.
    auto plain = db::Connection::open(db_path().string());
    ASSERT_TRUE(plain);
    if (crypto::can_read(*plain)) {
      EXPECT_EQ(matters_in(*plain), 3) << "stopped after " << survive;
    } else {
      auto encrypted = db::Connection::open(db_path().string());
      ASSERT_TRUE(encrypted && crypto::apply_key(*encrypted, crypto::key_text(stored_key())));
      ASSERT_TRUE(crypto::can_read(*encrypted)) << "no whole database after " << survive << " file operations";
      EXPECT_EQ(matters_in(*encrypted), 3) << "stopped after " << survive;
    }
    // Whatever state the stop left, a normal start with the real file operations must succeed with
    // all three matters.
    auto next = crypto::open_encrypted_db(db_path());
    ASSERT_TRUE(next) << "stopped after " << survive << ": " << next.error();
    EXPECT_EQ(matters_in(*next), 3);
    // When no operation was refused, the migration ran to completion and this run must have
    // succeeded, which ends the loop.
    if (!crash->hit) {
      EXPECT_TRUE(finished);
      break;
    }
  }
}

TEST(KeyText, RawKeyLiteralIsQuotedSafely) {
  // The hex key is wrapped as a raw-key literal, x'…'.
  EXPECT_EQ(crypto::key_text("ab"), "x'ab'");
  TempDir dir;
  auto conn = db::Connection::open((dir / "q.db").string());
  ASSERT_TRUE(conn);
  // A key text carrying quotes stays one literal instead of ending the statement.
  EXPECT_TRUE(crypto::apply_key(*conn, "x'ab'; DROP TABLE t; --'"));
}

}  // namespace
