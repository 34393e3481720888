// libcurl, loaded on first use: the executable does not link it, so a process
// that makes no outbound request never maps it or the ~30 libraries it pulls
// in. curl's headers still give the types and constants; every call goes
// through the table of functions below. Thread-safe: the table is loaded and
// curl_global_init run once per process, by whichever thread asks first.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace pellora::net::internal {

// The libcurl functions this package calls, bound by dlsym.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  const char* (*easy_strerror)(CURLcode code);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* easy);
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* url);
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*free)(void* p);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* multi);
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd fds[], unsigned int nfds, int timeout_ms, int* numfds);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
};

// The installed libcurl ("libcurl.so.4"), loaded and initialised on the first
// call; later calls return the same table, or the same error. Errors (kind
// kUnavailable): "libcurl is not installed: <loader's reason>", "libcurl is
// too old: it has no curl_multi_poll", "initialising curl: <reason>".
base::Result<const CurlApi*> Curl();

// Loads the library `soname` and binds the table, without initialising it;
// for Curl and for tests of a missing library. The library stays loaded.
base::Result<CurlApi> LoadCurl(const char* soname);

}  // namespace pellora::net::internal
