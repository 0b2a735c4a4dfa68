// libcurl multi transfers driven on the calling thread. A transfer advances only inside
// post() and the Exchange's reads, so a caller that stops reading stops the transfer; a
// cancel token's waker interrupts curl_multi_poll through curl_multi_wakeup.
#include "vok_model/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_model/http/curl_transfer.hpp"

namespace vok_model::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's receive buffer. Streamed model answers are read a buffer at a time; 16 KiB
// (libcurl's default) costs a callback and a pass of the line splitter per 16 KiB, and
// a 20 MB loopback download took twice as long as with 64 to 256 KiB, and 1 MiB gained
// nothing more (bench/model.cpp, BM_PlainCurl_Sse/<size>). A piece never waits for the
// buffer to fill: libcurl hands on whatever one read returned.
constexpr long kReceiveBufferBytes = 256 * 1024;

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (vok_core::text::equals_ignore_ascii_case(k, name)) return std::string_view(v);
  return std::nullopt;
}

struct Client::State {
  ClientOptions options;
  MultiPool multis;
};

struct Exchange::Transfer : CurlTransfer {
  std::string url;
  std::string body;
  std::chrono::milliseconds idle_timeout{0};
  // While read_each() runs: the consumer, whether it asked to stop, and an exception it
  // threw (kept to be rethrown outside libcurl, which must not be unwound through).
  const std::function<bool(std::string_view)>* consumer = nullptr;
  bool stopped = false;
  std::exception_ptr thrown;

  // Outside read_each(), body bytes wait here for next_chunk(), one piece at a time; the
  // piece after it is left paused in libcurl (`paused`), so the transfer advances only as
  // the body is read and never gathers more than a piece (without the pause, one pass of
  // libcurl over a fast connection reads up to a hundred pieces).
  std::string pending;
  bool paused = false;
  bool connected = false;
  SteadyClock::time_point last_activity{};

  // The easy handle goes before the body it points at.
  ~Transfer() { end_easy(); }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t length = size * n;
    t->last_activity = SteadyClock::now();
    if (!t->head_done) t->mark_head();
    if (!t->consumer) {
      if (!t->pending.empty()) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the piece and hands it on again
      }
      t->pending.append(data, length);
      return length;
    }
    try {
      if ((*t->consumer)(std::string_view(data, length))) return length;
    } catch (...) {
      t->thrown = std::current_exception();
    }
    t->stopped = true;
    return 0;  // libcurl ends the transfer with a write error, which read_each() ignores
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = SteadyClock::now();
    t->take_header_line(std::string_view(data, size * n));
    return size * n;
  }

  static int on_connected(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->connected = true;
    t->last_activity = SteadyClock::now();
    return CURL_PREREQFUNC_OK;
  }

  // Lets a paused transfer go on; libcurl may hand the waiting piece on within this call.
  void resume() {
    if (!paused) return;
    paused = false;
    (void)curl_easy_pause(easy, CURLPAUSE_CONT);  // a failure shows as the transfer's result
  }

  TransportError error_from(CURLcode code) const {
    TransportError e;
    e.url = url;
    switch (code) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        e.stage = TransportError::Stage::build;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        e.stage = TransportError::Stage::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        e.timeout = true;
        e.stage = !connected  ? TransportError::Stage::connect
                  : head_done ? TransportError::Stage::body
                              : TransportError::Stage::exchange;
        break;
      default:
        e.stage = head_done ? TransportError::Stage::body : TransportError::Stage::exchange;
        break;
    }
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    e.connection_refused = code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED;
    const char* what = e.stage == TransportError::Stage::body ? "error reading response body"
                                                              : "error sending request";
    const std::string_view detail =
        errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(code));
    e.message = fmt::format("{} for url ({}): {}", what, url, trim_header_blanks(detail));
    return e;
  }

  TransportError idle_error() const {
    TransportError e;
    e.url = url;
    e.timeout = true;
    e.stage = head_done ? TransportError::Stage::body : TransportError::Stage::exchange;
    e.message = fmt::format("{} for url ({}): operation timed out: nothing received for {} ms",
                            head_done ? "error reading response body" : "error sending request",
                            url, idle_timeout.count());
    return e;
  }

  // Drives the transfer until `ready()` holds or the transfer ends; once connected, no
  // wait outlasts the idle time-out.
  template <class Ready>
  vok_core::Expected<void, TransportError> pump(Ready ready) {
    const auto end = CurlTransfer::pump(ready, [this](long& wait_ms) {
      if (!connected) return true;
      const auto deadline = last_activity + idle_timeout;
      const auto now = SteadyClock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
      return true;
    });
    switch (end) {
      case PumpEnd::done:
        return {};
      case PumpEnd::cancelled:
        return std::unexpected(TransportError::cancelled(url));
      case PumpEnd::gave_up:
        break;
    }
    return std::unexpected(idle_error());
  }
};

Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  curl_global_init_once();
  state_->options = std::move(options);
}

