// The three engine commands on a real application state: the status at page
// start, the first-run setup against a loopback release server, and the model
// pull against the stand-in engine. Every test ends the way the program
// does (engine::stop) and then checks that no engine process is left.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/commands.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "engine/process.hpp"
#include "app/commands.hpp"
#include "engine_fixtures.hpp"
#include "rag/engine_client.hpp"
#include "secrets/secrets.hpp"
#include "support/stand_in_process.hpp"

namespace {
namespace fs = std::filesystem;
using base::Json;
using namespace engine_testing;
using testing_support::read_file;
using testing_support::TempDir;

struct Event {
  std::string name;
  Json payload;
};

class EngineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keychain is registered before setup_in runs, so any secret lookups made during setup go
    // to the in-memory keychain and not to the system one.
    secrets::use_keychain(keychain_);
    ASSERT_TRUE(app::setup_in(state_, dir_.path()));
  }
  void TearDown() override {
    // This stop also runs in tests that already stopped the engine or never started one, so
    // stopping twice or with nothing running has to be harmless.
    engine::stop(*state_.engine_process());
    // The check runs only when a pid was recorded in the engine folder; tests that launched
    // nothing have no record and skip it.
    if (auto pid = recorded_pid(engine_folder())) {
      EXPECT_FALSE(process_exists(*pid)) << "engine " << *pid;
    }
  }

  fs::path engine_folder() const { return dir_.path() / "engine"; }
  // Writes one setting through the state's own database lock. An ASSERT inside this void helper
  // returns only from the helper, so the calling test keeps running after a failure here.
  void set(const std::string& key, const std::string& value) {
    auto conn = state_.db()->lock();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::set_setting(**conn, key, value));
  }
  // Puts the given script where the program expects the engine binary, with mode 0755, so status
  // and setup find an installed engine without any download.
  void install(const std::string& script) {
    auto binary = engine::binary_path(dir_.path());
    ASSERT_TRUE(binary) << binary.error();
    write_text(*binary, script, fs::perms(0755));
  }
  // Calls a handler the way the application would: a context over the shared state, a sink that
  // appends each event under events_mutex_, and an empty JSON object as arguments.
  base::Result<Json> run(app::Handler handler, const char* name) {
    app::EventSink sink{[this](std::string_view event, const Json& payload) {
      std::lock_guard<std::mutex> lock(events_mutex_);
      events_.push_back({std::string(event), payload});
    }};
    app::Context ctx{state_, sink};
    const Json none = Json::object();
    app::Args args(none, name);
    return handler(ctx, args);
  }
  // Returns nullopt both when the slot lock fails and when no process is tracked. Tests compare
  // the result with the pid recorded in the engine folder.
  std::optional<pid_t> slot_pid() {
    auto slot = state_.engine_process()->slot.lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->pid;
  }
  // Returns a copy taken under the lock, so callers can iterate over it while the sink appends.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(events_mutex_);
    return events_;
  }
  // The setup stages in order, repeats collapsed.
  std::vector<std::string> setup_stages() {
    // For example, events with stages starting, starting, downloading give {"starting",
    // "downloading"}. Every event must be the setup progress event, or the EXPECT inside the loop
    // fails.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      EXPECT_EQ(e.name, engine::kSetupProgressEvent);
      const std::string stage = e.payload.at("stage").get<std::string>();
      if (out.empty() || out.back() != stage) out.push_back(stage);
    }
    return out;
  }

  secrets::MemoryKeychain keychain_;
  TempDir dir_;
  app::AppState state_;
  std::mutex events_mutex_;
  std::vector<Event> events_;  // guarded by events_mutex_
};

// A loopback URL on a port that free_port returned, where nothing is expected to answer.
std::string free_url() { return "http://127.0.0.1:" + std::to_string(free_port()); }

// ---- get_engine_status -------------------------------------------------------

TEST_F(EngineCommands, StatusWhenSomethingAlreadyAnswers) {
  // Another engine that already answers at the configured URL and that this state did not start.
  testing_support::StandInEngine theirs;
  set("ollama_url", theirs.url());
  install(engine_script());  // installed too, but never started
  // Because something already answers, status reports alreadyRunning and starts nothing: there is
  // no launch.txt, no tracked pid and no progress event.
  auto r = run(app::commands::get_engine_status, "get_engine_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "\"alreadyRunning\"");
  EXPECT_EQ(slot_pid(), std::nullopt);
  EXPECT_FALSE(fs::exists(engine_folder() / "launch.txt"));
  EXPECT_TRUE(events().empty());
  engine::stop(*state_.engine_process());  // the exit leaves their engine running
  EXPECT_TRUE(rag::health(theirs.url()));
}

// With nothing answering and no binary installed, status asks for a download and neither starts
// nor reports anything.
TEST_F(EngineCommands, StatusWhenNothingAnswersAndNothingIsInstalled) {
  set("ollama_url", free_url());
  auto r = run(app::commands::get_engine_status, "get_engine_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "\"needsDownload\"");
  EXPECT_EQ(slot_pid(), std::nullopt);
  EXPECT_TRUE(events().empty());
}

