// The window module's entry: the program hands over its page files, since
// each program compiles in its own.
#include <cstddef>

#include "rag/child_process.hpp"
#include "rag/pdf_reader.hpp"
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
  rag::set_pdf_extractor_program(rag::running_executable());
  return shell::run_window(argc, argv);
}
