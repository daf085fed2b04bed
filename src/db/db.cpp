/*
 * Implements the SQL layer: the schema script and its column upgrades, then reads and writes for
 * matters, documents, chunks, messages, audit entries and settings. Each read joins a shared
 * SELECT prefix to a WHERE or ORDER BY clause and turns every row into a record through a read_*
 * function that reads columns by position, so a prefix and its reader must change together. Writes
 * spanning several statements go through in_transaction, which starts with BEGIN IMMEDIATE and so
 * cannot run inside another open transaction. Embedding vectors are stored as packed bytes through
 * embedding.hpp, and the model's vector length is kept as a row of the settings table.
 */
#include "db/db.hpp"

#include <charconv>

#include "base/ids.hpp"
#include "db/embedding.hpp"

namespace db {

// Every CREATE uses IF NOT EXISTS so the script can run on an existing file. Columns added later
// are absent here and come from kAddedColumns even on a new file. No table declares foreign keys,
// so delete_matter and delete_document remove dependent rows themselves.
const char* const kSchemaScript = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS matters (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  matter_id TEXT NOT NULL,
  name TEXT NOT NULL,
  path TEXT,
  added_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_documents_matter ON documents(matter_id);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  matter_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  citations TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_matter ON messages(matter_id);
CREATE TABLE IF NOT EXISTS chunks (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL,
  matter_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  embedding BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_matter ON chunks(matter_id);
CREATE INDEX IF NOT EXISTS idx_chunks_document ON chunks(document_id);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_log (
  id TEXT PRIMARY KEY,
  matter_id TEXT,
  action TEXT NOT NULL,
  destination TEXT NOT NULL,
  model TEXT,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_created ON audit_log(created_at);
)sql";

namespace {

// Columns added after the first release, each with its table and
// declaration. Files made before them get them at start-up; their older rows
// hold null there.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* declaration;
};
// upgrade_schema splices each entry unquoted into ALTER TABLE text, so names must be plain
// identifiers and declarations valid column types; kSchemaVersion in db.hpp counts these upgrades.
constexpr AddedColumn kAddedColumns[] = {
    {"documents", "embed_model", "TEXT"},
    {"chunks", "first_page", "INTEGER"},  // the PDF pages a passage covers, from 1
    {"chunks", "last_page", "INTEGER"},
};

Result<bool> has_column(const Connection& conn, const char* table, const char* name) {
  auto s = TRY(Statement::prepare(conn, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2"));
  s.bind(1, std::string(table)).bind(2, std::string(name));
  return TRY(s.step()) && s.integer(0) > 0;
}

}  // namespace

// Checks each column before adding it, since ALTER TABLE ADD COLUMN fails on a column that exists.
// The loop runs outside a transaction, so a failure stops at that column and keeps the ones added
// before it.
Status upgrade_schema(const Connection& conn) {
  for (const AddedColumn& c : kAddedColumns) {
    if (TRY(has_column(conn, c.table, c.name))) continue;
    TRY(conn.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.declaration));
  }
  return {};
}

// The script runs first so the tables exist before has_column inspects them.
Status init_schema(Connection& conn) {
  TRY(conn.exec(kSchemaScript));
  return upgrade_schema(conn);
}

// BEGIN IMMEDIATE takes the write lock at once, so a database busy with another writer fails here
// rather than part-way through body.
Status in_transaction(const Connection& conn, const std::function<Status()>& body) {
  TRY(conn.exec("BEGIN IMMEDIATE"));
  Status done = body();
  // A failed body skips COMMIT; a failed COMMIT replaces the success that body returned.
  if (done) done = conn.exec("COMMIT");
  // Some failures (a full disk, an I/O error) end the transaction by
  // themselves; only a transaction still open is rolled back.
  if (!done && sqlite3_get_autocommit(conn.handle()) == 0) base::discard(conn.exec("ROLLBACK"));
  return done;
}

namespace {

// doc_count is column 3, which read_matter reads; callers append their WHERE or ORDER BY to this
// text.
constexpr const char* kMatterColumns =
    "SELECT m.id, m.name, m.created_at, "
    "(SELECT COUNT(*) FROM documents d WHERE d.matter_id = m.id) AS doc_count FROM matters m";

// The vector length comes from one chunk; length() of a BLOB column does not
// read (or decrypt) the BLOB itself.
constexpr const char* kDocumentColumns =
    "SELECT id, matter_id, name, path, added_at, "
    "(SELECT COUNT(*) FROM chunks c WHERE c.document_id = documents.id) AS chunk_count, embed_model, "
    "(SELECT length(c.embedding) FROM chunks c WHERE c.document_id = documents.id LIMIT 1) AS vector_bytes "
    "FROM documents";

// Columns 0 to 7 are what read_chunk reads by position; get_matter_chunks_after appends c.rowid as
// column 8.
constexpr const char* kChunkSelect =
    "SELECT c.id, c.document_id, d.name, c.ordinal, c.text, c.embedding, c.first_page, c.last_page";
// The inner join leaves out any chunk whose document row is gone; d.name fills the document-name
// column.
constexpr const char* kChunkFrom = " FROM chunks c JOIN documents d ON d.id = c.document_id";

Matter read_matter(const Statement& s) {
  return Matter{s.text(0), s.text(1), s.text(2), s.integer(3)};
}

// vector_bytes over 4 gives the float count, e.g. 1536 bytes give 384 floats; it is null for a
// document without chunks, which leaves vector_length empty. needs_reindex starts false until
// mark_needs_reindex sets it.
Document read_document(const Statement& s) {
  std::optional<std::int64_t> vector_length;
  if (!s.is_null(7)) vector_length = s.integer(7) / 4;
  return Document{s.text(0),          s.text(1),     s.text(2), s.optional_text(3), s.text(4), s.integer(5),
                  s.optional_text(6), vector_length, false};
}

// A page span is kept only when both page columns are set; rows stored before those columns
// existed hold null in both and get none.
ChunkRow read_chunk(const Statement& s) {
  std::optional<PageSpan> pages;
  if (!s.is_null(6) && !s.is_null(7)) pages = PageSpan{s.integer(6), s.integer(7)};
  return ChunkRow{s.text(0), s.text(1), s.text(2), s.integer(3), s.text(4), bytes_to_embedding(s.blob(5)), pages};
}

// Steps until no row is left; a failing step returns that failure and drops the rows already read.
template <class T, class Read>
Result<std::vector<T>> collect(Statement& s, Read read) {
  std::vector<T> out;
  while (TRY(s.step())) out.push_back(read(s));
  return out;
}

// Reads at most one row; no row gives an empty optional, not an error.
template <class T, class Read>
Result<std::optional<T>> first(Statement& s, Read read) {
  if (!TRY(s.step())) return std::optional<T>();
  return std::optional<T>(read(s));
}

// For statements with a single parameter, bound as ?1.
Status run_one(const Connection& conn, const std::string& sql, const std::string& param) {
  auto s = TRY(Statement::prepare(conn, sql));
  s.bind(1, param);
  return s.run();
}

}  // namespace

// Newest first.
Result<std::vector<Matter>> list_matters(const Connection& conn) {
  auto s = TRY(Statement::prepare(conn, std::string(kMatterColumns) + " ORDER BY m.created_at DESC"));
  return collect<Matter>(s, read_matter);
}

Result<std::optional<Matter>> get_matter(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, std::string(kMatterColumns) + " WHERE m.id = ?1"));
  s.bind(1, matter_id);
  return first<Matter>(s, read_matter);
}

// Unlike get_matter, a missing matter is an error here.
Result<std::string> get_matter_name(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, "SELECT name FROM matters WHERE id = ?1"));
  s.bind(1, matter_id);
  if (!TRY(s.step())) return base::fail("Query returned no rows");
  return s.text(0);
}

