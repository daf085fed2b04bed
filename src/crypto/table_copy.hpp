#pragma once
// Copies the tables of one database into another, empty one, as
// sqlcipher_export does (the schema's own statements, then every row, then
// views and triggers, user_version and application_id), but on two threads:
// one reads the source, which for an encrypted file means decrypting and
// authenticating each of its pages, while the calling thread writes the
// copy, encrypting each of its pages. Between two encrypted files that
// nearly halves the time of a copy, which is all page cryptography.
//
// The copy holds the rows' values unchanged (types and bytes); a table's
// hidden rowid is not carried over, as sqlcipher_export does not carry it.
// Virtual tables are refused: their contents live in tables of their own
// that the copy would have to tell apart.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "db/sqlite.hpp"

namespace crypto {

// Rows of one table that are not copied: those for which `column` holds
// one of `values`.
struct RowsLeftOut {
  std::string table;
  std::string column;
  std::vector<std::string> values;
};

struct TableCopy {
  std::string from_schema = "main";   // the schema of `from` that is copied
  std::vector<std::string> left_out;  // tables neither created nor copied
  std::vector<RowsLeftOut> rows_left_out;
};

// `name` as an SQL identifier in double quotes, any double quote in it doubled.
std::string quote_identifier(const std::string& name);

// Copies `plan.from_schema` of `from` into the main schema of `to`, which is
// empty and inside a transaction the caller ends. A read transaction the
// caller holds on `from` is kept, so the copy is of that moment. `from` is
// used from another thread during the call: nothing else may use it until
// the call returns. `to` is used on the calling thread only (its progress
// handler included).
base::Status copy_tables(const db::Connection& from, const db::Connection& to, const TableCopy& plan);

}  // namespace crypto
