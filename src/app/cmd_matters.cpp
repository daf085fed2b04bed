// The simple commands: list, create and delete rows.
#include <algorithm>

#include "app/commands.hpp"
#include "db/db.hpp"
#include "settings/settings.hpp"

namespace app::commands {
using base::Json;
using base::Result;

// Holds the Db lock through both the query and its conversion to JSON.
Result<Json> list_matters(Context& ctx, const Args&) {
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::list_matters(*conn)));
}

Result<Json> create_matter(Context& ctx, const Args& args) {
  const auto [name] = TRY(read_create_matter_args(args));
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::create_matter(*conn, name)));
}

// The matter's name is read before the delete, while the row still exists, so that the audit entry
// can still name it; if no name is found, the id stands in.
Result<Json> delete_matter(Context& ctx, const Args& args) {
  const auto [matter_id] = TRY(read_delete_matter_args(args));
  auto conn = TRY(lock_db(ctx));
  std::string name = db::get_matter_name(*conn, matter_id).value_or(matter_id);
  // The result is kept and checked only after the vector cache is invalidated, so cached vectors
  // for this matter are dropped even when the delete fails.
  auto deleted = db::delete_matter(*conn, matter_id);
  ctx.state.vectors().invalidate(matter_id);
  // Once the delete has succeeded, the audit entry carries no matter id, because that matter no
  // longer exists.
  TRY(deleted);
  // An audit entry that cannot be written never fails its command.
  base::discard(db::add_audit(*conn, std::nullopt, "matter_deleted", "local", std::nullopt, name));
  return nullptr;
}

Result<Json> list_documents(Context& ctx, const Args& args) {
  const auto [matter_id] = TRY(read_list_documents_args(args));
  auto conn = TRY(lock_db(ctx));
  std::vector<db::Document> documents = TRY(db::list_documents(*conn, matter_id));
  // Which embedding is in use is worked out once, for the configured embed model, and then every
  // document is marked against it to show whether it needs reindexing.
  const db::EmbeddingInUse in_use = db::embedding_in_use(*conn, settings::embed_model(*conn));
  for (db::Document& d : documents) db::mark_needs_reindex(d, in_use);
  return db::to_json(documents);
}

Result<Json> list_messages(Context& ctx, const Args& args) {
  const auto [matter_id] = TRY(read_list_messages_args(args));
  Json messages;
  {
    // The messages are turned into JSON inside this scope, so the Db lock is released before the
    // preload begins.
    auto conn = TRY(lock_db(ctx));
    messages = db::to_json(TRY(db::list_messages(*conn, matter_id)));
  }
  // The page lists a conversation when the lawyer opens its matter: a
  // question is likely to follow.
  ctx.state.preload_vectors(matter_id);
  return messages;
}

Result<Json> list_audit_log(Context& ctx, const Args& args) {
  const auto [requested] = TRY(read_list_audit_log_args(args));
  // A missing limit becomes 200, and others are clamped to the range 1 to 1000: 0 or -5 gives 1,
  // and 5000 gives 1000.
  std::int64_t limit = std::clamp<std::int64_t>(requested.value_or(200), 1, 1000);
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::list_audit(*conn, limit)));
}

// Argument readers.

Result<CreateMatterArgs> read_create_matter_args(const Args& args) {
  return CreateMatterArgs{TRY(args.text("name"))};
}

Result<DeleteMatterArgs> read_delete_matter_args(const Args& args) {
  return DeleteMatterArgs{TRY(args.text("matterId"))};
}

Result<ListDocumentsArgs> read_list_documents_args(const Args& args) {
  return ListDocumentsArgs{TRY(args.text("matterId"))};
}

Result<ListMessagesArgs> read_list_messages_args(const Args& args) {
  return ListMessagesArgs{TRY(args.text("matterId"))};
}

Result<ListAuditLogArgs> read_list_audit_log_args(const Args& args) {
  return ListAuditLogArgs{TRY(args.optional_integer("limit"))};
}

}  // namespace app::commands
