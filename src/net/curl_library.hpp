#pragma once
// libcurl, loaded on the first request rather than at program start: most
// starts of the program (listing a matter, say) never talk to the network,
// and loading libcurl with its thirty-odd dependencies costs every start
// several milliseconds.
#include <curl/curl.h>

namespace net {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
};

// The library, loaded and globally initialised once, on the first call from
// any thread; nullptr when it cannot be loaded.
const CurlLibrary* curl_library();

}  // namespace net
