// The local engine's status at page start, the first-run setup that installs
// and starts it, and the pull of the two models it needs.
//
// Each command reads the settings under the Db lock and releases it before any
// probe, download, child process or pull; the engine slot has its own lock.
#include "app/commands.hpp"
#include "engine/install.hpp"
#include "engine/process.hpp"
#include "rag/engine_client.hpp"
#include "settings/settings.hpp"

namespace app::commands {
using base::Json;
using base::Result;

namespace {

Result<settings::AppSettings> current_settings(Context& ctx) {
  auto conn = TRY(lock_db(ctx));
  return settings::read_settings(*conn);
}

Result<engine::EngineProcess*> engine_slot(Context& ctx) {
  engine::EngineProcess* process = ctx.state.engine_process();
  if (process == nullptr) return base::fail("The local AI engine's state is not registered.");
  return process;
}

engine::ProgressEmit setup_events(Context& ctx) {
  return [&events = ctx.events](const engine::DownloadProgress& progress) {
    events.emit(engine::kSetupProgressEvent, engine::to_json(progress));
  };
}

}  // namespace

Result<Json> get_engine_status(Context& ctx, const Args&) {
  const std::string url = TRY(current_settings(ctx)).ollama_url;
  if (rag::health(url)) return "alreadyRunning";
  if (!engine::is_downloaded(ctx.state.data_dir())) return "needsDownload";
  engine::EngineProcess* process = TRY(engine_slot(ctx));
  TRY(engine::spawn_and_wait_ready(ctx.state.data_dir(), *process, url, setup_events(ctx)));
  return "started";
}

Result<Json> run_engine_setup(Context& ctx, const Args&) {
  const std::string url = TRY(current_settings(ctx)).ollama_url;
  engine::EngineProcess* process = TRY(engine_slot(ctx));
  TRY(engine::check_startable(url));  // before downloading what could not be started
  TRY(engine::download_and_install(ctx.state.data_dir(), setup_events(ctx)));
  TRY(engine::spawn_and_wait_ready(ctx.state.data_dir(), *process, url, setup_events(ctx)));
  return nullptr;
}

Result<Json> pull_required_models(Context& ctx, const Args&) {
  const settings::AppSettings s = TRY(current_settings(ctx));
  const rag::PullEmit emit = [&events = ctx.events](const Json& payload) {
    events.emit(rag::kPullProgressEvent, payload);
  };
  // The embedding model first: without it nothing can be imported.
  TRY(rag::pull_model_streaming(emit, s.ollama_url, s.embed_model));
  TRY(rag::pull_model_streaming(emit, s.ollama_url, s.gen_model));
  return nullptr;
}

}  // namespace app::commands
