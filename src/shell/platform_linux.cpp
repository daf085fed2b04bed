// Freedesktop services: the file manager over D-Bus (org.freedesktop.
// FileManager1), falling back to xdg-open on the folder.
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "shell/platform.hpp"

extern char** environ;

namespace shell {
namespace {

// Runs a program with the given arguments (no shell) and waits for it.
base::Status run_program(std::vector<std::string> argv, const std::string& what) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return base::fail("Could not " + what + ": " + argv[0] + " is not available.");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("Could not " + what + ".");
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
