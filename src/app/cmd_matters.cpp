// The simple commands: list, create and delete rows.
#include <algorithm>

#include "app/commands.hpp"
#include "db/db.hpp"

namespace app::commands {
using base::Json;
using base::Result;

Result<Json> list_matters(Context& ctx, const Args&) {
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::list_matters(*conn)));
}

Result<Json> create_matter(Context& ctx, const Args& args) {
  std::string name = TRY(args.text("name"));
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::create_matter(*conn, name)));
}

Result<Json> delete_matter(Context& ctx, const Args& args) {
  std::string matter_id = TRY(args.text("matterId"));
  auto conn = TRY(lock_db(ctx));
  std::string name = db::get_matter_name(*conn, matter_id).value_or(matter_id);
  auto deleted = db::delete_matter(*conn, matter_id);
  ctx.state.vectors().invalidate(matter_id);
  TRY_STATUS(deleted);
  (void)db::add_audit(*conn, std::nullopt, "matter_deleted", "local", std::nullopt, name);
  return nullptr;
}

Result<Json> list_documents(Context& ctx, const Args& args) {
  std::string matter_id = TRY(args.text("matterId"));
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::list_documents(*conn, matter_id)));
}

Result<Json> list_messages(Context& ctx, const Args& args) {
  std::string matter_id = TRY(args.text("matterId"));
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::list_messages(*conn, matter_id)));
}

Result<Json> list_audit_log(Context& ctx, const Args& args) {
  auto requested = TRY(args.optional_integer("limit"));
  std::int64_t limit = std::clamp<std::int64_t>(requested.value_or(200), 1, 1000);
  auto conn = TRY(lock_db(ctx));
  return db::to_json(TRY(db::list_audit(*conn, limit)));
}

}  // namespace app::commands
