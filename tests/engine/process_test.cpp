// Starting the installed engine as our child, waiting until it answers, and
// stopping it: the "executable" is a script that records how it was started
// and then becomes the stand-in engine, so readiness is a real loopback probe.
#include "engine/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/process.hpp"
#include "engine_fixtures.hpp"
#include "rag/engine_client.hpp"
#include "support/stand_in_process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace engine_testing;
using testing_support::read_file;
using testing_support::TempDir;

class EngineStart : public ::testing::Test {
 protected:
  void TearDown() override {
    // What the program does at exit; afterwards nothing of ours may run.
    engine::stop(process_);
    if (auto pid = recorded_pid(engine_folder())) {
      EXPECT_FALSE(process_exists(*pid)) << "engine " << *pid;
    }
  }

  fs::path engine_folder() const { return data_.path() / "engine"; }
  void install(const std::string& script, fs::perms mode = fs::perms(0755)) {
    auto binary = engine::binary_path(data_.path());
    ASSERT_TRUE(binary) << binary.error();
    write_text(*binary, script, mode);
  }
  base::Status start(const std::string& url) {
    return engine::spawn_and_wait_ready(data_.path(), process_, url,
                                        [this](const engine::DownloadProgress& p) { stages_.push_back(p.stage); });
  }
  std::optional<pid_t> slot_pid() {
    auto slot = process_.slot.lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->pid;
  }
  // The script writes its pid as it starts; give it the time to.
  std::optional<pid_t> wait_for_recorded_pid() {
    for (int i = 0; i < 500; ++i) {
      if (auto pid = recorded_pid(engine_folder())) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  TempDir data_;
  engine::EngineProcess process_;
  std::vector<std::string> stages_;
};

std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST_F(EngineStart, StartsTheInstalledEngineAndStopKillsOnlyIt) {
  install(engine_script());
  const int port = free_port();
  const std::string url = loopback_url(port);

  auto r = start(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stages_, std::vector<std::string>{"starting"});
  EXPECT_EQ(read_file(engine_folder() / "launch.txt"), "serve\n127.0.0.1:" + std::to_string(port) + "\n");
  const auto pid = recorded_pid(engine_folder());
  ASSERT_TRUE(pid);
  EXPECT_EQ(slot_pid(), pid);  // the script became the engine: one process
  EXPECT_TRUE(rag::health(url));

  engine::stop(process_);
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_EQ(slot_pid(), std::nullopt);
  EXPECT_FALSE(rag::health(url));
  engine::stop(process_);  // nothing left to stop
}

// The engine gets where programs are, its home and its own settings, but
// neither the session bus (the keychain's door) nor anything else of our
// environment, nor any descriptor of ours.
TEST_F(EngineStart, TheEngineStartsWithItsOwnEnvironmentAndNoneOfOurDescriptors) {
  install("#!/bin/sh\n"
          "here=$(dirname \"$0\")\n"
          "env | sort > \"$here/../env.txt\"\n"
          "ls /proc/self/fd | tr '\\n' ' ' > \"$here/../fds.txt\"\n"
          "echo $$ > \"$here/../engine.pid\"\n"
          "exec \"" STAND_IN_ENGINE_BINARY "\" \"$@\"\n");
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", 0);
  ::setenv("BREVANTO_SECRET_PROBE", "must not pass", 1);
  const std::string models = (data_.path() / "models").string();  // the stand-in keeps its models there
  ::setenv("OLLAMA_MODELS", models.c_str(), 1);
  const int port = free_port();
  auto r = start(loopback_url(port));
  ::unsetenv("BREVANTO_SECRET_PROBE");
  ::unsetenv("OLLAMA_MODELS");
  ::close(leaked);
  ASSERT_TRUE(r) << r.error();

  const std::string env = read_file(engine_folder() / "env.txt");
  EXPECT_NE(env.find("\nOLLAMA_HOST=127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nOLLAMA_MODELS=" + models + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=" + std::string(std::getenv("PATH")) + "\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos) << env;
  EXPECT_EQ(env.find("BREVANTO_SECRET_PROBE"), std::string::npos) << env;
  // ls's own listing: its three streams and the folder it reads.
  EXPECT_EQ(read_file(engine_folder() / "fds.txt"), "0 1 2 3 ");
}

TEST_F(EngineStart, AnEngineAlreadyAnsweringIsLeftAloneAtStop) {
  testing_support::StandInEngine theirs;
  install(engine_script());
  // The first probe reaches their engine; ours cannot listen there and ends.
  auto r = start(theirs.url());
  ASSERT_TRUE(r) << r.error();
  const auto ours = wait_for_recorded_pid();
  ASSERT_TRUE(ours);
  EXPECT_EQ(slot_pid(), ours);
  engine::stop(process_);
  EXPECT_FALSE(process_exists(*ours));
  EXPECT_TRUE(rag::health(theirs.url()));
}

TEST_F(EngineStart, BinaryThatIsMissingOrCannotRun) {
  const struct {
    const char* what;
    std::optional<std::string> script;  // nullopt: nothing installed
    fs::perms mode;
    bool folder;  // a folder in the binary's place
    std::string error;
  } cases[] = {
      {"nothing installed", std::nullopt, fs::perms(0755), false, "Engine binary not found \u2014 run setup first."},
      {"a folder instead", std::nullopt, fs::perms(0755), true, "Engine binary not found \u2014 run setup first."},
      {"not executable", engine_script(), fs::perms(0644), false,
       "Failed to start the local AI engine: execve(BINARY): Permission denied (os error 13)"},
      {"missing interpreter", "#!/nonexistent/interpreter\n", fs::perms(0755), false,
       "Failed to start the local AI engine: execve(BINARY): No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(engine_folder());
    auto binary = engine::binary_path(data_.path());
    ASSERT_TRUE(binary);
    if (c.folder) fs::create_directories(*binary);
    if (c.script) install(*c.script, c.mode);
    stages_.clear();
    auto r = start(loopback_url(free_port()));
    ASSERT_FALSE(r);
    std::string expected = c.error;
    if (auto at = expected.find("BINARY"); at != std::string::npos) expected.replace(at, 6, binary->string());
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(slot_pid(), std::nullopt);
    EXPECT_TRUE(stages_.empty());
  }
}

TEST_F(EngineStart, IsStartedOnlyOnTheLoopbackAddress) {
  install(engine_script());
  const std::string port = std::to_string(free_port());
  const std::pair<std::string, std::string> refused[] = {
      {"http://0.0.0.0:" + port, "0.0.0.0"},  // every interface of the machine
      {"http://[::]:" + port, "[::]"},
      {"http://192.0.2.10:" + port, "192.0.2.10"},
  };
  for (const auto& [url, host] : refused) {
    SCOPED_TRACE(url);
    auto r = start(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The local AI engine is only started on this computer's loopback address, and the engine "
                         "URL names " + host + ". Start the engine there yourself, or set the engine URL to "
                         "http://127.0.0.1:11434.");
    EXPECT_FALSE(fs::exists(engine_folder() / "launch.txt"));
    EXPECT_EQ(slot_pid(), std::nullopt);
    EXPECT_TRUE(stages_.empty());
  }

  // A loopback name is as good as the address.
  auto r = start("http://localhost:" + port);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(engine_folder() / "launch.txt"), "serve\nlocalhost:" + port + "\n");
}

TEST_F(EngineStart, PoisonedSlotLeavesTheNewProcessUntracked) {
  install(engine_script());
  try {
    auto slot = process_.slot.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = start(loopback_url(free_port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::kPoisonedLock);
  EXPECT_TRUE(stages_.empty());

  // Untracked: stop cannot reach it, so the test ends it itself.
  const auto pid = wait_for_recorded_pid();
  ASSERT_TRUE(pid);
  engine::stop(process_);
  EXPECT_TRUE(process_exists(*pid));
  ::kill(*pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
}

TEST_F(EngineStart, ANewStartDropsTheEarlierHandleWithoutKillingIt) {
  base::ChildSpec sleeper;
  sleeper.argv = {"/bin/sleep", "60"};
  auto started = base::Child::start(sleeper);
  ASSERT_TRUE(started) << started.error();
  const pid_t earlier = started->release();
  {
    auto slot = process_.slot.lock();
    ASSERT_TRUE(slot);
    **slot = engine::Child{earlier};
  }
  install(engine_script());
  auto r = start(loopback_url(free_port()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slot_pid(), recorded_pid(engine_folder()));

  engine::stop(process_);
  int status = 0;
  EXPECT_EQ(::waitpid(earlier, &status, WNOHANG), 0);  // still running
  ::kill(earlier, SIGKILL);
  EXPECT_EQ(::waitpid(earlier, &status, 0), earlier);
}

// The one slow case: the whole readiness window (50 probes, 200 ms apart).
TEST_F(EngineStart, AnEngineThatNeverAnswersEndsAfterTheReadinessWindow) {
  install(quitting_script());
  const auto started = std::chrono::steady_clock::now();
  auto r = start(loopback_url(free_port()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The local AI engine did not become ready in time.");
  EXPECT_GE(elapsed, engine::kReadinessProbes * engine::kReadinessPause);
  EXPECT_EQ(stages_, std::vector<std::string>{"starting"});
  // It stays tracked, and stop reaps it.
  const auto pid = recorded_pid(engine_folder());
  ASSERT_TRUE(pid);
  EXPECT_EQ(slot_pid(), pid);
  engine::stop(process_);
  EXPECT_FALSE(process_exists(*pid));
}

}  // namespace
