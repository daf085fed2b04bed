#pragma once
// Command bodies. Each reads its arguments first, then does its work.
#include "app/router.hpp"

namespace app::commands {

base::Result<base::Json> list_matters(Context& ctx, const Args& args);
base::Result<base::Json> create_matter(Context& ctx, const Args& args);
base::Result<base::Json> delete_matter(Context& ctx, const Args& args);
base::Result<base::Json> list_documents(Context& ctx, const Args& args);
base::Result<base::Json> list_messages(Context& ctx, const Args& args);
base::Result<base::Json> list_audit_log(Context& ctx, const Args& args);

base::Result<base::Json> get_settings(Context& ctx, const Args& args);
base::Result<base::Json> save_settings(Context& ctx, const Args& args);

base::Result<base::Json> import_documents(Context& ctx, const Args& args);
base::Result<base::Json> reindex_document(Context& ctx, const Args& args);
base::Result<base::Json> get_document_view(Context& ctx, const Args& args);
base::Result<base::Json> delete_document(Context& ctx, const Args& args);

base::Result<base::Json> test_ollama(Context& ctx, const Args& args);
base::Result<base::Json> test_cloud(Context& ctx, const Args& args);

base::Result<base::Json> ask(Context& ctx, const Args& args);

}  // namespace app::commands