// The returned Matter has doc_count 0, matching a new matter; the id is a fresh UUID and
// created_at comes from conn.now().
Result<Matter> create_matter(const Connection& conn, const std::string& name) {
  Matter m{base::new_uuid(), name, conn.now(), 0};
  auto s = TRY(Statement::prepare(conn, "INSERT INTO matters (id, name, created_at) VALUES (?1, ?2, ?3)"));
  s.bind(1, m.id).bind(2, m.name).bind(3, m.created_at);
  TRY(s.run());
  return m;
}

// Dependent rows go before the matter row; audit_log rows that name the matter are kept.
Status delete_matter(const Connection& conn, const std::string& matter_id) {
  return in_transaction(conn, [&]() -> Status {
    TRY(run_one(conn, "DELETE FROM chunks WHERE matter_id = ?1", matter_id));
    TRY(run_one(conn, "DELETE FROM messages WHERE matter_id = ?1", matter_id));
    TRY(run_one(conn, "DELETE FROM documents WHERE matter_id = ?1", matter_id));
    return run_one(conn, "DELETE FROM matters WHERE id = ?1", matter_id);
  });
}

// Oldest first, by added_at.
Result<std::vector<Document>> list_documents(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, std::string(kDocumentColumns) + " WHERE matter_id = ?1 ORDER BY added_at ASC"));
  s.bind(1, matter_id);
  return collect<Document>(s, read_document);
}

