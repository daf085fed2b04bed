// The "test_cloud" command: which provider, which key (typed or saved), and
// that it stores nothing.
#include <gtest/gtest.h>

#include <optional>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "loopback.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
using base::Json;
using namespace cloud_testing;
using namespace testing_support;

class TestCloudCommand : public ::testing::Test {
 protected:
  // Points all three providers' base URLs at the one recording server, so every key check lands
  // where seen() can inspect it.
  void SetUp() override {
    app::Environment env = test_environment(dir_.path(), keychain_);
    env.claude.base_url = env.openai.base_url = env.google.base_url = server_.url();
    ASSERT_TRUE(app::setup(state_, std::move(env)));
  }
  // Events go to a sink that drops them; naming the Args "test_cloud" makes argument errors name
  // the command.
  base::Result<Json> run(const Json& args) {
    app::EventSink sink{[](std::string_view, const Json&) {}};
    app::Context ctx{state_, sink};
    app::Args a(args, "test_cloud");
    return app::commands::test_cloud(ctx, a);
  }
  std::int64_t count(const std::string& sql) {
    auto conn = state_.db()->lock();
    auto s = db::Statement::prepare(**conn, sql);
    // Gives -1 when the statement cannot be prepared or yields no row.
    return s && s->step().value_or(false) ? s->integer(0) : -1;
  }
  // The key a recorded key check carried, in the provider's own header.
  static std::string sent_key(const Seen& seen) {
    // Each provider's key check uses its own request target, so the path tells them apart; the
    // prefix records which header carried the key, and for OpenAI that header's value includes
    // "Bearer ".
    if (seen.target == "/v1/models?limit=1") return "claude:" + seen.header("x-api-key");
    if (seen.target == "/v1/models") return "openai:" + seen.header("Authorization");
    if (seen.target == "/v1beta/models") return "google:" + seen.header("x-goog-api-key");
    return "unexpected request " + seen.target;
  }

  // Members are destroyed in reverse order, so keychain_ and dir_ outlive state_ and server_.
  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
  RecordingServer server_;
};

TEST_F(TestCloudCommand, UsesTheTypedKeyElseTheSavedOne) {
  const std::optional<std::string> none;
  // The table expects a typed key to be trimmed, including non-breaking and em spaces, and to win
  // over a saved key. A typed key that is blank after trimming falls back to the saved one, and a
  // saved empty string counts as no key.
  const struct {
    const char* provider;
    Json args_key;                     // the "apiKey" argument; discarded when null
    std::optional<std::string> saved;  // the keychain item
    std::string sent;                  // what the key check carried; "" for no request
    Json expected;
  } cases[] = {
      {"anthropic", " sk-typed \n", std::string("sk-saved"), "claude:sk-typed",
       {{"ok", true}, {"detail", "API key is valid."}}},
      {"anthropic", "   ", std::string("sk-saved"), "claude:sk-saved", {{"ok", true}, {"detail", "API key is valid."}}},
      {"anthropic", "   ", none, "", {{"ok", false}, {"detail", "No API key saved yet."}}},
      {"anthropic", nullptr, std::string(""), "", {{"ok", false}, {"detail", "No API key saved yet."}}},
      {"openai", nullptr, std::string("sk-proj-1"), "openai:Bearer sk-proj-1",
       {{"ok", true}, {"detail", "API key is valid."}}},
      {"openai", "", none, "", {{"ok", false}, {"detail", "No API key saved yet."}}},
      {"openai", "sk-typed", none, "openai:Bearer sk-typed", {{"ok", true}, {"detail", "API key is valid."}}},
      {"google", "\u00a0AIza-typed\u2003", none, "google:AIza-typed", {{"ok", true}, {"detail", "API key is valid."}}},
      {"google", nullptr, std::string("AIza-saved"), "google:AIza-saved",
       {{"ok", true}, {"detail", "API key is valid."}}},
  };
  const char* accounts[] = {secrets::kClaudeAccount, secrets::kOpenaiAccount, secrets::kGoogleAccount};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.args_key.dump());
    // Clears every provider's account so a key stored in an earlier case cannot be used; remove
    // must succeed even when nothing is stored.
    for (const char* account : accounts) ASSERT_TRUE(keychain_.remove(account));
    // The saved key sits under this provider's account only.
    const char* account = std::string(c.provider) == "anthropic" ? secrets::kClaudeAccount
                          : std::string(c.provider) == "openai"  ? secrets::kOpenaiAccount
                                                                  : secrets::kGoogleAccount;
    // An empty optional stores nothing, while an empty string is stored as an item.
    if (c.saved) {
      ASSERT_TRUE(keychain_.store(account, *c.saved));
    }
    // forget() drops earlier requests, so seen() holds only this case's; every case that reaches
    // the server gets a 200 reply.
    server_.forget();
    server_.reply({200, "{}"});

    Json args{{"provider", c.provider}};
    // A null args_key leaves "apiKey" out entirely, which is not the same as passing "" or spaces.
    if (!c.args_key.is_null()) args["apiKey"] = c.args_key;
    auto r = run(args);
    ASSERT_TRUE(r) << r.error();
    // Comparing dumps fixes both the key order and the exact detail text.
    EXPECT_EQ(r->dump(), c.expected.dump());

    auto seen = server_.seen();
    // An empty expected key means the command must answer without contacting the server.
    if (c.sent.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(sent_key(seen[0]), c.sent);
    }
  }
}

