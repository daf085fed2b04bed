// The window module's entry. The program hands over its page files, since
// each program compiles in its own; everything else the window uses is in
// the core library the program has already loaded.
#include <cstddef>

#include "shell/assets.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {
std::span<const EmbeddedFile> g_files;  // set once, before the window starts
}  // namespace

std::span<const EmbeddedFile> page_files() { return g_files; }

}  // namespace shell

extern "C" __attribute__((visibility("default"))) int brevanto_run_window(int argc, char** argv,
                                                                         const shell::EmbeddedFile* files,
                                                                         std::size_t count) {
  shell::g_files = {files, count};
  return shell::run_window(argc, argv);
}