Result<std::optional<Document>> get_document(const Connection& conn, const std::string& document_id) {
  auto s = TRY(Statement::prepare(conn, std::string(kDocumentColumns) + " WHERE id = ?1"));
  s.bind(1, document_id);
  return first<Document>(s, read_document);
}

// The returned Document has no chunks, model or vector length, as in the row just stored, where
// embed_model stays null.
Result<Document> add_document(const Connection& conn, const std::string& matter_id, const std::string& name,
                              const std::optional<std::string>& path) {
  Document d{base::new_uuid(), matter_id, name, path, conn.now(), 0, std::nullopt, std::nullopt, false};
  auto s = TRY(Statement::prepare(
      conn, "INSERT INTO documents (id, matter_id, name, path, added_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  s.bind(1, d.id).bind(2, d.matter_id).bind(3, d.name).bind(4, d.path).bind(5, d.added_at);
  TRY(s.run());
  return d;
}

Status delete_document(const Connection& conn, const std::string& document_id) {
  return in_transaction(conn, [&]() -> Status {
    TRY(run_one(conn, "DELETE FROM chunks WHERE document_id = ?1", document_id));
    return run_one(conn, "DELETE FROM documents WHERE id = ?1", document_id);
  });
}

// Opens no transaction of its own, so replace_document_chunks can run it inside one.
Status clear_document_chunks(const Connection& conn, const std::string& document_id) {
  return run_one(conn, "DELETE FROM chunks WHERE document_id = ?1", document_id);
}

Status set_document_model(const Connection& conn, const std::string& document_id, const std::string& model) {
  auto s = TRY(Statement::prepare(conn, "UPDATE documents SET embed_model = ?2 WHERE id = ?1"));
  s.bind(1, document_id).bind(2, model);
  return s.run();
}

namespace {
constexpr const char* kEmbedLengthKey = "embed_length";
}  // namespace

// Parses "<length> <model>": for "384 mini" and model "mini", the text before the first space
// gives 384. Only the first space splits, so model names may contain spaces. A missing setting, no
// space, another model, or a length that is not a positive whole number leave length empty.
EmbeddingInUse embedding_in_use(const Connection& conn, const std::string& model) {
  EmbeddingInUse in_use{model, std::nullopt};
  const std::optional<std::string> noted = get_setting(conn, kEmbedLengthKey);
  if (!noted) return in_use;
  const std::size_t space = noted->find(' ');
  if (space == std::string::npos || noted->substr(space + 1) != model) return in_use;
  std::int64_t length = 0;
  // end must reach the space, so "384x mini" gives no length.
  const auto [end, ec] = std::from_chars(noted->data(), noted->data() + space, length);
  if (ec == std::errc() && end == noted->data() + space && length > 0) in_use.length = length;
  return in_use;
}

// Writes only when length differs from the one read by embedding_in_use, so repeated vectors cost
// no write; an unknown length always writes, and the write replaces the entry of any earlier
// model.
Status note_embedding_length(const Connection& conn, const EmbeddingInUse& known, std::int64_t length) {
  if (known.length == length) return {};
  return set_setting(conn, kEmbedLengthKey, std::to_string(length) + " " + known.model);
}

// Each check needs both sides known: a document whose embed_model is null is never flagged by
// model, and an unknown length never flags. Example: chunks of 384 floats against a noted 768 flag
// it; a document without chunks is never flagged.
void mark_needs_reindex(Document& d, const EmbeddingInUse& in_use) {
  const bool other_model = d.embed_model && *d.embed_model != in_use.model;
  const bool other_length = d.vector_length && in_use.length && *d.vector_length != *in_use.length;
  d.needs_reindex = d.chunk_count > 0 && (other_model || other_length);
}

Status add_chunk(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                 std::int64_t ordinal, std::string_view text, std::span<const float> embedding,
                 std::optional<PageSpan> pages) {
  // The packed bytes are made before binding and outlive the statement's run.
  auto bytes = embedding_to_bytes(embedding);
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO chunks (id, document_id, matter_id, ordinal, text, embedding, "
                                  "created_at, first_page, last_page) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  s.bind(1, base::new_uuid()).bind(2, document_id).bind(3, matter_id).bind(4, ordinal).bind(5, text);
  s.bind_blob(6, bytes).bind(7, conn.now());
  if (pages) s.bind(8, pages->first).bind(9, pages->last);  // unbound parameters are null
  return s.run();
}

namespace {
// Stops at the first failing insert; the enclosing transaction then discards the earlier ones.
Status insert_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                     std::span<const NewChunk> chunks) {
  for (const NewChunk& c : chunks) TRY(add_chunk(conn, document_id, matter_id, c.ordinal, c.text, c.embedding, c.pages));
  return {};
}
}  // namespace

Status add_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                  std::span<const NewChunk> chunks) {
  return in_transaction(conn, [&] { return insert_chunks(conn, document_id, matter_id, chunks); });
}

// Clears the old chunks and sets the model before inserting, all inside one transaction, so a
// failure at any step restores both.
Status replace_document_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                               std::span<const NewChunk> chunks, const std::string& model) {
  return in_transaction(conn, [&]() -> Status {
    TRY(clear_document_chunks(conn, document_id));
    TRY(set_document_model(conn, document_id, model));
    return insert_chunks(conn, document_id, matter_id, chunks);
  });
}

