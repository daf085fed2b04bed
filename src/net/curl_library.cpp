/*
 * Loads libcurl at run time with dlopen, binds every entry point the program uses into one static
 * CurlLibrary table, and runs the library's global initialisation. curl_library keeps the outcome
 * of the single call to load in a function-local static, so every later call returns the same
 * pointer, or the same nullptr, without trying again.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

#include "base/shared_library.hpp"

namespace net {
namespace {

using base::bind_symbol;

#ifdef __APPLE__
constexpr const char* kLibraryName = "libcurl.4.dylib";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

const CurlLibrary* load() {
  // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than in the
  // middle of a request. RTLD_LOCAL keeps libcurl's symbols out of the global namespace.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  // This is static so the returned pointer stays valid after load returns. load runs only once, so
  // the table is filled at most once.
  static CurlLibrary lib{};
  CURLcode (*global_init)(long) = nullptr;
  // The && chain stops at the first symbol that is missing. global_init goes into a local because
  // nothing calls it after this function.
  const bool all = bind_symbol(handle, "curl_global_init", global_init) &&
                   bind_symbol(handle, "curl_easy_init", lib.easy_init) &&
                   bind_symbol(handle, "curl_easy_setopt", lib.easy_setopt) &&
                   bind_symbol(handle, "curl_easy_perform", lib.easy_perform) &&
                   bind_symbol(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                   bind_symbol(handle, "curl_easy_reset", lib.easy_reset) &&
                   bind_symbol(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                   bind_symbol(handle, "curl_slist_append", lib.slist_append) &&
                   bind_symbol(handle, "curl_slist_free_all", lib.slist_free_all) &&
                   bind_symbol(handle, "curl_url", lib.url) &&
                   bind_symbol(handle, "curl_url_set", lib.url_set) &&
                   bind_symbol(handle, "curl_url_get", lib.url_get) &&
                   bind_symbol(handle, "curl_url_cleanup", lib.url_cleanup) &&
                   bind_symbol(handle, "curl_free", lib.free);
  // The library stays loaded for the life of the process.
  if (!all || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &lib;
}

}  // namespace

const CurlLibrary* curl_library() {
  // A failed load caches nullptr as well, so the library is never loaded again later in the
  // process.
  static const CurlLibrary* const lib = load();  // initialised once, thread-safe
  return lib;
}

}  // namespace net
