// The cloud providers' key check behind the settings' test buttons.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "cloud/claude/claude.hpp"
#include "cloud/google/google.hpp"
#include "cloud/openai/openai.hpp"
#include "secrets/secrets.hpp"

namespace app::commands {
namespace {

struct CloudProvider {
  std::string_view name;  // the `cloud_provider` value
  const char* account;    // its keychain account
  cloud::KeyCheck (*validate_key)(const cloud::Endpoint& endpoint, const std::string& api_key);
  cloud::Endpoint Environment::*endpoint;
};

constexpr CloudProvider kProviders[] = {
    {"anthropic", secrets::kClaudeAccount, claude::validate_key, &Environment::claude},
    {"openai", secrets::kOpenaiAccount, openai::validate_key, &Environment::openai},
    {"google", secrets::kGoogleAccount, google::validate_key, &Environment::google},
};

}  // namespace

// Never fails once its arguments are read: every outcome is {"ok", "detail"}.
// Stores nothing, and takes no Db lock: the keychain read needs none.
base::Result<base::Json> test_cloud(Context& ctx, const Args& args) {
  const auto [name, typed] = TRY(read_test_cloud_args(args));

  const CloudProvider* provider = nullptr;
  for (const auto& p : kProviders) {
    if (p.name == name) provider = &p;
  }
  if (provider == nullptr) return cloud::to_json({false, "Unknown provider: " + name});

  // A key typed into the settings is tested before it is saved.
  std::string key = typed ? std::string(base::trim(*typed)) : std::string();
  if (key.empty()) {
    auto saved = secrets::get(ctx.state.keychain(), provider->account);
    if (!saved || saved->empty()) return cloud::to_json({false, "No API key saved yet."});
    key = std::move(*saved);
  }
  return cloud::to_json(provider->validate_key(ctx.state.env().*provider->endpoint, key));
}

base::Result<TestCloudArgs> read_test_cloud_args(const Args& args) {
  TestCloudArgs out;
  out.provider = TRY(args.text("provider"));
  out.api_key = TRY(args.optional_text("apiKey"));
  return out;
}

}  // namespace app::commands
