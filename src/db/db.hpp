#pragma once
// Every SQL statement the core runs outside the key handling. Each function
// takes the open connection; the caller holds the Db lock for the call and
// for any calls that belong together. Errors are the engine's message.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "db/sqlite.hpp"

namespace db {

// Runs `body` inside one immediate transaction: everything it wrote is kept
// when it succeeds and the commit does, nothing when either fails (that
// failure is returned). Not nestable; the caller holds the Db lock.
Status in_transaction(const Connection& conn, const std::function<Status()>& body);

// One chunk of a run stored by add_chunks or replace_document_chunks.
struct NewChunk {
  std::int64_t ordinal = 0;
  std::string_view text;
  std::span<const float> embedding;
  std::optional<PageSpan> pages = std::nullopt;
};

// Idempotent; run as one batch at every start.
extern const char* const kSchemaScript;
// Raised with every upgrade upgrade_schema makes to older files (2: the
// documents' embedding model; 3: the chunks' pages); a backup records it,
// and one from a larger number is not restored.
inline constexpr std::int64_t kSchemaVersion = 3;
// The script, then upgrade_schema.
Status init_schema(Connection& conn);
// Adds the columns that later versions keep to a file made before them, in
// place: its rows stay and hold null there. Idempotent.
Status upgrade_schema(const Connection& conn);

Result<std::vector<Matter>> list_matters(const Connection& conn);
Result<std::optional<Matter>> get_matter(const Connection& conn, const std::string& matter_id);
Result<std::string> get_matter_name(const Connection& conn, const std::string& matter_id);
Result<Matter> create_matter(const Connection& conn, const std::string& name);
// Removes the matter's chunks, messages and documents, then the matter, in one
// transaction: a failure or a crash part-way leaves all of it in place.
Status delete_matter(const Connection& conn, const std::string& matter_id);

Result<std::vector<Document>> list_documents(const Connection& conn, const std::string& matter_id);
Result<std::optional<Document>> get_document(const Connection& conn, const std::string& document_id);
Result<Document> add_document(const Connection& conn, const std::string& matter_id, const std::string& name,
                              const std::optional<std::string>& path);
// The document's chunks, then its row, in one transaction.
Status delete_document(const Connection& conn, const std::string& document_id);
Status clear_document_chunks(const Connection& conn, const std::string& document_id);
// The document's chunks replaced by `chunks`, made with the embedding model
// `model`, in one transaction: on any failure the chunks it had before and
// the model they were made with stay as they were.
Status replace_document_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                               std::span<const NewChunk> chunks, const std::string& model);
// Records the embedding model the document's chunks are being made with.
Status set_document_model(const Connection& conn, const std::string& document_id, const std::string& model);

// The embedding model in use, and the length of its vectors once one of them
// was seen (they are learnt as the model answers: nothing asks the engine).
struct EmbeddingInUse {
  std::string model;
  std::optional<std::int64_t> length;
};
// The model's vector length as last noted for that model; the setting
// "embed_length" keeps "<length> <model>".
EmbeddingInUse embedding_in_use(const Connection& conn, const std::string& model);
// Notes the length of a vector the model just made, when it is news.
Status note_embedding_length(const Connection& conn, const EmbeddingInUse& known, std::int64_t length);
// Sets needs_reindex: the document has chunks, and they were made with
// another model or have vectors of another length than the model's.
void mark_needs_reindex(Document& document, const EmbeddingInUse& in_use);

Status add_chunk(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                 std::int64_t ordinal, std::string_view text, std::span<const float> embedding,
                 std::optional<PageSpan> pages = std::nullopt);
// Adds the chunks in one transaction, so the run costs one write to disk.
// All or nothing: when any insert or the commit fails, none of them is kept
// and the failure is returned.
Status add_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                  std::span<const NewChunk> chunks);
Result<std::vector<ChunkRow>> get_matter_chunks(const Connection& conn, const std::string& matter_id);
// Up to `limit` of the matter's chunks stored after the row `after` (0 from
// the start), in storage order, so a large matter can be read in pieces
// without holding the lock throughout. `last` gets the storage position of
// the last row read, to pass as `after` for the next piece.
Result<std::vector<ChunkRow>> get_matter_chunks_after(const Connection& conn, const std::string& matter_id,
                                                      std::int64_t after, std::int64_t limit, std::int64_t& last);

// Changes whenever another connection (another process) commits to the
// database; this connection's own writes leave it alone.
Result<std::int64_t> data_version(const Connection& conn);
Result<std::vector<ChunkRow>> get_document_chunks(const Connection& conn, const std::string& document_id);
// The document's chunk with that ordinal, if there is one.
Result<std::optional<ChunkRow>> get_chunk(const Connection& conn, const std::string& document_id,
                                          std::int64_t ordinal);

Result<std::vector<Message>> list_messages(const Connection& conn, const std::string& matter_id);
Result<Message> add_message(const Connection& conn, const std::string& matter_id, const std::string& role,
                            const std::string& content, const std::vector<Citation>& citations);

Status add_audit(const Connection& conn, const std::optional<std::string>& matter_id, const std::string& action,
                 const std::string& destination, const std::optional<std::string>& model,
                 const std::string& detail);
Result<std::vector<AuditEntry>> list_audit(const Connection& conn, std::int64_t limit);

// Absent when there is no row and also when the query fails.
std::optional<std::string> get_setting(const Connection& conn, const std::string& key);
Status set_setting(const Connection& conn, const std::string& key, const std::string& value);
Status delete_setting(const Connection& conn, const std::string& key);

// Creates the three sample matters when the matters table is empty.
Status seed_if_empty(const Connection& conn);

}  // namespace db