TEST_F(EngineCommands, StatusStartsTheInstalledEngineWhichIsKilledAtExit) {
  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  set("ollama_url", url);
  install(engine_script());

  // Status launches the installed script and emits exactly one "starting" report, 0 of 1. The test
  // expects launch.txt to hold "serve" and then the host:port taken from the configured URL.
  auto r = run(app::commands::get_engine_status, "get_engine_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "\"started\"");
  const auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "engine-setup-progress");
  EXPECT_EQ(evs[0].payload.dump(), R"({"stage":"starting","downloaded":0,"total":1})");
  EXPECT_EQ(read_file(engine_folder() / "launch.txt"), "serve\n127.0.0.1:" + std::to_string(port) + "\n");
  const auto pid = recorded_pid(engine_folder());
  ASSERT_TRUE(pid);
  // The tracked pid must equal the recorded one, so that stop kills the process that is actually
  // serving at the URL.
  EXPECT_EQ(slot_pid(), pid);
  EXPECT_TRUE(rag::health(url));

  // The next page start finds it running.
  r = run(app::commands::get_engine_status, "get_engine_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "\"alreadyRunning\"");

  // Unlike the first test, here the engine was ours, so after stop its process is gone and health
  // at the URL fails.
  engine::stop(*state_.engine_process());
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_FALSE(rag::health(url));
}

// ---- run_engine_setup --------------------------------------------------------

TEST_F(EngineCommands, SetupInstallsAndStartsTheEngine) {
  // The release server is pinned to the digest of a real archive packed in the work folder, and it
  // serves that archive under the platform's archive name.
  ReleaseServer release;
  const std::string archive = engine_archive(dir_.path() / "work");
  release.use(sha256_hex(dir_.path() / "work", archive));
  release.serve(archive_name(), {.body = archive});
  const std::string url = free_url();
  set("ollama_url", url);

  auto r = run(app::commands::run_engine_setup, "run_engine_setup");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  // The stages are collapsed as in setup_stages. "starting" comes last because setup launches the
  // engine it has just unpacked.
  EXPECT_EQ(setup_stages(), (std::vector<std::string>{"downloading", "verifying", "extracting", "starting"}));
  EXPECT_TRUE(engine::is_downloaded(dir_.path()));
  EXPECT_TRUE(rag::health(url));
  const auto pid = recorded_pid(engine_folder());
  ASSERT_TRUE(pid);
  EXPECT_EQ(slot_pid(), pid);
  engine::stop(*state_.engine_process());
  EXPECT_FALSE(process_exists(*pid));
}

// Setup still succeeds while another engine answers the URL. Our engine's pid is tracked, so stop
// kills ours and theirs keeps answering.
TEST_F(EngineCommands, SetupWhileAnotherEngineAnswersSucceedsAndKeepsOursTracked) {
  testing_support::StandInEngine theirs;
  ReleaseServer release;
  const std::string archive = engine_archive(dir_.path() / "work");
  release.use(sha256_hex(dir_.path() / "work", archive));
  release.serve(archive_name(), {.body = archive});
  set("ollama_url", theirs.url());

  auto r = run(app::commands::run_engine_setup, "run_engine_setup");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(slot_pid());
  engine::stop(*state_.engine_process());
  EXPECT_TRUE(rag::health(theirs.url()));
}

TEST_F(EngineCommands, SetupFailureIsTheCommandsErrorAndStartsNothing) {
  ReleaseServer release;  // serves nothing: every file is 404
  release.use(std::string(64, '0'));
  set("ollama_url", free_url());
  auto r = run(app::commands::run_engine_setup, "run_engine_setup");
  ASSERT_FALSE(r);
  // The download error becomes the command's error unchanged, and no event is emitted before it.
  EXPECT_EQ(r.error(), "Download failed: HTTP 404 Not Found");
  EXPECT_EQ(slot_pid(), std::nullopt);
  EXPECT_TRUE(events().empty());

  // An engine URL elsewhere: nothing is downloaded that could not be started.
  const std::size_t asked = release.requests().size();
  set("ollama_url", "http://0.0.0.0:11434");
  r = run(app::commands::run_engine_setup, "run_engine_setup");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("The local AI engine is only started on this computer's loopback address"))
      << r.error();
  EXPECT_EQ(release.requests().size(), asked);
}

TEST_F(EngineCommands, PoisonedDbLockEndsEachCommand) {
  // The test takes the database lock and throws while holding it. Each command after that must
  // fail with kPoisonedLock and emit no event.
  try {
    auto conn = state_.db()->lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::pair<app::Handler, const char*> commands[] = {
      {app::commands::get_engine_status, "get_engine_status"},
      {app::commands::run_engine_setup, "run_engine_setup"},
      {app::commands::pull_required_models, "pull_required_models"},
  };
  // All three commands run on the same poisoned state, and each name is printed if it fails, so a
  // failure shows which command did not stop.
  for (const auto& [handler, name] : commands) {
    auto r = run(handler, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), base::kPoisonedLock) << name;
  }
  EXPECT_TRUE(events().empty());
}

