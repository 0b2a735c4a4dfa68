// The libcurl core of the HTTP client: the multi handle pool, the response head parsing and
// the clean-up of one transfer's handles.
#include "http/curl_transfer.hpp"

#include <string>

#include "vok_core/text/ascii.hpp"

namespace vok_net::http {

void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl::loaded().global_init(CURL_GLOBAL_DEFAULT); });
}

long curl_limit_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::int64_t>(d.count(), 1, 0x7fffffff));
}

std::string_view trim_header_blanks(std::string_view s) {
  return vok_core::text::trim_ascii_end(vok_core::text::trim_ascii_start(s, " \t"), " \t\r\n");
}

MultiPool::~MultiPool() {
  for (CURLM* m : idle_) curl::multi_cleanup(m);
}

CURLM* MultiPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CURLM* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  if (!curl::library()) return nullptr;
  curl_global_init_once();
  return curl::multi_init();
}

void MultiPool::give_back(CURLM* multi) {
  {
    std::lock_guard lock(mutex_);
    // A few kept handles serve the usual concurrency; more would only hold sockets open.
    if (idle_.size() < 8) {
      idle_.push_back(multi);
      return;
    }
  }
  curl::multi_cleanup(multi);
}

CurlTransfer::~CurlTransfer() {
  waker = vok_os::sync::Waker();  // no wakeup may reach the multi handle after this
  end_easy();
  if (multi) pool->give_back(multi);
}

void CurlTransfer::watch_cancel() {
  CURLM* m = multi;
  waker = cancel.on_cancel([m] { curl::multi_wakeup(m); });
}

void CurlTransfer::end_easy() {
  if (easy) {
    if (multi) curl::multi_remove_handle(multi, easy);
    curl::easy_cleanup(easy);
    easy = nullptr;
  }
  if (header_list) curl::slist_free_all(header_list);
  header_list = nullptr;
  if (pinned_list) curl::slist_free_all(pinned_list);
  pinned_list = nullptr;
}

void CurlTransfer::add_request_header(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  header_list = curl::slist_append(header_list, line.c_str());
}

void CurlTransfer::take_header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();  // a new head (after an interim 1xx answer)
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 0) mark_head();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = vok_core::text::ascii_lower(trim_header_blanks(line.substr(0, colon)));
    headers.emplace_back(std::move(name), std::string(trim_header_blanks(line.substr(colon + 1))));
  }
}

void CurlTransfer::mark_head() {
  long code = 0;
  curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
  head_done = true;
}

}  // namespace vok_net::http
