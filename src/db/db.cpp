#include "db/db.hpp"

#include "base/ids.hpp"
#include "rag/embedding.hpp"

namespace db {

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

// Columns added after the first schema, each with its table and declaration.
// Files made before them get them at start-up; their older rows hold null.
struct AddedColumn {
  const char* table;
  const char* name;
  const char* declaration;
};
constexpr AddedColumn kAddedColumns[] = {
    {"chunks", "first_page", "INTEGER"},  // the PDF pages a passage covers, from 1
    {"chunks", "last_page", "INTEGER"},
};

Result<bool> has_column(const Connection& conn, const char* table, const char* name) {
  auto s = TRY(Statement::prepare(conn, std::string("PRAGMA table_info(") + table + ")"));
  while (TRY(s.step())) {
    if (s.text(1) == name) return true;
  }
  return false;
}

}  // namespace

Status upgrade_schema(const Connection& conn) {
  for (const AddedColumn& c : kAddedColumns) {
    if (TRY(has_column(conn, c.table, c.name))) continue;
    TRY_STATUS(conn.exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.declaration));
  }
  return {};
}

Status init_schema(Connection& conn) {
  TRY_STATUS(conn.exec(kSchemaScript));
  return upgrade_schema(conn);
}

namespace {

constexpr const char* kMatterColumns =
    "SELECT m.id, m.name, m.created_at, "
    "(SELECT COUNT(*) FROM documents d WHERE d.matter_id = m.id) AS doc_count FROM matters m";

constexpr const char* kDocumentColumns =
    "SELECT id, matter_id, name, path, added_at, "
    "(SELECT COUNT(*) FROM chunks c WHERE c.document_id = documents.id) AS chunk_count FROM documents";

constexpr const char* kChunkColumns =
    "SELECT c.id, c.document_id, d.name, c.ordinal, c.text, c.embedding, c.first_page, c.last_page "
    "FROM chunks c JOIN documents d ON d.id = c.document_id";

Matter read_matter(const Statement& s) {
  return Matter{s.text(0), s.text(1), s.text(2), s.integer(3)};
}

Document read_document(const Statement& s) {
  return Document{s.text(0), s.text(1), s.text(2), s.optional_text(3), s.text(4), s.integer(5)};
}

ChunkRow read_chunk(const Statement& s) {
  std::optional<PageSpan> pages;
  if (!s.is_null(6) && !s.is_null(7)) pages = PageSpan{s.integer(6), s.integer(7)};
  return ChunkRow{s.text(0), s.text(1), s.text(2), s.integer(3), s.text(4), rag::bytes_to_embedding(s.blob(5)), pages};
}

template <class T, class Read>
Result<std::vector<T>> collect(Statement& s, Read read) {
  std::vector<T> out;
  while (TRY(s.step())) out.push_back(read(s));
  return out;
}

template <class T, class Read>
Result<std::optional<T>> first(Statement& s, Read read) {
  if (!TRY(s.step())) return std::optional<T>();
  return std::optional<T>(read(s));
}

Status run_one(const Connection& conn, const std::string& sql, const std::string& param) {
  auto s = TRY(Statement::prepare(conn, sql));
  s.bind(1, param);
  return s.run();
}

}  // namespace

Result<std::vector<Matter>> list_matters(const Connection& conn) {
  auto s = TRY(Statement::prepare(conn, std::string(kMatterColumns) + " ORDER BY m.created_at DESC"));
  return collect<Matter>(s, read_matter);
}

Result<std::optional<Matter>> get_matter(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, std::string(kMatterColumns) + " WHERE m.id = ?1"));
  s.bind(1, matter_id);
  return first<Matter>(s, read_matter);
}

Result<std::string> get_matter_name(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, "SELECT name FROM matters WHERE id = ?1"));
  s.bind(1, matter_id);
  if (!TRY(s.step())) return base::fail("Query returned no rows");
  return s.text(0);
}

Result<Matter> create_matter(const Connection& conn, const std::string& name) {
  Matter m{base::new_uuid(), name, base::now_rfc3339(), 0};
  auto s = TRY(Statement::prepare(conn, "INSERT INTO matters (id, name, created_at) VALUES (?1, ?2, ?3)"));
  s.bind(1, m.id).bind(2, m.name).bind(3, m.created_at);
  TRY_STATUS(s.run());
  return m;
}

Status delete_matter(const Connection& conn, const std::string& matter_id) {
  TRY_STATUS(run_one(conn, "DELETE FROM chunks WHERE matter_id = ?1", matter_id));
  TRY_STATUS(run_one(conn, "DELETE FROM messages WHERE matter_id = ?1", matter_id));
  TRY_STATUS(run_one(conn, "DELETE FROM documents WHERE matter_id = ?1", matter_id));
  return run_one(conn, "DELETE FROM matters WHERE id = ?1", matter_id);
}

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

