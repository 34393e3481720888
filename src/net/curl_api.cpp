/*
 * Opens libcurl at run time and fills a table of function pointers from it. Curl() keeps one
 * process-wide result, built by LoadCurl and then global_init; LoadCurl either binds the whole
 * table or fails, so callers need no null checks on its entries.
 */
#include "net/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace pellora::net::internal {
namespace {

// The soname of libcurl 7.x and 8.x (libcurl4-openssl-dev's runtime).
constexpr const char* kCurlSoname = "libcurl.so.4";

// Binds `slot` to the library's `name`; false when the library has none.
template <typename Fn>
bool BindCurlSymbol(void* library, const char* name, Fn*& slot) {
  // The cast accepts whatever type the slot has, so a name paired with the wrong slot still
  // compiles.
  void* symbol = ::dlsym(library, name);
  slot = reinterpret_cast<Fn*>(symbol);
  return symbol != nullptr;
}

}  // namespace

base::Result<const CurlApi*> Curl() {
  // Concurrent first callers wait here for one initialiser; a failure is stored too, so installing
  // libcurl later needs a process restart.
  static base::Result<CurlApi> loaded = [] () -> base::Result<CurlApi> {
    auto api = LoadCurl(kCurlSoname);
    if (!api) return api;
    if (CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return base::Fail("initialising curl: " + std::string(api->easy_strerror(code)),
                        base::ErrorKind::kUnavailable);
    }
    return api;
  }();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

base::Result<CurlApi> LoadCurl(const char* soname) {
  // RTLD_NOW makes unresolved function references fail here instead of at some later call.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return base::Fail("libcurl is not installed: " + std::string(why != nullptr ? why : soname),
                      base::ErrorKind::kUnavailable);
  }
  CurlApi api{};
  const char* missing = nullptr;
  auto bind = [&](const char* name, auto*& slot) {
    // Binding goes on after a miss, but only the first is kept: lacking both curl_multi_poll and
    // curl_multi_wakeup, the error names curl_multi_poll.
    if (!BindCurlSymbol(library, name, slot) && missing == nullptr) missing = name;
  };
  bind("curl_global_init", api.global_init);
  bind("curl_easy_strerror", api.easy_strerror);
  bind("curl_easy_init", api.easy_init);
  bind("curl_easy_cleanup", api.easy_cleanup);
  bind("curl_easy_setopt", api.easy_setopt);
  bind("curl_easy_getinfo", api.easy_getinfo);
  bind("curl_slist_append", api.slist_append);
  bind("curl_slist_free_all", api.slist_free_all);
  bind("curl_url", api.url);
  bind("curl_url_cleanup", api.url_cleanup);
  bind("curl_url_set", api.url_set);
  bind("curl_url_get", api.url_get);
  bind("curl_free", api.free);
  bind("curl_multi_init", api.multi_init);
  bind("curl_multi_cleanup", api.multi_cleanup);
  bind("curl_multi_add_handle", api.multi_add_handle);
  bind("curl_multi_remove_handle", api.multi_remove_handle);
  bind("curl_multi_perform", api.multi_perform);
  bind("curl_multi_poll", api.multi_poll);
  bind("curl_multi_wakeup", api.multi_wakeup);
  bind("curl_multi_info_read", api.multi_info_read);
  if (missing != nullptr) {
    ::dlclose(library);
    return base::Fail("libcurl is too old: it has no " + std::string(missing), base::ErrorKind::kUnavailable);
  }
  // The handle is dropped without dlclose, because unloading would leave these pointers dangling.
  return api;
}

}  // namespace pellora::net::internal