Result<std::vector<ChunkRow>> get_matter_chunks(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, std::string(kChunkSelect) + kChunkFrom + " WHERE c.matter_id = ?1 ORDER BY c.ordinal ASC"));
  s.bind(1, matter_id);
  return collect<ChunkRow>(s, read_chunk);
}

// Pages by rowid instead of OFFSET, so rows added or removed between calls do not shift later
// pieces. Example: after 0 and limit 100 return the first 100 rows, and last holds the rowid of
// the hundredth. When no row comes back, last keeps its previous value.
Result<std::vector<ChunkRow>> get_matter_chunks_after(const Connection& conn, const std::string& matter_id,
                                                      std::int64_t after, std::int64_t limit, std::int64_t& last) {
  auto s = TRY(Statement::prepare(conn, std::string(kChunkSelect) +
                                            ", c.rowid" + kChunkFrom +
                                            " WHERE c.matter_id = ?1 AND c.rowid > ?2 ORDER BY c.rowid LIMIT ?3"));
  s.bind(1, matter_id).bind(2, after).bind(3, limit);
  std::vector<ChunkRow> out;
  while (TRY(s.step())) {
    out.push_back(read_chunk(s));
    // Column 8 is c.rowid; rows come in rowid order, so this ends as the largest one read.
    last = s.integer(8);
  }
  return out;
}

Result<std::int64_t> data_version(const Connection& conn) {
  auto s = TRY(Statement::prepare(conn, "PRAGMA data_version"));
  if (!TRY(s.step())) return base::fail("PRAGMA data_version returned no row");
  return s.integer(0);
}

Result<std::vector<ChunkRow>> get_document_chunks(const Connection& conn, const std::string& document_id) {
  auto s =
      TRY(Statement::prepare(conn, std::string(kChunkSelect) + kChunkFrom + " WHERE c.document_id = ?1 ORDER BY c.ordinal ASC"));
  s.bind(1, document_id);
  return collect<ChunkRow>(s, read_chunk);
}

Result<std::optional<ChunkRow>> get_chunk(const Connection& conn, const std::string& document_id,
                                          std::int64_t ordinal) {
  auto s = TRY(Statement::prepare(conn, std::string(kChunkSelect) + kChunkFrom + " WHERE c.document_id = ?1 AND c.ordinal = ?2"));
  s.bind(1, document_id).bind(2, ordinal);
  return first<ChunkRow>(s, read_chunk);
}

