// libcurl opened on first use, not linked: with it come some thirty shared libraries (two TLS
// stacks, Kerberos, LDAP, SSH, IDN), which every start of the program would load, relocate and
// initialise, and keep resident, although a program that never makes a request or reads a URL
// needs none of them.
//
// Internal to the component: the transfers (http/) and the URLs (url.cpp) call libcurl through
// the functions below, each one forwarding to the function found in the library once.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace vok_net::curl {

// What a caller reports when the library is not there.
inline constexpr std::string_view kMissing = "libcurl.so.4 could not be loaded";

// The functions of libcurl the component calls.
struct Library {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The library, opened at the first call (and never closed); null where libcurl.so.4 cannot be
// opened or lacks one of the functions. Every path into libcurl asks this first.
const Library* library();

// The library, for the calls made after library() answered it.
const Library& loaded();

// The forwarding functions, named as libcurl's without the "curl_" prefix.
inline CURL* easy_init() {
  return loaded().easy_init();
}
template <class Value>
CURLcode easy_setopt(CURL* easy, CURLoption option, Value value) {
  return loaded().easy_setopt(easy, option, value);
}
template <class Out>
CURLcode easy_getinfo(CURL* easy, CURLINFO info, Out* out) {
  return loaded().easy_getinfo(easy, info, out);
}
inline CURLcode easy_pause(CURL* easy, int bits) {
  return loaded().easy_pause(easy, bits);
}
inline void easy_cleanup(CURL* easy) {
  loaded().easy_cleanup(easy);
}
inline const char* easy_strerror(CURLcode code) {
  return loaded().easy_strerror(code);
}
inline CURLM* multi_init() {
  return loaded().multi_init();
}
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) {
  return loaded().multi_add_handle(multi, easy);
}
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) {
  return loaded().multi_remove_handle(multi, easy);
}
inline CURLMcode multi_perform(CURLM* multi, int* running) {
  return loaded().multi_perform(multi, running);
}
inline CURLMsg* multi_info_read(CURLM* multi, int* queued) {
  return loaded().multi_info_read(multi, queued);
}
inline CURLMcode multi_timeout(CURLM* multi, long* ms) {
  return loaded().multi_timeout(multi, ms);
}
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* fds, unsigned count, int ms, int* ready) {
  return loaded().multi_poll(multi, fds, count, ms, ready);
}
inline CURLMcode multi_wakeup(CURLM* multi) {
  return loaded().multi_wakeup(multi);
}
inline CURLMcode multi_cleanup(CURLM* multi) {
  return loaded().multi_cleanup(multi);
}
inline curl_slist* slist_append(curl_slist* list, const char* text) {
  return loaded().slist_append(list, text);
}
inline void slist_free_all(curl_slist* list) {
  loaded().slist_free_all(list);
}
inline CURLU* url() {
  return loaded().url();
}
inline CURLUcode url_set(CURLU* url, CURLUPart part, const char* text, unsigned flags) {
  return loaded().url_set(url, part, text, flags);
}
inline CURLUcode url_get(CURLU* url, CURLUPart part, char** out, unsigned flags) {
  return loaded().url_get(url, part, out, flags);
}
inline void url_cleanup(CURLU* url) {
  loaded().url_cleanup(url);
}
inline const char* url_strerror(CURLUcode code) {
  return loaded().url_strerror(code);
}
inline void free(void* p) {
  loaded().free(p);
}

}  // namespace vok_net::curl
