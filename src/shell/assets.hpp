#pragma once
// The page's files, compiled into the program: nothing is read from the
// network or the working folder at run time.
#include <span>
#include <string_view>

namespace shell {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/index-1a2b.js", ...
  const unsigned char* begin;
  const unsigned char* end;
};

// The page's files; each program links exactly one generated table.
std::span<const EmbeddedFile> page_files();

// The bridge script that both doors give the page (src/shell/bridge/bridge.js,
// compiled in): it defines window.__BREVANTO__. Followed by a NUL byte.
std::string_view bridge_script();

struct Asset {
  std::string_view mime;
  std::string_view body;
};

// "/" means "/index.html". Null for anything not embedded (no path tricks:
// the lookup is an exact match against the table).
const EmbeddedFile* find_page_file(std::string_view path);
std::string_view mime_type(std::string_view path);
std::string_view body_of(const EmbeddedFile& file);

}  // namespace shell
