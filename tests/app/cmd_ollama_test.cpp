// The "test_ollama" command: settings read under the Db lock, probes without it.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "support/loopback_server.hpp"
#include "secrets/secrets.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

namespace {
using base::Json;
using namespace testing_support;

class TestOllamaCommand : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder, in-memory keychain and set-up state, so settings
  // written by one test never reach another.
  void SetUp() override {
    ASSERT_TRUE(app::setup(state_, testing_support::test_environment(dir_.path(), keychain_)));
  }
  // Takes the Db lock only for the duration of the write; the guard is released on return, so
  // run() can lock the database again.
  void set(const std::string& key, const std::string& value) {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::set_setting(**conn, key, value));
  }
  // Calls the command function directly rather than through a router, with an empty argument
  // object and a sink that drops every event.
  base::Result<Json> run() {
    app::EventSink sink{[](std::string_view, const Json&) {}};
    app::Context ctx{state_, sink};
    const Json none = Json::object();
    app::Args args(none, "test_ollama");
    return app::commands::test_ollama(ctx, args);
  }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
};

TEST_F(TestOllamaCommand, ReportsEachOutcomeFromTheStoredSettings) {
  StandInEngine engine;
  DeadPort dead(/*listening=*/false);
  const struct {
    std::string url;
    std::string embed_model;
    std::string gen_model;
    Json expected;
  } cases[] = {
      {engine.url(), "nomic-embed-text", "qwen3:8b",
       {{"ok", true}, {"detail", "Connected. Models ready: qwen3:8b + nomic-embed-text."}}},
      // The answer model is named but never contacted.
      {engine.url(), "nomic-embed-text", "absent-model:70b",
       {{"ok", true}, {"detail", "Connected. Models ready: absent-model:70b + nomic-embed-text."}}},
      {engine.url(), "mxbai-embed-large", "qwen3:8b",
       {{"ok", false},
        {"detail",
         "Server up, but embedding failed (Ollama embeddings HTTP 404 Not Found). Run `ollama pull "
         "mxbai-embed-large`."}}},
      {dead.url(), "nomic-embed-text", "qwen3:8b",
       {{"ok", false}, {"detail", "No Ollama server at " + dead.url() + ". Start it with `ollama serve`."}}},
  };
  // Every case rewrites all three settings, so no value from an earlier case carries over.
  for (const auto& c : cases) {
    set("ollama_url", c.url);
    set("embed_model", c.embed_model);
    set("gen_model", c.gen_model);
    auto r = run();
    ASSERT_TRUE(r) << r.error();
    // Comparing the dumped text checks the key order as well as the values.
    EXPECT_EQ(r->dump(), c.expected.dump());
  }
}

TEST_F(TestOllamaCommand, ProbesRunWithoutTheDbLock) {
  // The engine's handler tries to take the Db lock while the command waits
  // for its answer; it can only get it if the command released it.
  LoopbackServer s;
  std::promise<bool> lock_free;
  auto lock_free_result = lock_free.get_future();
  // The handler tries to lock from another thread and waits up to one second; if the command still
  // held the lock, the wait times out and false is recorded. The 404 makes the probe fail, which
  // is why "ok" is false below.
  s.server.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    auto taken = std::async(std::launch::async, [&] { return state_.db()->lock().has_value(); });
    lock_free.set_value(taken.wait_for(std::chrono::seconds(1)) == std::future_status::ready && taken.get());
    res.status = 404;
  });
  s.start();
  set("ollama_url", s.url());

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["ok"], false);
  // Blocks until the handler has run; the handler sets the promise once.
  EXPECT_TRUE(lock_free_result.get());
}

TEST_F(TestOllamaCommand, PoisonedLockIsTheOnlyFailure) {
  try {
    // The exception leaves this scope while the lock guard is alive, which leaves the lock
    // poisoned.
    auto conn = state_.db()->lock();
    throw std::runtime_error("a task failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  // In the first test every outcome, including a dead server, comes back as a successful answer
  // with "ok" false; only the poisoned lock makes the command itself fail.
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

}  // namespace
