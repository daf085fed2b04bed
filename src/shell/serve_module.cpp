// The browser door's module entry; everything else the door uses is in the
// core library the program has already loaded.
#include "shell/door_module.hpp"
#include "shell/serve_door.hpp"

extern "C" __attribute__((visibility("default"))) int brevanto_run_serve(int argc, char** argv,
                                                                        const shell::EmbeddedFile* files,
                                                                        std::size_t count) {
  shell::use_page_files(files, count);
  return shell::run_serve(argc, argv);
}
