/*
 * Wraps the SQLite C API in two move-only owners. Connection holds the database handle and an
 * optional clock used to stamp rows. Statement holds a prepared statement plus the connection's
 * raw handle, which it uses for error text. A statement is prepared against a connection, bound by
 * chaining bind calls, and then driven by step or run. Bind failures are held back and reported by
 * the next step, and the column readers read whichever row step last returned true for.
 */
#include "db/sqlite.hpp"

#include <utility>

namespace db {

// The moved-from connection keeps a null handle, so its destructor and close do nothing.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), clock_(std::move(other.clock_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before the other one is taken, or it would be lost.
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

std::string Connection::now() const {
  // With no clock set, the system time is used. A clock set through set_clock, for example a fixed
  // one, stamps every row instead.
  return base::rfc3339_utc(clock_ ? clock_() : std::chrono::system_clock::now());
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (handle_ != nullptr) {
    // sqlite3_close_v2 defers the real close until all of the handle's statements are finalized,
    // so closing while Statements still exist does not fail.
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* handle = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that carries the detailed message; without one,
    // only the generic text for rc is available. Either way the handle is closed.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return base::fail(message);
  }
  // With extended codes off, every rc seen here is a primary code, such as SQLITE_BUSY rather than
  // one of its variants.
  sqlite3_extended_result_codes(handle, 0);
  // Another process (a second window, `invoke`) may hold the write lock for
  // a moment; wait for it rather than fail with "database is locked".
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  return Connection(handle);
}

std::string Connection::last_error() const {
  return handle_ != nullptr ? sqlite3_errmsg(handle_) : "database connection is closed";
}

Status Connection::exec(const std::string& sql) const {
  char* message = nullptr;
  int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before sqlite3_free. sqlite3_exec stops at the
    // first statement that fails.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return base::fail(text);
  }
  return {};
}

Result<Statement> Statement::prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing an explicit length lets a non-terminated string_view be used. Only the first statement
  // in sql is prepared; any text after it is ignored.
  int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::fail(conn.last_error());
  }
  return Statement(conn.handle(), stmt);
}

// finalize on the null statement left behind is a no-op, so destroying a moved-from Statement is
// harmless.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text now, so the caller's buffer may go away right
  // after the call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // Only the first failure is kept. The chain of binds carries on, and step reports that failure
  // later.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
    return *this;
  }
  return bind(index, std::string_view(*text));
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const unsigned char> bytes) {
  // A zero-length blob must still be a BLOB, not NULL, for the NOT NULL column.
  static const unsigned char kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_unowned_text(int index, std::string_view text) {
  static const char kEmpty = 0;  // an empty text is still text, never NULL
  const char* data = text.empty() ? &kEmpty : text.data();
  // SQLITE_STATIC makes no copy. kEmpty has static storage, so an empty bind also meets the
  // lifetime rule.
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_unowned_blob(int index, std::span<const unsigned char> bytes) {
  static const unsigned char kEmpty = 0;  // an empty blob is still a blob, never NULL
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_real(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Status Statement::bind_failed() const {
  // sqlite3_errstr gives only the generic text for the code, since a bind failure has no statement
  // message of its own.
  if (bind_error_ != SQLITE_OK) return base::fail(sqlite3_errstr(bind_error_));
  return {};
}

Result<bool> Statement::step() {
  // A held bind failure stops the statement before it runs, so it never executes with a parameter
  // left unset.
  TRY(bind_failed());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    // Steps until done and discards any rows, so a statement that returns rows still runs to
    // completion.
    bool row = TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::string Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A NULL column reads as an empty string; use optional_text to tell NULL apart from "". The text
  // is fetched before its byte count is read.
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::span<const unsigned char> Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A NULL blob and an empty blob both give an empty span. A non-empty span points into SQLite's
  // memory, which stays valid only until the next step or reset.
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const unsigned char*>(p), static_cast<std::size_t>(n)};
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  // A null name, which SQLite can return on allocation failure, becomes an empty string.
  return name != nullptr ? name : "";
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

}  // namespace db
