// The local engine's connection test behind the settings' test button.
#include "app/commands.hpp"
#include "rag/engine_client.hpp"
#include "settings/settings.hpp"

namespace app::commands {

base::Result<base::Json> test_ollama(Context& ctx, const Args&) {
  settings::AppSettings s;
  {
    // Only the settings read needs the Db lock; the probes run without it.
    auto conn = TRY(lock_db(ctx));
    s = settings::read_settings(*conn);
  }
  return rag::to_json(rag::test_connection(s.ollama_url, s.embed_model, s.gen_model, ctx.state.env().engine_stall));
}

}  // namespace app::commands
