/*
 * Declares the command handlers that the router's table points at. Each takes the call's Context
 * and its JSON arguments and returns a JSON result or a failure sentence. The table in router.cpp
 * decides which thread lane runs each one. Also declares the check of recognition language codes
 * and the path of the logo file.
 */
#pragma once
// Command bodies. Each reads its arguments first, then does its work.
#include <filesystem>

#include "app/command_args.hpp"
#include "app/router.hpp"

namespace app::commands {

// Each declaration matches the router's Handler pointer type, so router.cpp can list it in its
// constant table. These six are Sync there without file reading, so they run on the single
// quick-lane thread in arrival order.
base::Result<base::Json> list_matters(Context& ctx, const Args& args);
base::Result<base::Json> create_matter(Context& ctx, const Args& args);
base::Result<base::Json> delete_matter(Context& ctx, const Args& args);
base::Result<base::Json> list_documents(Context& ctx, const Args& args);
base::Result<base::Json> list_messages(Context& ctx, const Args& args);
base::Result<base::Json> list_audit_log(Context& ctx, const Args& args);

// get_settings runs on the quick lane, but save_settings is a Task and goes to the task pool.
base::Result<base::Json> get_settings(Context& ctx, const Args& args);
base::Result<base::Json> save_settings(Context& ctx, const Args& args);

// These go to the task pool: import, reindex and get_document_page are Tasks, and
// get_document_view is Sync but marked as reading files. delete_document is plain Sync and runs on
// the quick lane.
base::Result<base::Json> import_documents(Context& ctx, const Args& args);
base::Result<base::Json> reindex_document(Context& ctx, const Args& args);
base::Result<base::Json> get_document_view(Context& ctx, const Args& args);
base::Result<base::Json> get_document_page(Context& ctx, const Args& args);
base::Result<base::Json> delete_document(Context& ctx, const Args& args);

base::Result<base::Json> test_ollama(Context& ctx, const Args& args);
base::Result<base::Json> test_cloud(Context& ctx, const Args& args);

base::Result<base::Json> ask(Context& ctx, const Args& args);

base::Result<base::Json> export_matter_pdf(Context& ctx, const Args& args);
// set_logo is Sync but reads files, so it runs on the task pool; reset_logo stays on the quick
// lane.
base::Result<base::Json> set_logo(Context& ctx, const Args& args);
base::Result<base::Json> reset_logo(Context& ctx, const Args& args);

base::Result<base::Json> get_engine_status(Context& ctx, const Args& args);
base::Result<base::Json> run_engine_setup(Context& ctx, const Args& args);
base::Result<base::Json> pull_required_models(Context& ctx, const Args& args);

base::Result<base::Json> export_backup(Context& ctx, const Args& args);
base::Result<base::Json> restore_backup(Context& ctx, const Args& args);

// cancel_import runs on the quick lane, not the task pool, so it never waits for a task worker.
base::Result<base::Json> cancel_import(Context& ctx, const Args& args);
base::Result<base::Json> list_ocr_languages(Context& ctx, const Args& args);

// Each code names an installed recognition language, and there is one at least.
base::Status check_ocr_languages(const std::vector<std::string>& codes);

}  // namespace app::commands

namespace app {
// Where the report logo is kept: the app-data folder + "logo.bin".
base::Result<std::filesystem::path> logo_path(const AppState& state);
}  // namespace app