// Expects 401 and Google's 400 to read as an invalid key, 403 as a missing permission, and any
// other status as an unexpected response naming the provider and status code.
TEST_F(TestCloudCommand, ReportsTheProvidersVerdict) {
  const struct {
    const char* provider;
    int status;
    Json expected;
  } cases[] = {
      {"anthropic", 401, {{"ok", false}, {"detail", "Invalid API key."}}},
      {"anthropic", 400, {{"ok", false}, {"detail", "Unexpected response from Anthropic (HTTP 400)."}}},
      {"openai", 403, {{"ok", false}, {"detail", "This API key lacks permission."}}},
      {"google", 400, {{"ok", false}, {"detail", "Invalid API key."}}},
  };
  for (const auto& c : cases) {
    server_.reply({c.status, "{}"});
    auto r = run(Json{{"provider", c.provider}, {"apiKey", "k"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), c.expected.dump());
  }

  // A port with nothing listening refuses the connection; the detail must carry the full URL,
  // including /v1/models.
  DeadPort refused(/*listening=*/false);
  // Only the OpenAI URL is changed; the next run picks up the new environment, as its expected
  // message shows.
  app::Environment env = state_.env();
  env.openai.base_url = refused.url();
  state_.set_environment(std::move(env));
  auto r = run(Json{{"provider", "openai"}, {"apiKey", "k"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), (Json{{"ok", false},
                             {"detail", "Network error: error sending request for url (" + refused.url() +
                                            "/v1/models)"}})
                           .dump());
}

TEST_F(TestCloudCommand, UnknownProviderIsNamedAndNothingIsSent) {
  ASSERT_TRUE(keychain_.store(secrets::kClaudeAccount, "sk-saved"));
  // Provider names must match exactly, so the account-style "claude", capitalized "Anthropic",
  // "gemini" and "" are all rejected, and the saved Claude key is never sent.
  for (const char* provider : {"claude", "Anthropic", "gemini", ""}) {
    auto r = run(Json{{"provider", provider}, {"apiKey", "k"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), (Json{{"ok", false}, {"detail", std::string("Unknown provider: ") + provider}}).dump());
  }
  EXPECT_TRUE(server_.seen().empty());
}

TEST_F(TestCloudCommand, StoresNothing) {
  // Row counts before the check, to compare after.
  const auto audit_before = count("SELECT COUNT(*) FROM audit_log");
  const auto settings_before = count("SELECT COUNT(*) FROM settings");
  server_.reply({200, "{}"});
  auto r = run(Json{{"provider", "google"}, {"apiKey", "AIza-typed"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], true);
  // A successful check with a typed key must not save that key in the keychain or add rows to
  // audit_log or settings.
  EXPECT_EQ(keychain_.peek(secrets::kGoogleAccount), std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audit_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), settings_before);
}

TEST_F(TestCloudCommand, ArgumentErrorsComeBeforeAnyWork) {
  const struct {
    Json args;
    const char* error;
  } cases[] = {
      {Json::object(), "missing required argument \"provider\" for command \"test_cloud\""},
      {Json{{"provider", "openai"}, {"apiKey", 5}},
       "invalid argument \"apiKey\" for command \"test_cloud\": expected a string, got a number"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // Argument errors fail the call itself instead of coming back as an "ok": false result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Neither bad call may reach the server.
  EXPECT_TRUE(server_.seen().empty());
}

}  // namespace
