// Freedesktop services: the file manager over D-Bus (org.freedesktop.
// FileManager1), falling back to xdg-open on the folder.
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "base/process.hpp"
#include "shell/platform.hpp"

namespace shell {
namespace {

// What a desktop helper needs of our environment to reach the session: the
// display, the session bus, the desktop's folders and preferences.
std::vector<std::string> desktop_environment() {
  static constexpr const char* kPassed[] = {
      "PATH", "HOME", "LANG", "LC_ALL", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
      "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
      "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DESKTOP_SESSION", "BROWSER", "KDE_FULL_SESSION"};
  std::vector<std::string> env;
  for (const char* name : kPassed) {
    if (auto entry = base::env_entry(name)) env.push_back(std::move(*entry));
  }
  return env;
}

// Runs a program found in PATH with the given arguments (no shell) and waits
// for it. It gets none of our descriptors: the door's client sockets stay ours.
base::Status run_program(std::vector<std::string> argv, const std::string& what) {
  base::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.search_path = true;
  spec.env = desktop_environment();
  spec.err = base::Output::inherit;
  auto child = base::Child::start(spec);
  if (!child) return base::fail("Could not " + what + ": " + spec.argv[0] + " is not available.");
  auto status = child->wait();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return base::fail("Could not " + what + ".");
  return {};
}

std::string file_uri(const std::filesystem::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Status open_in_browser(const std::string& url) {
  if (!is_web_url(url)) return base::fail("Only web addresses can be opened.");
  return run_program({"xdg-open", url}, "open the address");
}

base::Status reveal_in_file_manager(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec || !std::filesystem::exists(absolute, ec)) return base::fail("That file no longer exists.");
  auto shown = run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                            "['" + file_uri(absolute) + "']", ""},
                           "show the file");
  if (shown) return {};
  return run_program({"xdg-open", file_uri(absolute.parent_path())}, "show the file's folder");
}

PageServices browser_door_services() {
  PageServices s;
  s.open_url = open_in_browser;
  s.reveal_item = reveal_in_file_manager;
  return s;
}

}  // namespace shell
