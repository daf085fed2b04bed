// The window module's entry: the program hands over its page files, since
// each program compiles in its own.
#include <cstddef>

#include "base/process.hpp"
#include "rag/reader.hpp"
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
  // The module has its own copy of the document code: it starts this same
  // program as its PDF reader too.
  rag::set_reader_program(base::running_executable());
  return shell::run_window(argc, argv);
}
