// The window module's entry; everything else the window uses is in the core
// library the program has already loaded.
#include "shell/door_module.hpp"
#include "shell/window.hpp"

extern "C" __attribute__((visibility("default"))) int brevanto_run_window(int argc, char** argv,
                                                                         const shell::EmbeddedFile* files,
                                                                         std::size_t count) {
  shell::use_page_files(files, count);
  return shell::run_window(argc, argv);
}