// ---- pull_required_models ------------------------------------------------------

// The models in the order their events came, repeats collapsed, and the
// models whose "success" was reported.
struct PullSummary {
  std::vector<std::string> order;
  std::set<std::string> succeeded;
};

// For example, events for embed, embed, gen, gen give the order {embed, gen}. Any event whose
// status is "success" adds its model to succeeded, and every event must be a pull progress event.
PullSummary summarize(const std::vector<Event>& events) {
  PullSummary s;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, rag::kPullProgressEvent);
    const std::string model = e.payload.at("model").get<std::string>();
    if (s.order.empty() || s.order.back() != model) s.order.push_back(model);
    if (e.payload.at("status") == "success") s.succeeded.insert(model);
  }
  return s;
}

TEST_F(EngineCommands, PullsTheEmbeddingModelFirstThenTheAnswerModel) {
  // Neither model is present; each pull streams for about 0.3 s.
  testing_support::StandInEngine engine(
      {"--models", "unrelated-model", "--pull-size", "3000000", "--pull-rate", "10000000"});
  set("ollama_url", engine.url());
  set("embed_model", "nomic-embed-text");
  set("gen_model", "qwen3:8b");
  // The embedding fails before the pull and succeeds after it, which shows that the pull really
  // gave the engine the model.
  ASSERT_FALSE(rag::embed(engine.url(), "nomic-embed-text", "before"));

  auto r = run(app::commands::pull_required_models, "pull_required_models");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  const auto evs = events();
  const PullSummary s = summarize(evs);
  // The embedding model's events all come before those of the answer model, so the pulls run one
  // after the other and not interleaved.
  EXPECT_EQ(s.order, (std::vector<std::string>{"nomic-embed-text", "qwen3:8b"}));
  EXPECT_EQ(s.succeeded, (std::set<std::string>{"nomic-embed-text", "qwen3:8b"}));
  ASSERT_FALSE(evs.empty());
  // The final event is the answer model's success, with completed and total both 0.
  EXPECT_EQ(evs.back().payload.dump(), R"({"model":"qwen3:8b","status":"success","completed":0,"total":0})");
  EXPECT_TRUE(rag::embed(engine.url(), "nomic-embed-text", "after"));  // the engine has it now
}

TEST_F(EngineCommands, AnErrorLineInsideAGoodStreamIsSkipped) {
  testing_support::StandInEngine engine({"--models", "unrelated-model", "--fail-pull-substring", "nomic",
                                         "--pull-size", "1000", "--pull-rate", "1000000"});
  set("ollama_url", engine.url());
  set("embed_model", "nomic-embed-text");
  set("gen_model", "qwen3:8b");
  auto r = run(app::commands::pull_required_models, "pull_required_models");
  ASSERT_TRUE(r) << r.error();
  const PullSummary s = summarize(events());
  EXPECT_EQ(s.succeeded, std::set<std::string>{"qwen3:8b"});
}

TEST_F(EngineCommands, AnErrorStatusFailsAndTheAnswerModelIsNotPulled) {
  // A bare loopback server whose /api/pull answers 500 to every request and records each model it
  // is asked for.
  testing_support::LoopbackServer engine;
  std::mutex mutex;
  std::vector<std::string> pulled;  // guarded by mutex
  engine.server.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pulled.push_back(Json::parse(req.body).at("model").get<std::string>());
    }
    res.status = 500;
    res.set_content(R"({"error":"pull model manifest: file does not exist"})", "application/json");
  });
  engine.start();
  set("ollama_url", engine.url());
  set("embed_model", "mxbai-embed-large");
  set("gen_model", "qwen3:8b");

  auto r = run(app::commands::pull_required_models, "pull_required_models");
  ASSERT_FALSE(r);
  // The embedding model is asked first; its 500 ends the command, so the answer model is never
  // requested and no event is emitted.
  EXPECT_EQ(r.error(), "Ollama pull HTTP 500 Internal Server Error for mxbai-embed-large");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(pulled, std::vector<std::string>{"mxbai-embed-large"});
  EXPECT_TRUE(events().empty());
}

TEST_F(EngineCommands, PullWithNothingListeningNamesTheModel) {
  const std::string url = free_url();
  set("ollama_url", url);
  // embed_model is not set in this test, yet the error names nomic-embed-text, the model the
  // freshly set-up state uses.
  auto r = run(app::commands::pull_required_models, "pull_required_models");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not reach Ollama to pull nomic-embed-text: error sending request for url (" + url +
                           "/api/pull)");
}

}  // namespace
