/*
 * Serves the page's compiled-in files. find_page_file maps a request path to an exact entry of
 * page_files(). mime_type picks a content type from the path's suffix. body_of turns an entry's
 * byte range into text.
 */
#include "shell/assets.hpp"

namespace shell {

// Generated from src/shell/bridge/ by cmake/embed_assets.cmake.
std::span<const EmbeddedFile> bridge_files();

std::string_view bridge_script() { return body_of(bridge_files().front()); }

const EmbeddedFile* find_page_file(std::string_view path) {
  // An empty path or "/" is looked up as "/index.html", so a request for the root finds the start
  // page.
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& file : page_files()) {
    if (path == file.path) return &file;
  }
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  struct Kind {
    std::string_view extension, mime;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},                {".woff", "font/woff"},
      {".ttf", "font/ttf"},                    {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& k : kinds) {
    // The first suffix that matches wins; a path with no listed suffix falls through to a generic
    // binary type.
    if (path.ends_with(k.extension)) return k.mime;
  }
  return "application/octet-stream";
}

std::string_view body_of(const EmbeddedFile& file) {
  return {reinterpret_cast<const char*>(file.begin), static_cast<std::size_t>(file.end - file.begin)};
}

}  // namespace shell
