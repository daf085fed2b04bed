#include "app/router.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/setup.hpp"
#include "db/db.hpp"
#include "secrets/secrets.hpp"
#include "support/hanging_engine.hpp"
#include "support/support.hpp"

namespace {
using base::Json;
using namespace std::chrono_literals;
using namespace testing_support;

// True when `done` holds within `limit`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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
  // The reply if it comes within `limit`; a later reply goes nowhere.
  std::optional<base::Result<Json>> call_within(std::string_view name, Json args, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<base::Result<Json>>>();
    auto answer = done->get_future();
    router_->dispatch(name, std::move(args), [done](base::Result<Json> r) { done->set_value(std::move(r)); });
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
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

TEST_F(RouterTest, PathsWithControlCharactersAreRefusedBeforeAnythingIsRead) {
  // The system cuts a path at its NUL: "key\0.txt" passed the extension check
  // and imported the file "key".
  const std::filesystem::path key = dir_ / "key";
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string matter = (*call("create_matter", Json{{"name", "M"}}))["id"];
  const std::string nul = key.string() + std::string(1, '\0') + ".txt";
  struct Case {
    const char* command;
    Json args;
    const char* argument;
  } cases[] = {
      {"import_documents", Json{{"matterId", matter}, {"paths", {nul}}}, "paths"},
      {"import_documents", Json{{"matterId", matter}, {"paths", {(dir_ / "a.txt").string(), "b\n.txt"}}}, "paths"},
      {"export_matter_pdf", Json{{"matterId", matter}, {"destPath", key.string() + std::string(1, '\0') + ".pdf"}},
       "destPath"},
      {"export_matter_pdf", Json{{"matterId", matter}, {"destPath", (dir_ / "r\x7f.pdf").string()}}, "destPath"},
      {"set_logo", Json{{"path", key.string() + "\x01.png"}}, "path"},
  };
  const auto audit_before = count("SELECT COUNT(*) FROM audit_log");
  for (auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), "invalid argument \"" + std::string(c.argument) + "\" for command \"" + c.command +
                             "\": a path may not contain control characters");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE matter_id = '" + matter + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audit_before);
  EXPECT_EQ(read_file(key), "-----BEGIN OPENSSH PRIVATE KEY-----");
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

TEST_F(RouterTest, NoCommandRunsOnTheCallersThreadAndSyncOnesKeepTheirOrder) {
  const auto caller = std::this_thread::get_id();
  std::mutex m;  // guards the two lists
  std::vector<std::thread::id> sync_threads;
  std::vector<std::string> created;
  std::promise<Json> listed;
  for (int i = 0; i < 20; ++i) {
    router_->dispatch("create_matter", Json{{"name", "m" + std::to_string(i)}}, [&](base::Result<Json> r) {
      std::lock_guard<std::mutex> l(m);
      sync_threads.push_back(std::this_thread::get_id());
      created.push_back(r.value_or(Json::object()).value("name", ""));
    });
  }
  router_->dispatch("list_matters", Json::object(), [&](base::Result<Json> r) { listed.set_value(r.value_or(nullptr)); });
  const Json matters = listed.get_future().get();
  ASSERT_EQ(matters.size(), 23u) << "list_matters ran after every create_matter before it";
  std::lock_guard<std::mutex> l(m);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(created[i], "m" + std::to_string(i));
  EXPECT_EQ(std::set<std::thread::id>(sync_threads.begin(), sync_threads.end()).size(), 1u) << "one quick lane";
  EXPECT_NE(sync_threads[0], caller);

  std::promise<std::thread::id> task_thread;
  Json input = {{"ollamaUrl", "u"},    {"genModel", "g"},    {"embedModel", "e"},  {"cloudEnabled", false},
                {"cloudProvider", "x"}, {"claudeModel", "c"}, {"openaiModel", "o"}, {"googleModel", "g"}};
  router_->dispatch("save_settings", Json{{"input", input}}, [&](base::Result<Json> r) {
    EXPECT_TRUE(r.has_value());
    task_thread.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(task_thread.get_future().get(), caller);
}

// A file that never ends (a pipe named like a document) and an engine that
// takes every request but answers none: the caller's thread is never held,
// and quick commands, sync or task, still answer at once.
TEST_F(RouterTest, QuickCommandsNeverWaitBehindFilesOrTheEngine) {
  HangingEngine engine;
  {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(db::set_setting(**conn, "ollama_url", engine.url()));
  }
  const std::string matter = (*call("create_matter", Json{{"name", "Slow"}}))["id"];
  const auto fifo = dir_ / "x.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string document;
  {
    auto conn = state_.db()->lock();
    document = db::add_document(**conn, matter, "x.txt", fifo.string())->id;
  }
  // Lets a reader that opened the pipe see its end.
  auto end_pipe = [&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };

  auto viewed = std::make_shared<std::promise<base::Result<Json>>>();
  std::atomic<bool> dispatched{false};
  std::thread caller([&] {
    router_->dispatch("get_document_view", Json{{"documentId", document}},
                      [viewed](base::Result<Json> r) { viewed->set_value(std::move(r)); });
    dispatched = true;
  });
  const bool returned = within(5s, [&] { return dispatched.load(); });
  EXPECT_TRUE(returned) << "the view of a pipe held the thread that handed it over";
  if (!returned) {
    while (!dispatched) {
      end_pipe();
      std::this_thread::sleep_for(10ms);
    }
  }
  caller.join();

  const std::string text = (dir_ / "a.txt").string();
  std::ofstream(text) << "words to embed in a file of some length";
  for (int i = 0; i < 6; ++i) router_->dispatch("import_documents", Json{{"matterId", matter}, {"paths", {text}}}, [](auto) {});
  EXPECT_TRUE(engine.wait_held(6, 10s)) << "imports waited for each other";

  auto listed = call_within("list_matters", Json::object(), 5s);
  ASSERT_TRUE(listed.has_value()) << "list_matters waited";
  EXPECT_TRUE(*listed);
  Json input = {{"ollamaUrl", engine.url()}, {"genModel", "g"},    {"embedModel", "e"},  {"cloudEnabled", false},
                {"cloudProvider", "x"},     {"claudeModel", "c"}, {"openaiModel", "o"}, {"googleModel", "g"}};
  auto saved = call_within("save_settings", Json{{"input", input}}, 5s);
  ASSERT_TRUE(saved.has_value()) << "save_settings waited behind the imports";
  EXPECT_TRUE(*saved);

  end_pipe();
  engine.release();
  EXPECT_EQ(viewed->get_future().wait_for(10s), std::future_status::ready);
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