// A citations value that fails to decode becomes an empty list, so one bad row does not fail the
// whole listing.
Result<std::vector<Message>> list_messages(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn,
                                  "SELECT id, matter_id, role, content, citations, created_at FROM messages "
                                  "WHERE matter_id = ?1 ORDER BY created_at ASC"));
  s.bind(1, matter_id);
  return collect<Message>(s, [](const Statement& row) {
    return Message{row.text(0), row.text(1), row.text(2), row.text(3),
                   decode_citations(row.text(4)).value_or(std::vector<Citation>{}), row.text(5)};
  });
}

// Citations are stored encoded as text; the returned Message keeps the vector passed in.
Result<Message> add_message(const Connection& conn, const std::string& matter_id, const std::string& role,
                            const std::string& content, const std::vector<Citation>& citations) {
  Message m{base::new_uuid(), matter_id, role, content, citations, conn.now()};
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO messages (id, matter_id, role, content, citations, created_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  s.bind(1, m.id).bind(2, m.matter_id).bind(3, m.role).bind(4, m.content).bind(5, encode_citations(citations));
  s.bind(6, m.created_at);
  TRY(s.run());
  return m;
}

// matter_id and model are the two nullable columns; the others are NOT NULL in the schema.
Status add_audit(const Connection& conn, const std::optional<std::string>& matter_id, const std::string& action,
                 const std::string& destination, const std::optional<std::string>& model,
                 const std::string& detail) {
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO audit_log (id, matter_id, action, destination, model, detail, "
                                  "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  s.bind(1, base::new_uuid()).bind(2, matter_id).bind(3, action).bind(4, destination).bind(5, model);
  s.bind(6, detail).bind(7, conn.now());
  return s.run();
}

// Newest first, at most limit rows.
Result<std::vector<AuditEntry>> list_audit(const Connection& conn, std::int64_t limit) {
  auto s = TRY(Statement::prepare(conn,
                                  "SELECT id, matter_id, action, destination, model, detail, created_at "
                                  "FROM audit_log ORDER BY created_at DESC LIMIT ?1"));
  s.bind(1, limit);
  return collect<AuditEntry>(s, [](const Statement& row) {
    return AuditEntry{row.text(0),          row.optional_text(1), row.text(2), row.text(3),
                      row.optional_text(4), row.text(5),          row.text(6)};
  });
}

// Checks the prepare and step Results by hand instead of with TRY because this function returns an
// optional, not a Result.
std::optional<std::string> get_setting(const Connection& conn, const std::string& key) {
  auto s = Statement::prepare(conn, "SELECT value FROM settings WHERE key = ?1");
  if (!s) return std::nullopt;
  s->bind(1, key);
  auto row = s->step();
  if (!row || !*row) return std::nullopt;
  return s->text(0);
}

// An upsert: a new key is inserted, an existing one gets its value and updated_at replaced.
Status set_setting(const Connection& conn, const std::string& key, const std::string& value) {
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                  "updated_at = excluded.updated_at"));
  s.bind(1, key).bind(2, value).bind(3, conn.now());
  return s.run();
}

Status delete_setting(const Connection& conn, const std::string& key) {
  return run_one(conn, "DELETE FROM settings WHERE key = ?1", key);
}

// Any existing matter, seeded or not, skips seeding. The writes are not in one transaction, so a
// failure part-way keeps what was created, and the next call sees a non-empty table and adds no
// more.
Status seed_if_empty(const Connection& conn) {
  {
    auto s = TRY(Statement::prepare(conn, "SELECT COUNT(*) FROM matters"));
    if (TRY(s.step()) && s.integer(0) > 0) return {};
  }
  Matter johnson = TRY(create_matter(conn, "Johnson v. Meridian"));
  // Sample documents have no path and no chunks.
  for (const char* name : {"MSA.pdf", "Complaint.pdf", "Exhibits.docx"}) {
    TRY(add_document(conn, johnson.id, name, std::nullopt));
  }
  TRY(add_message(conn, johnson.id, "assistant",
                  "Welcome to Brevanto. Add documents to this matter, then ask me anything about them in plain "
                  "English. Every answer I give will cite the exact source passage.",
                  {}));
  TRY(create_matter(conn, "Acme \u2014 Series A"));
  TRY(create_matter(conn, "Estate of R. Doyle"));
  return {};
}

}  // namespace db
