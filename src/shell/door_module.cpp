#include "shell/door_module.hpp"

namespace shell {
namespace {
std::span<const EmbeddedFile> g_files;  // set once, before the door starts
}  // namespace

std::span<const EmbeddedFile> page_files() { return g_files; }

void use_page_files(const EmbeddedFile* files, std::size_t count) { g_files = {files, count}; }

}  // namespace shell
