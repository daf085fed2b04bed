#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string_view>

#include "rag/child_process.hpp"
#include "rag/pdf_reader.hpp"
#include "shell/assets.hpp"
#include "shell/invoke_door.hpp"
#include "shell/serve_door.hpp"

namespace {

using RunWindow = int (*)(int, char**, const shell::EmbeddedFile*, std::size_t);

// The window module sits beside the program once installed, in the build
// folder during development.
int open_window(int argc, char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string tried;
  for (const std::filesystem::path& candidate :
       {ec ? std::filesystem::path() : self.parent_path() / "brevanto_window.so",
        std::filesystem::path(BREVANTO_WINDOW_MODULE)}) {
    if (candidate.empty() || !std::filesystem::exists(candidate, ec)) continue;
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      tried = dlerror();
      continue;
    }
    auto run = reinterpret_cast<RunWindow>(dlsym(module, "brevanto_run_window"));
    if (run == nullptr) {
      tried = dlerror();
      continue;
    }
    const auto files = shell::page_files();
    return run(argc, argv, files.data(), files.size());
  }
  std::cerr << "The window could not be loaded" << (tried.empty() ? "." : ": " + tried) << "\n"
            << "Run `brevanto serve` to use Brevanto in a browser.\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view door = argc > 1 ? argv[1] : "";
  // Hidden door: this program as the child that reads one PDF's text.
  if (door == rag::kPdfReaderDoor) rag::pdf_reader_main(argc, argv);
  rag::set_pdf_extractor_program(rag::running_executable());
  if (door.empty() || door.starts_with("--")) return open_window(argc, argv);
  if (door == "invoke") return shell::run_invoke(argc, argv);
  if (door == "serve") return shell::run_serve(argc, argv);
  std::cerr << "usage: brevanto                      open the window\n"
               "       brevanto serve [--port N]     serve the page to a browser on 127.0.0.1\n"
               "       brevanto invoke COMMAND [JSON-ARGUMENTS]\n";
  return 2;
}
