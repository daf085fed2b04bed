#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace net {
namespace {

#ifdef __APPLE__
constexpr const char* kLibraryName = "libcurl.4.dylib";
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

template <class F>
bool bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

const CurlLibrary* load() {
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static CurlLibrary lib{};
  CURLcode (*global_init)(long) = nullptr;
  const bool all = bind(handle, "curl_global_init", global_init) && bind(handle, "curl_easy_init", lib.easy_init) &&
                   bind(handle, "curl_easy_setopt", lib.easy_setopt) &&
                   bind(handle, "curl_easy_perform", lib.easy_perform) &&
                   bind(handle, "curl_easy_getinfo", lib.easy_getinfo) &&
                   bind(handle, "curl_easy_reset", lib.easy_reset) &&
                   bind(handle, "curl_easy_cleanup", lib.easy_cleanup) &&
                   bind(handle, "curl_slist_append", lib.slist_append) &&
                   bind(handle, "curl_slist_free_all", lib.slist_free_all) && bind(handle, "curl_url", lib.url) &&
                   bind(handle, "curl_url_set", lib.url_set) && bind(handle, "curl_url_get", lib.url_get) &&
                   bind(handle, "curl_url_cleanup", lib.url_cleanup) && bind(handle, "curl_free", lib.free);
  // The library stays loaded for the life of the process.
  if (!all || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &lib;
}

}  // namespace

const CurlLibrary* curl_library() {
  static const CurlLibrary* const lib = load();  // initialised once, thread-safe
  return lib;
}

}  // namespace net
