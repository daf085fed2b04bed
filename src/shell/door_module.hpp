#pragma once
// What the door modules (the window, the browser door) share: each program
// compiles in its own page, so the program hands its table of page files
// over when it runs a module's door, and page_files() answers from it there.
#include <cstddef>

#include "shell/assets.hpp"

namespace shell {

// Called once by the module's entry, before its door starts.
void use_page_files(const EmbeddedFile* files, std::size_t count);

}  // namespace shell
