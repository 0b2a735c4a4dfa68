// libcurl opened on first use (curl_library.hpp).
#include "curl_library.hpp"

#include "vok_os/shared_library.hpp"

namespace vok_net::curl {

const Library* library() {
  // The initialiser of a function-local static runs once, and threads arriving meanwhile wait for
  // it. A null result is kept as well, so a failed load isn't tried again during the life of the
  // process.
  static const Library* const opened = []() -> const Library* {
    void* handle = vok_os::shared_library::open("libcurl.so.4");
    if (!handle) return nullptr;
    using vok_os::shared_library::find;
    // Static, because the pointer returned below must outlive this lambda.
    static Library l;
    // The chain stops at the first name that isn't found, leaving the later pointers null. That is
    // why the table is handed out only when every lookup succeeded.
    const bool found =
        find(handle, "curl_global_init", l.global_init) &&
        find(handle, "curl_easy_init", l.easy_init) &&
        find(handle, "curl_easy_setopt", l.easy_setopt) &&
        find(handle, "curl_easy_getinfo", l.easy_getinfo) &&
        find(handle, "curl_easy_pause", l.easy_pause) &&
        find(handle, "curl_easy_cleanup", l.easy_cleanup) &&
        find(handle, "curl_easy_strerror", l.easy_strerror) &&
        find(handle, "curl_multi_init", l.multi_init) &&
        find(handle, "curl_multi_add_handle", l.multi_add_handle) &&
        find(handle, "curl_multi_remove_handle", l.multi_remove_handle) &&
        find(handle, "curl_multi_perform", l.multi_perform) &&
        find(handle, "curl_multi_info_read", l.multi_info_read) &&
        find(handle, "curl_multi_timeout", l.multi_timeout) &&
        find(handle, "curl_multi_poll", l.multi_poll) &&
        find(handle, "curl_multi_wakeup", l.multi_wakeup) &&
        find(handle, "curl_multi_cleanup", l.multi_cleanup) &&
        find(handle, "curl_slist_append", l.slist_append) &&
        find(handle, "curl_slist_free_all", l.slist_free_all) && find(handle, "curl_url", l.url) &&
        find(handle, "curl_url_set", l.url_set) && find(handle, "curl_url_get", l.url_get) &&
        find(handle, "curl_url_cleanup", l.url_cleanup) &&
        find(handle, "curl_url_strerror", l.url_strerror) && find(handle, "curl_free", l.free);
    return found ? &l : nullptr;
  }();
  return opened;
}

const Library& loaded() {
  // There is no null check: calling this, or a forwarding function built on it, requires that
  // library() has returned non-null.
  return *library();
}

}  // namespace vok_net::curl