const ClientOptions& Client::options() const {
  return state_->options;
}

vok_core::Expected<Exchange, TransportError> Client::post(
    Request request, const vok_os::sync::CancelToken& cancel) const {
  auto t = std::make_unique<Exchange::Transfer>();
  t->pool = std::shared_ptr<MultiPool>(state_, &state_->multis);
  t->url = std::move(request.url);
  t->body = std::move(request.body);
  t->cancel = cancel;
  t->idle_timeout = state_->options.idle_timeout;
  if (cancel.cancelled()) return std::unexpected(TransportError::cancelled(t->url));

  t->easy = curl_easy_init();
  t->multi = state_->multis.take();
  if (!t->easy || !t->multi) {
    return std::unexpected(TransportError{TransportError::Stage::build, false, false, t->url,
                                          "the HTTP client could not be set up"});
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::Transfer::on_connected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, curl_limit_ms(state_->options.connect_timeout));
  if (request.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, curl_limit_ms(*request.timeout));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!state_->options.ca_file.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, state_->options.ca_file.c_str());

  // "Expect:" turns off 100-continue waits for large bodies; curl adds no other header
  // we did not ask for except Host, Accept and Content-Length.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  for (const auto& h : request.headers) t->add_request_header(h.name, h.value);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return std::unexpected(TransportError{TransportError::Stage::build, false, false, t->url,
                                          "the HTTP client could not start the request"});
  }
  t->watch_cancel();

  Exchange::Transfer* raw = t.get();
  if (auto s = raw->pump([raw] { return raw->head_done; }); !s) return std::unexpected(s.error());
  if (raw->finished && raw->result != CURLE_OK && !raw->head_done)
    return std::unexpected(raw->error_from(raw->result));
  if (!raw->head_done) return std::unexpected(raw->error_from(raw->result));
  return Exchange(std::move(t));
}

Exchange::Exchange(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Exchange::Exchange(Exchange&&) noexcept = default;
Exchange& Exchange::operator=(Exchange&&) noexcept = default;
Exchange::~Exchange() = default;

std::uint16_t Exchange::status() const {
  return t_->status;
}
const Headers& Exchange::headers() const {
  return t_->headers;
}
const std::string& Exchange::url() const {
  return t_->url;
}

vok_core::Expected<std::optional<std::string>, TransportError> Exchange::next_chunk() {
  Transfer* t = t_.get();
  if (t->pending.empty() && !t->finished) {
    t->resume();
    if (auto s = t->pump([t] { return !t->pending.empty(); }); !s)
      return std::unexpected(s.error());
  }
  if (!t->pending.empty()) {
    std::string out;
    out.swap(t->pending);
    return out;
  }
  if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
  return std::optional<std::string>{};
}

vok_core::Expected<void, TransportError> Exchange::read_each(
    const std::function<bool(std::string_view)>& consume) {
  Transfer* t = t_.get();
  if (!t->pending.empty()) {
    // Bytes that came with the response head.
    const std::string first = std::move(t->pending);
    t->pending.clear();
    if (!consume(first)) return {};
  }
  if (!t->finished) {
    t->consumer = &consume;
    t->resume();
    auto pumped = t->pump([t] { return t->stopped; });
    t->consumer = nullptr;
    if (t->thrown) std::rethrow_exception(t->thrown);
    VOK_TRY(pumped);
    if (t->stopped) return {};
  }
  if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
  return {};
}

vok_core::Expected<std::string, TransportError> Exchange::read_all() {
  std::string all;
  VOK_TRY(read_each([&](std::string_view piece) {
    all.append(piece);
    return true;
  }));
  return all;
}

}  // namespace vok_model::http
