#include "app/router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/setup.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/support.hpp"

namespace {
using base::Json;
using namespace testing_support;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets::use_keychain(keychain_);
    ASSERT_TRUE(app::setup_in(state_, dir_.path()));
    router_ = std::make_unique<app::Router>(state_, app::EventSink{[](std::string_view, const Json&) {}});
  }
  base::Result<Json> call(std::string_view name, Json args = Json::object()) {
    return router_->call(name, std::move(args));
  }
  std::int64_t count(const std::string& sql) {
    auto conn = state_.db()->lock();
    auto s = db::Statement::prepare(**conn, sql);
    return s && s->step().value_or(false) ? s->integer(0) : -1;
  }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
  std::unique_ptr<app::Router> router_;
};

TEST_F(RouterTest, TableNamesEachCommandOnceWithItsMode) {
  std::set<std::string_view> names;
  for (const auto& c : app::command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  EXPECT_EQ(app::find_command("list_matters")->mode, app::Mode::Sync);
  EXPECT_EQ(app::find_command("save_settings")->mode, app::Mode::Task);
}

TEST_F(RouterTest, ArgumentErrorsNameArgumentAndCommandBeforeRunning) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"create_matter", Json::object(), "missing required argument \"name\" for command \"create_matter\""},
      {"create_matter", Json{{"name", nullptr}}, "missing required argument \"name\" for command \"create_matter\""},
      {"create_matter", Json{{"name", 5}},
       "invalid argument \"name\" for command \"create_matter\": expected a string, got a number"},
      {"delete_matter", Json{{"matterid", "x"}},
       "missing required argument \"matterId\" for command \"delete_matter\""},
      {"list_audit_log", Json{{"limit", 2.5}},
       "invalid argument \"limit\" for command \"list_audit_log\": expected an integer, got a decimal number"},
      {"list_matters", Json::array({1}),
       "invalid arguments for command \"list_matters\": expected a JSON object, got a list"},
      {"save_settings", Json{{"input", Json{{"ollamaUrl", "u"}}}},
       "missing required field \"genModel\" of argument \"input\" for command \"save_settings\""},
      {"save_settings", Json{{"input", "x"}},
       "invalid argument \"input\" for command \"save_settings\": expected an object, got a string"},
      {"no_such_command", Json::object(), "unknown command \"no_such_command\""},
  };
  const auto matters_before = count("SELECT COUNT(*) FROM matters");
  const auto audit_before = count("SELECT COUNT(*) FROM audit_log");
  for (auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM matters"), matters_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audit_before);
}

TEST_F(RouterTest, CreateListAndDeleteMatters) {
  auto created = call("create_matter", Json{{"name", ""}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["name"], "");
  EXPECT_EQ((*created)["documentCount"], 0);
  auto list = call("list_matters");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0]["id"], (*created)["id"]);

  const std::string johnson = (*list)[3]["id"];
  EXPECT_EQ(call("list_documents", Json{{"matterId", johnson}})->size(), 3u);
  EXPECT_EQ(call("list_messages", Json{{"matterId", johnson}})->size(), 1u);
  EXPECT_EQ(*call("delete_matter", Json{{"matterId", johnson}}), nullptr);
  EXPECT_TRUE(call("list_documents", Json{{"matterId", johnson}})->empty());

  auto audit = call("list_audit_log");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0]["action"], "matter_deleted");
  EXPECT_EQ((*audit)[0]["matterId"], nullptr);
  EXPECT_EQ((*audit)[0]["destination"], "local");
  EXPECT_EQ((*audit)[0]["detail"], "Johnson v. Meridian");
}

TEST_F(RouterTest, DeletingUnknownMatterAuditsTheId) {
  EXPECT_EQ(*call("delete_matter", Json{{"matterId", "ghost-id"}}), nullptr);
  auto audit = call("list_audit_log", Json{{"limit", 1}});
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0]["detail"], "ghost-id");
}

TEST_F(RouterTest, AuditLimitIsClamped) {
  {
    auto conn = state_.db()->lock();
    for (int i = 0; i < 1005; ++i) ASSERT_TRUE(db::add_audit(**conn, std::nullopt, "matter_deleted", "local", std::nullopt, "x"));
  }
  struct Case {
    Json args;
    std::size_t expected;
  } cases[] = {{Json{{"limit", 0}}, 1},      {Json{{"limit", -7}}, 1},     {Json{{"limit", 5000}}, 1000},
               {Json{{"limit", nullptr}}, 200}, {Json::object(), 200},       {Json{{"limit", 17}}, 17},
               {Json{{"limit", 18446744073709551615ull}}, 1000}};
  for (auto& c : cases) EXPECT_EQ(call("list_audit_log", c.args)->size(), c.expected) << c.args.dump();
}

TEST_F(RouterTest, SettingsRoundTripThroughTheTaskPool) {
  Json input = {{"ollamaUrl", " http://127.0.0.1:9999 "}, {"genModel", "g"},          {"embedModel", "e"},
                {"cloudEnabled", true},                     {"cloudProvider", "google"}, {"claudeModel", "c"},
                {"openaiModel", "o"},                       {"googleModel", "gm"},       {"googleApiKey", "AIza-1234"},
                {"unknownKey", 1}};
  auto saved = call("save_settings", Json{{"input", input}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["ollamaUrl"], "http://127.0.0.1:9999");
  EXPECT_EQ((*saved)["hasGoogleKey"], true);
  EXPECT_EQ((*saved)["googleKeyHint"], "\u20261234");
  EXPECT_EQ(*call("get_settings"), *saved);
  EXPECT_EQ(keychain_.peek(secrets::kGoogleAccount), "AIza-1234");
}

TEST_F(RouterTest, SyncRepliesOnCallerTaskRepliesOnWorker) {
  const auto caller = std::this_thread::get_id();
  std::thread::id sync_thread, task_thread;
  router_->dispatch("get_settings", Json::object(), [&](base::Result<Json>) { sync_thread = std::this_thread::get_id(); });
  EXPECT_EQ(sync_thread, caller);

  std::promise<void> done;
  Json input = {{"ollamaUrl", "u"},    {"genModel", "g"},    {"embedModel", "e"},  {"cloudEnabled", false},
                {"cloudProvider", "x"}, {"claudeModel", "c"}, {"openaiModel", "o"}, {"googleModel", "g"}};
  router_->dispatch("save_settings", Json{{"input", input}}, [&](base::Result<Json> r) {
    EXPECT_TRUE(r.has_value());
    task_thread = std::this_thread::get_id();
    done.set_value();
  });
  done.get_future().wait();
  EXPECT_NE(task_thread, caller);
}

TEST_F(RouterTest, PoisonedDatabaseLockFailsEveryLaterCommand) {
  std::thread([&] {
    try {
      auto conn = state_.db()->lock();
      throw std::runtime_error("a task failed while holding the database");
    } catch (const std::runtime_error&) {
    }
  }).join();
  for (const char* command : {"list_matters", "get_settings"}) {
    auto r = call(command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  }
}

}  // namespace