Result<Document> add_document(const Connection& conn, const std::string& matter_id, const std::string& name,
                              const std::optional<std::string>& path) {
  Document d{base::new_uuid(), matter_id, name, path, base::now_rfc3339(), 0};
  auto s = TRY(Statement::prepare(
      conn, "INSERT INTO documents (id, matter_id, name, path, added_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  s.bind(1, d.id).bind(2, d.matter_id).bind(3, d.name).bind(4, d.path).bind(5, d.added_at);
  TRY_STATUS(s.run());
  return d;
}

Status delete_document(const Connection& conn, const std::string& document_id) {
  TRY_STATUS(run_one(conn, "DELETE FROM chunks WHERE document_id = ?1", document_id));
  return run_one(conn, "DELETE FROM documents WHERE id = ?1", document_id);
}

Status clear_document_chunks(const Connection& conn, const std::string& document_id) {
  return run_one(conn, "DELETE FROM chunks WHERE document_id = ?1", document_id);
}

Status add_chunk(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                 std::int64_t ordinal, std::string_view text, std::span<const float> embedding,
                 std::optional<PageSpan> pages) {
  auto bytes = rag::embedding_to_bytes(embedding);
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO chunks (id, document_id, matter_id, ordinal, text, embedding, "
                                  "created_at, first_page, last_page) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  s.bind(1, base::new_uuid()).bind(2, document_id).bind(3, matter_id).bind(4, ordinal).bind(5, text);
  s.bind_blob(6, bytes).bind(7, base::now_rfc3339());
  if (pages) s.bind(8, pages->first).bind(9, pages->last);  // unbound parameters are null
  return s.run();
}

Status add_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                  std::span<const NewChunk> chunks) {
  TRY_STATUS(conn.exec("BEGIN IMMEDIATE"));
  Status done;
  for (const NewChunk& c : chunks) {
    done = add_chunk(conn, document_id, matter_id, c.ordinal, c.text, c.embedding, c.pages);
    if (!done) break;
  }
  if (done) done = conn.exec("COMMIT");
  // Some failures (a full disk, an I/O error) end the transaction by
  // themselves; only a transaction still open is rolled back.
  if (!done && sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.exec("ROLLBACK");
  return done;
}

Result<std::vector<ChunkRow>> get_matter_chunks(const Connection& conn, const std::string& matter_id) {
  auto s = TRY(Statement::prepare(conn, std::string(kChunkColumns) + " WHERE c.matter_id = ?1 ORDER BY c.ordinal ASC"));
  s.bind(1, matter_id);
  return collect<ChunkRow>(s, read_chunk);
}

Result<std::vector<ChunkRow>> get_document_chunks(const Connection& conn, const std::string& document_id) {
  auto s =
      TRY(Statement::prepare(conn, std::string(kChunkColumns) + " WHERE c.document_id = ?1 ORDER BY c.ordinal ASC"));
  s.bind(1, document_id);
  return collect<ChunkRow>(s, read_chunk);
}

Result<std::optional<ChunkRow>> get_chunk(const Connection& conn, const std::string& document_id,
                                          std::int64_t ordinal) {
  auto s = TRY(Statement::prepare(conn, std::string(kChunkColumns) + " WHERE c.document_id = ?1 AND c.ordinal = ?2"));
  s.bind(1, document_id).bind(2, ordinal);
  return first<ChunkRow>(s, read_chunk);
}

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

Result<Message> add_message(const Connection& conn, const std::string& matter_id, const std::string& role,
                            const std::string& content, const std::vector<Citation>& citations) {
  Message m{base::new_uuid(), matter_id, role, content, citations, base::now_rfc3339()};
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO messages (id, matter_id, role, content, citations, created_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  s.bind(1, m.id).bind(2, m.matter_id).bind(3, m.role).bind(4, m.content).bind(5, encode_citations(citations));
  s.bind(6, m.created_at);
  TRY_STATUS(s.run());
  return m;
}

Status add_audit(const Connection& conn, const std::optional<std::string>& matter_id, const std::string& action,
                 const std::string& destination, const std::optional<std::string>& model,
                 const std::string& detail) {
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO audit_log (id, matter_id, action, destination, model, detail, "
                                  "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  s.bind(1, base::new_uuid()).bind(2, matter_id).bind(3, action).bind(4, destination).bind(5, model);
  s.bind(6, detail).bind(7, base::now_rfc3339());
  return s.run();
}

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

std::optional<std::string> get_setting(const Connection& conn, const std::string& key) {
  auto s = Statement::prepare(conn, "SELECT value FROM settings WHERE key = ?1");
  if (!s) return std::nullopt;
  s->bind(1, key);
  auto row = s->step();
  if (!row || !*row) return std::nullopt;
  return s->text(0);
}

Status set_setting(const Connection& conn, const std::string& key, const std::string& value) {
  auto s = TRY(Statement::prepare(conn,
                                  "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                  "updated_at = excluded.updated_at"));
  s.bind(1, key).bind(2, value).bind(3, base::now_rfc3339());
  return s.run();
}

Status delete_setting(const Connection& conn, const std::string& key) {
  return run_one(conn, "DELETE FROM settings WHERE key = ?1", key);
}

Status seed_if_empty(const Connection& conn) {
  {
    auto s = TRY(Statement::prepare(conn, "SELECT COUNT(*) FROM matters"));
    if (TRY(s.step()) && s.integer(0) > 0) return {};
  }
  Matter johnson = TRY(create_matter(conn, "Johnson v. Meridian"));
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
