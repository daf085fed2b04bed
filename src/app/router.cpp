/*
 * Holds the fixed command table and runs each call on one of two pools. dispatch looks the name up
 * and wraps the call in a job. The job builds Args and a Context, invokes the handler, and goes to
 * the single-thread quick lane or the unlimited task pool. run turns any exception into a failed
 * result, so the reply always gets a value. call adds a blocking wait on top of dispatch.
 */
#include "app/router.hpp"

#include <array>
#include <future>

#include "app/commands.hpp"

namespace app {
namespace {

namespace c = commands;

// Names must be unique: find_command returns the first match, so a duplicate entry would never
// run.
constexpr std::array kCommands = {
    Command{"list_matters", c::list_matters, Mode::Sync},
    Command{"create_matter", c::create_matter, Mode::Sync},
    Command{"delete_matter", c::delete_matter, Mode::Sync},
    Command{"list_documents", c::list_documents, Mode::Sync},
    Command{"delete_document", c::delete_document, Mode::Sync},
    Command{"list_messages", c::list_messages, Mode::Sync},
    Command{"list_audit_log", c::list_audit_log, Mode::Sync},
    Command{"get_settings", c::get_settings, Mode::Sync},
    Command{"save_settings", c::save_settings, Mode::Task},
    Command{"get_document_view", c::get_document_view, Mode::Sync, /*reads_files=*/true},
    Command{"import_documents", c::import_documents, Mode::Task},
    Command{"reindex_document", c::reindex_document, Mode::Task},
    Command{"ask", c::ask, Mode::Task},
    Command{"test_ollama", c::test_ollama, Mode::Task},
    Command{"test_cloud", c::test_cloud, Mode::Task},
    Command{"export_matter_pdf", c::export_matter_pdf, Mode::Task},
    Command{"set_logo", c::set_logo, Mode::Sync, /*reads_files=*/true},
    Command{"reset_logo", c::reset_logo, Mode::Sync},
    Command{"get_engine_status", c::get_engine_status, Mode::Task},
    Command{"run_engine_setup", c::run_engine_setup, Mode::Task},
    Command{"pull_required_models", c::pull_required_models, Mode::Task},
    Command{"get_document_page", c::get_document_page, Mode::Task, /*reads_files=*/true},
    Command{"export_backup", c::export_backup, Mode::Task},
    Command{"restore_backup", c::restore_backup, Mode::Task},
    Command{"cancel_import", c::cancel_import, Mode::Sync},
    Command{"list_ocr_languages", c::list_ocr_languages, Mode::Task},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

// A linear scan over the 26 entries. An unknown name gives null, which dispatch answers with a
// failure on the calling thread.
const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

base::Result<Db::Guard> lock_db(Context& ctx) {
  Db* db = ctx.state.db();
  if (db == nullptr) return base::fail("The database is not open.");
  return db->lock();
}

Router::Router(AppState& state, EventSink events)
    : state_(state), events_(std::move(events)), tasks_(base::TaskPool::kNoLimit), quick_(1) {}

Router::~Router() = default;

base::Result<base::Json> Router::run(const Command& command, const base::Json& json) {
  // Nothing throws past this point: an escaping exception poisons any lock
  // its holder had taken and becomes the call's error sentence.
  try {
    Args args(json, command.name);
    // A non-object argument value is refused before the handler sees it.
    TRY(args.check_object());
    Context ctx{state_, events_};
    return command.handler(ctx, args);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  } catch (...) {
    return base::fail("the command \"" + std::string(command.name) + "\" failed unexpectedly");
  }
}

void Router::dispatch(std::string_view name, base::Json args, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply(base::fail("unknown command \"" + std::string(name) + "\""));
    return;
  }
  // The job captures this, so the Router must outlive it. The pools are destroyed first and wait
  // for their jobs, which keeps that true.
  auto job = [this, command, args = std::move(args), reply = std::move(reply)] { reply(run(*command, args)); };
  // Example: set_logo is Sync but reads_files, so it goes to the task pool; list_matters goes to
  // quick_.
  if (command->mode == Mode::Sync && !command->reads_files) {
    quick_.post(std::move(job));
  } else {
    tasks_.post(std::move(job));
  }
}

void Router::run_waiting(std::function<void()> job) { tasks_.post(std::move(job)); }

bool Router::wait_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // Both waits share one deadline. With a 500 ms limit, if the quick lane takes 200 ms, the task
  // pool gets the remaining 300. The && skips the second wait once the first fails.
  return quick_.wait_idle(left()) && tasks_.wait_idle(left());
}

base::Result<base::Json> Router::call(std::string_view name, base::Json args) {
  std::promise<base::Result<base::Json>> done;
  auto answer = done.get_future();
  // The promise lives in this frame. answer.get() blocks until the reply has set it, so the frame
  // outlives the reply's use of it.
  dispatch(name, std::move(args), [&done](base::Result<base::Json> r) { done.set_value(std::move(r)); });
  return answer.get();
}

}  // namespace app
