// The real window under Xvfb: the page comes from the compiled-in files, the
// bridge answers sync and task commands, and closing the window ends the
// program.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/json.hpp"
#include "support/background_process.hpp"
#include "support/stand_in_process.hpp"
#include "support/support.hpp"

// Asks the window to close as a window manager's close button does (x11_close.cpp).
bool close_window(const std::string& display, const char* title);

namespace {
using base::Json;
using namespace std::chrono_literals;
using namespace testing_support;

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

TEST(Window, PageTalksToTheCoreAndClosingEndsTheProgram) {
  ASSERT_TRUE(secret_service_available()) << kNeedSecretService;
  Xvfb x;
  TempDir home;
  StandInEngine engine;
  BackgroundProcess app({WINDOW_TEST_APP}, {{"DISPLAY", x.display()},
                                            {"XDG_DATA_HOME", home.path().string()},
                                            {"OLLAMA_URL", engine.url()},
                                            {"GDK_BACKEND", "x11"},
                                            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
                        /*read_first_line=*/false);

  std::optional<Json> report;
  for (int i = 0; i < 300 && !report; ++i) {
    std::this_thread::sleep_for(100ms);
    report = bridge_report(home.path().string());
  }
  ASSERT_TRUE(report) << "the page never reported";
  EXPECT_EQ((*report)["bridge"], true);
  EXPECT_EQ((*report)["matters"],
            Json::parse(R"(["Estate of R. Doyle", "Acme \u2014 Series A", "Johnson v. Meridian"])"));
  EXPECT_EQ((*report)["hostileRoundTrip"], true);
  EXPECT_EQ((*report)["pwned"], false);
  EXPECT_EQ((*report)["error"], "missing required argument \"matterId\" for command \"delete_matter\"");
  EXPECT_EQ((*report)["task"], true);
  EXPECT_FALSE(report->contains("failure")) << report->dump();

  auto shot = run_process({"/usr/bin/import", "-display", x.display(), "-window", "root", (home / "shot.png").string()});
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  auto spread = run_process({"/usr/bin/identify", "-format", "%[fx:standard_deviation]", (home / "shot.png").string()});
  EXPECT_GT(std::stod(spread.out), 0.01) << "the screenshot is blank";

  ASSERT_TRUE(close_window(x.display(), "Brevanto"));
  EXPECT_EQ(app.wait_for(10s), 0);
}

}  // namespace
