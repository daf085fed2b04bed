#pragma once
// Every SQL statement the core runs outside the key handling. Each function
// takes the open connection; the caller holds the Db lock for the call and
// for any calls that belong together. Errors are the engine's message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "db/sqlite.hpp"

namespace db {

// Idempotent; run as one batch at every start.
extern const char* const kSchemaScript;
// The script, then upgrade_schema.
Status init_schema(Connection& conn);
// Adds the columns that later versions keep to a file made before them, in
// place: its rows stay and hold null there. Idempotent.
Status upgrade_schema(const Connection& conn);

Result<std::vector<Matter>> list_matters(const Connection& conn);
Result<std::optional<Matter>> get_matter(const Connection& conn, const std::string& matter_id);
Result<std::string> get_matter_name(const Connection& conn, const std::string& matter_id);
Result<Matter> create_matter(const Connection& conn, const std::string& name);
Status delete_matter(const Connection& conn, const std::string& matter_id);

Result<std::vector<Document>> list_documents(const Connection& conn, const std::string& matter_id);
Result<std::optional<Document>> get_document(const Connection& conn, const std::string& document_id);
Result<Document> add_document(const Connection& conn, const std::string& matter_id, const std::string& name,
                              const std::optional<std::string>& path);
Status delete_document(const Connection& conn, const std::string& document_id);
Status clear_document_chunks(const Connection& conn, const std::string& document_id);

Status add_chunk(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                 std::int64_t ordinal, std::string_view text, std::span<const float> embedding,
                 std::optional<PageSpan> pages = std::nullopt);
// One chunk of a run stored by add_chunks.
struct NewChunk {
  std::int64_t ordinal = 0;
  std::string_view text;
  std::span<const float> embedding;
  std::optional<PageSpan> pages = std::nullopt;
};
// Adds the chunks in one transaction, so the run costs one write to disk.
// All or nothing: when any insert or the commit fails, none of them is kept
// and the failure is returned.
Status add_chunks(const Connection& conn, const std::string& document_id, const std::string& matter_id,
                  std::span<const NewChunk> chunks);
Result<std::vector<ChunkRow>> get_matter_chunks(const Connection& conn, const std::string& matter_id);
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
