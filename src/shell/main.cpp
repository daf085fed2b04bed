#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include "shell/assets.hpp"
#include "shell/invoke_door.hpp"

namespace {

using RunDoor = int (*)(int, char**, const shell::EmbeddedFile*, std::size_t);

// Runs a door that lives in a module of its own, so that the other doors
// start without loading its libraries (GTK and WebKit for the window, the
// HTTP server for the browser door). Modules sit beside the program once
// installed, in the build folder during development.
int run_module_door(const char* file_name, const char* build_path, const char* entry, int argc, char** argv,
                    std::string& error) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const std::filesystem::path& candidate :
       {ec ? std::filesystem::path() : self.parent_path() / file_name, std::filesystem::path(build_path)}) {
    if (candidate.empty() || !std::filesystem::exists(candidate, ec)) continue;
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      error = dlerror();
      continue;
    }
    auto run = reinterpret_cast<RunDoor>(dlsym(module, entry));
    if (run == nullptr) {
      error = dlerror();
      continue;
    }
    const auto files = shell::page_files();
    return run(argc, argv, files.data(), files.size());
  }
  return -1;
}

int open_window(int argc, char** argv) {
  std::string error;
  const int rc = run_module_door("brevanto_window.so", BREVANTO_WINDOW_MODULE, "brevanto_run_window", argc, argv, error);
  if (rc >= 0) return rc;
  std::cerr << "The window could not be loaded" << (error.empty() ? "." : ": " + error) << "\n"
            << "Run `brevanto serve` to use Brevanto in a browser.\n";
  return 2;
}

int serve(int argc, char** argv) {
  std::string error;
  const int rc = run_module_door("brevanto_serve.so", BREVANTO_SERVE_MODULE, "brevanto_run_serve", argc, argv, error);
  if (rc >= 0) return rc;
  std::cerr << "The browser door could not be loaded" << (error.empty() ? "." : ": " + error) << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view door = argc > 1 ? argv[1] : "";
  if (door.empty() || door.starts_with("--")) return open_window(argc, argv);
  if (door == "invoke") return shell::run_invoke(argc, argv);
  if (door == "serve") return serve(argc, argv);
  std::cerr << "usage: brevanto                      open the window\n"
               "       brevanto serve [--port N]     serve the page to a browser on 127.0.0.1\n"
               "       brevanto invoke COMMAND [JSON-ARGUMENTS]\n";
  return 2;
}
