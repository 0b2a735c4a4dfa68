// The libcurl core of the HTTP client: a pool of idle multi handles, and one transfer's
// handles, response head and drive loop. The client (client.cpp) adds the request set-up,
// the address check, redirects, body handling and error texts around it.
//
// Internal to the client: everything here speaks libcurl's own types, which no public
// header of the system names.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "curl_library.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net::http {

// curl_global_init, once per process (after curl::library() answered the library).
void curl_global_init_once();

// A limit for libcurl's millisecond options: libcurl reads 0 as "no limit", a zero limit
// of ours means "at once".
long curl_limit_ms(std::chrono::milliseconds d);

// Blanks and tabs before, blanks, tabs and the line end after.
std::string_view trim_header_blanks(std::string_view s);

// Multi handles between transfers, with their connection caches. Safe to share between
// threads.
class MultiPool {
 public:
  MultiPool() = default;
  MultiPool(const MultiPool&) = delete;
  MultiPool& operator=(const MultiPool&) = delete;
  ~MultiPool();

  // An idle handle, or a new one (null when libcurl cannot be loaded or cannot make one).
  CURLM* take();
  void give_back(CURLM* multi);

 private:
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

// One transfer's handles and response head. The owner sets up `easy`, adds it to `multi`
// and calls watch_cancel(); the destructor removes and frees the easy handle and hands the
// multi handle back to its pool.
struct CurlTransfer {
  std::shared_ptr<MultiPool> pool;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* pinned_list = nullptr;
  vok_os::sync::CancelToken cancel;
  vok_os::sync::Waker waker;
  char errbuf[CURL_ERROR_SIZE] = {};
  Headers headers;
  std::uint16_t status = 0;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  CurlTransfer() = default;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer();

  // Lets the cancel token interrupt a wait of pump() on `multi`.
  void watch_cancel();
  // Removes and frees the easy handle and its request header list.
  void end_easy();
  // Adds "name: value" (or "name;" for an empty value) to the request header list.
  void add_request_header(std::string_view name, std::string_view value);
  // Takes one line of the response head: a status line starts a new head (after an
  // interim 1xx answer), the blank line ends a final one, "name: value" is kept with the
  // name in lower case and both parts trimmed.
  void take_header_line(std::string_view line);
  // Records the response code: the head is complete.
  void mark_head();

  enum class PumpEnd {
    done,       // `ready()` holds or the transfer ended
    cancelled,  // the cancel token fired first
    gave_up,    // `limit` said to stop waiting
  };

  // Drives the transfer until `ready()` holds or the transfer ends. Before each wait,
  // `limit(wait_ms)` may shorten the wait (in milliseconds) or return false to give up.
  template <class Ready, class Limit>
  PumpEnd pump(Ready ready, Limit limit) {
    while (!ready() && !finished) {
      if (cancel.cancelled()) break;
      int running = 0;
      curl::multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl::multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (ready() || finished) break;

      long wait_ms = 1000;
      long curl_ms = -1;
      curl::multi_timeout(multi, &curl_ms);
      if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
      if (!limit(wait_ms)) return PumpEnd::gave_up;
      if (wait_ms > 0) curl::multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    if (cancel.cancelled() && !ready()) return PumpEnd::cancelled;
    if (finished && !head_done && result == CURLE_OK) mark_head();
    return PumpEnd::done;
  }

  template <class Ready>
  PumpEnd pump(Ready ready) {
    return pump(ready, [](long&) { return true; });
  }
};

}  // namespace vok_net::http
