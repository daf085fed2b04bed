// Reading and saving the settings; the keychain holds the API keys.
#include "app/commands.hpp"
#include "settings/settings.hpp"

namespace app::commands {
using base::Json;
using base::Result;

Result<Json> get_settings(Context& ctx, const Args&) {
  auto conn = TRY(lock_db(ctx));
  return settings::to_json(settings::read_settings_for_page(*conn));
}

Result<Json> save_settings(Context& ctx, const Args& args) {
  const auto [in] = TRY(read_save_settings_args(args));

  // Held for the whole save, keychain calls included, so a save never
  // interleaves with other database commands.
  auto conn = TRY(lock_db(ctx));
  return settings::to_json(TRY(settings::save_settings(*conn, in)));
}

Result<SaveSettingsArgs> read_save_settings_args(const Args& args) {
  Args input = TRY(args.object("input"));
  SaveSettingsArgs out;
  settings::SaveSettingsInput& in = out.input;
  in.ollama_url = TRY(input.text("ollamaUrl"));
  in.gen_model = TRY(input.text("genModel"));
  in.embed_model = TRY(input.text("embedModel"));
  in.cloud_enabled = TRY(input.boolean("cloudEnabled"));
  in.cloud_provider = TRY(input.text("cloudProvider"));
  in.claude_model = TRY(input.text("claudeModel"));
  in.openai_model = TRY(input.text("openaiModel"));
  in.google_model = TRY(input.text("googleModel"));
  in.claude_api_key = TRY(input.optional_text("claudeApiKey"));
  in.openai_api_key = TRY(input.optional_text("openaiApiKey"));
  in.google_api_key = TRY(input.optional_text("googleApiKey"));
  return out;
}

}  // namespace app::commands
