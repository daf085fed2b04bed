#pragma once
// Thin RAII layer over the SQLCipher C API. Errors carry the engine's own
// message for the failing statement, unchanged.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/result.hpp"

namespace db {

using base::Result;
using base::Status;

// One open database handle. Owns it and closes it on destruction; not
// thread-safe by itself (opened without SQLite's own mutex: callers serialise).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // How long a statement waits for another connection's lock before it
  // fails with "database is locked".
  static constexpr int kBusyTimeoutMs = 5000;

  // Read-write, created when missing, URI names allowed, no per-connection
  // mutex, waiting up to kBusyTimeoutMs for other connections' locks.
  static Result<Connection> open(const std::string& path);

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  std::string last_error() const;
  void close();

  // Runs one or more statements with no parameters and no rows wanted.
  Status exec(const std::string& sql) const;

  // The clock whose time stamps the rows written through this connection
  // (created_at, updated_at); the system's until set.
  void set_clock(base::Clock clock) { clock_ = std::move(clock); }
  // Now, by that clock, as base::rfc3339_utc writes it.
  std::string now() const;

 private:
  sqlite3* handle_ = nullptr;
  base::Clock clock_;
};

// A prepared statement with numbered parameters bound from 1.
class Statement {
 public:
  static Result<Statement> prepare(const Connection& conn, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_blob(int index, std::span<const unsigned char> bytes);
  // Text and blob bound without a copy: the bytes must stay as they are
  // until the statement is reset or bound again.
  Statement& bind_unowned_text(int index, std::string_view text);
  Statement& bind_unowned_blob(int index, std::span<const unsigned char> bytes);
  Statement& bind_real(int index, double value);
  Statement& bind_null(int index);

  // Advances to the next row: true for a row, false when done, error otherwise.
  Result<bool> step();
  // Runs a statement that returns no rows (or ignores them).
  Status run();
  // Makes the statement ready to run again; its bindings stay.
  void reset();

  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::int64_t integer(int col) const;
  std::span<const unsigned char> blob(int col) const;
  bool is_null(int col) const;
  double real(int col) const;
  int column_count() const;
  std::string column_name(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status bind_failed() const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

}  // namespace db
