// The real window under Xvfb: the page comes from the compiled-in files, the
// bridge answers sync and task commands without holding the window, and
// closing the window ends the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <optional>
#include <thread>

#include "base/json.hpp"
#include "support/background_process.hpp"
#include "support/loopback_client.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

// Asks the window to close as a window manager's close button does (x11_close.cpp).
bool close_window(const std::string& display, const char* title);

namespace {
using base::Json;
using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

// A private X server for the test.
class Xvfb {
 public:
  Xvfb() {
    // -displayfd writes the chosen display number to the given descriptor (stdout here).
    server_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{});
    display_ = ":" + server_->first_line();
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<BackgroundProcess> server_;
  std::string display_;
};

std::optional<Json> bridge_report(const std::string& home) {
  auto r = run_process({brevanto_binary(), "invoke", "list_matters"}, {{"XDG_DATA_HOME", home}});
  if (r.exit_code != 0) return std::nullopt;
  for (const auto& m : Json::parse(r.out)) {
    const std::string name = m["name"];
    if (name.starts_with("bridge-report:")) return Json::parse(name.substr(14));
  }
  return std::nullopt;
}

// A loopback port that was free a moment ago.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool answers(int port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(Window, PageTalksToTheCoreAndClosingEndsTheProgram) {
  ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
  Xvfb x;
  TempDir home;
  // An installed engine that is not running: the page's status call starts it
  // as our child (the stand-in engine behind the engine's file name).
  const fs::path binary = home / "legal.brevanto.app" / "engine" / "bin" / "ollama";
  fs::create_directories(binary.parent_path());
  { std::ofstream(binary) << "#!/bin/sh\nexec " << STAND_IN_ENGINE_BINARY << " \"$@\"\n"; }
  fs::permissions(binary, fs::perms::owner_all);
  const int port = free_port();
  // A matter whose one document is then replaced by a pipe nobody writes to.
  const std::map<std::string, std::string> no_engine = {{"XDG_DATA_HOME", home.path().string()},
                                                        {"OLLAMA_URL", "http://127.0.0.1:9"}};
  const fs::path pipe = home / "x.txt";
  { std::ofstream(pipe) << "a page of text"; }
  auto created = run_process({brevanto_binary(), "invoke", "create_matter", R"({"name":"pipe-check"})"}, no_engine);
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const Json import = {{"matterId", Json::parse(created.out)["id"]}, {"paths", {pipe.string()}}};
  ASSERT_EQ(run_process({brevanto_binary(), "invoke", "import_documents", import.dump()}, no_engine).exit_code, 0);
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Whatever happens, the reader of the pipe sees its end before the window is stopped.
  const auto end_pipe = [&] {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  };
  BackgroundProcess app({WINDOW_TEST_APP}, {{"DISPLAY", x.display()},
                                            {"XDG_DATA_HOME", home.path().string()},
                                            {"OLLAMA_URL", "http://127.0.0.1:" + std::to_string(port)},
                                            {"GDK_BACKEND", "x11"},
                                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
                        /*read_first_line=*/false);
  // Declared after the program: runs before the program is stopped.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } release_pipe{end_pipe};

  std::optional<Json> report;
  for (int i = 0; i < 300 && !report; ++i) {
    std::this_thread::sleep_for(100ms);
    report = bridge_report(home.path().string());
  }
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_EQ((*report)["bridge"], true);
  EXPECT_EQ((*report)["engine"], "started");
  EXPECT_TRUE(answers(port));
  EXPECT_EQ((*report)["matters"],
            Json::parse(R"(["pipe-check", "Estate of R. Doyle", "Acme \u2014 Series A", "Johnson v. Meridian"])"));
  EXPECT_EQ((*report)["answeredWhileAViewWaits"], true) << "the view of a pipe held the window";
  EXPECT_EQ((*report)["hostileRoundTrip"], true);
  EXPECT_EQ((*report)["pwned"], false);
  EXPECT_EQ((*report)["error"], "missing required argument \"matterId\" for command \"delete_matter\"");
  EXPECT_EQ((*report)["task"], true);
  // Events from a task reach the page's listener, in order, ending each pull.
  EXPECT_FALSE(report->contains("pullError")) << report->dump();
  ASSERT_FALSE((*report)["events"].empty()) << report->dump();
  EXPECT_EQ((*report)["events"].back(), "success");
  EXPECT_FALSE(report->contains("failure")) << report->dump();

  auto shot = run_process({"/usr/bin/import", "-display", x.display(), "-window", "root", (home / "shot.png").string()});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  auto spread = run_process({"/usr/bin/identify", "-format", "%[fx:standard_deviation]", (home / "shot.png").string()});
  EXPECT_GT(std::stod(spread.out), 0.01) << "the screenshot is blank";

  // The view of the pipe still waits: closing ends the program anyway.
  ASSERT_TRUE(close_window(x.display(), "Brevanto"));
  EXPECT_EQ(app.wait_for(10s), 0);
  EXPECT_FALSE(answers(port)) << "the engine the window started outlived it";
}

}  // namespace
