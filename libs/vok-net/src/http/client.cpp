// libcurl multi transfers driven on the calling thread. A transfer advances only inside
// send() and the Response's reads, so a caller that stops reading stops the transfer; a
// cancel token's waker interrupts curl_multi_poll through curl_multi_wakeup.
//
// The public-only check is libcurl's open-socket callback: every socket libcurl wants for
// a connection is asked for with the address it will connect to, and a refused address
// gets no socket, so libcurl goes on with the next address of the name or fails the
// connection. Redirects are followed here, hop by hop, so that each target is judged
// before any connection to it; one multi handle (and its connection cache) serves every
// hop.
#include "vok_net/http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "http/curl_transfer.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_net/address.hpp"
#include "vok_net/url.hpp"

namespace vok_net::http {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Stage = TransportError::Stage;

// libcurl's receive buffer. Streamed model answers are read a buffer at a time; 16 KiB
// (libcurl's default) costs a callback and a pass of the line splitter per 16 KiB, and
// a 20 MB loopback download took twice as long as with 64 to 256 KiB, and 1 MiB gained
// nothing more (bench/model.cpp, BM_PlainCurl_Sse/<size>). A piece never waits for the
// buffer to fill: libcurl hands on whatever one read returned.
constexpr long kReceiveBufferBytes = 256 * 1024;

// The most addresses one request visits: the first and 7 redirect targets.
constexpr std::size_t kMaxVisited = 8;

constexpr std::string_view kSending = "error sending request";
constexpr std::string_view kReading = "error reading response body";
constexpr std::string_view kRedirecting = "error following redirect";
constexpr std::string_view kBuilding = "builder error";

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

TransportError make_error(Stage stage, std::string_view what, std::string url,
                          std::vector<std::string> causes) {
  TransportError e;
  e.stage = stage;
  e.message = fmt::format("{} for url ({})", what, url);
  e.url = std::move(url);
  e.causes = std::move(causes);
  return e;
}

TransportError timed_out(Stage stage, std::string_view what, std::string url,
                         std::vector<std::string> causes) {
  TransportError e = make_error(stage, what, std::move(url), std::move(causes));
  e.timeout = true;
  return e;
}

// Whether the client reads addresses itself before libcurl does.
bool checks_addresses(const ClientOptions& o) {
  return o.addresses == Addresses::public_only || o.redirects == Redirects::followed ||
         o.schemes == Schemes::https_only;
}

bool scheme_allowed(const ClientOptions& o, std::string_view scheme) {
  if (o.schemes == Schemes::https_only) return scheme == "https";
  return scheme == "http" || scheme == "https";
}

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

// The core holds the current hop's handles and head; the multi handle serves every hop.
struct Response::Transfer : CurlTransfer {
  std::shared_ptr<const Client::State> client;
  Request request;
  std::optional<SteadyClock::time_point> deadline;

  // The current hop.
  std::string url;
  std::string host;  // as the parsed address gives it; empty when libcurl reads the address
  bool connected = false;
  bool refused = false;  // the address check refused an address of this hop
  bool opened = false;   // a socket was opened for this hop
  SteadyClock::time_point last_activity{};

  // Where received body bytes go. While read_each() runs: the consumer, whether it asked
  // to stop, and an exception it threw (kept to be rethrown outside libcurl, which must
  // not be unwound through). While read_some() runs: the caller's string. Otherwise they
  // wait in `pending` for next_chunk(), one piece at a time; the piece after it is left
  // paused in libcurl (`paused`), so the transfer advances only as the body is read and
  // never gathers more than a piece (without the pause, one pass of libcurl over a fast
  // connection reads up to a hundred pieces).
  const std::function<bool(std::string_view)>* consumer = nullptr;
  bool stopped = false;
  std::exception_ptr thrown;
  std::string* sink = nullptr;
  std::string pending;
  bool paused = false;

  // The easy handle goes before the request body it points at.
  ~Transfer() { end_easy(); }

  const ClientOptions& options() const { return client->options; }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t length = size * n;
    t->last_activity = SteadyClock::now();
    if (!t->head_done) t->mark_head();
    if (t->consumer) {
      try {
        if ((*t->consumer)(std::string_view(data, length))) return length;
      } catch (...) {
        t->thrown = std::current_exception();
      }
      t->stopped = true;
      return 0;  // libcurl ends the transfer with a write error, which read_each() ignores
    }
    if (t->sink) {
      t->sink->append(data, length);
      return length;
    }
    if (!t->pending.empty()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the piece and hands it on again
    }
    t->pending.append(data, length);
    return length;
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

  // The public-only check: a refused address gets no socket.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const auto ip = IpAddress::from_sockaddr(&address->addr);
    if (!ip || private_ip(*ip)) {
      t->refused = true;
      return CURL_SOCKET_BAD;
    }
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) t->opened = true;
    return fd;
  }

  // Lets a paused transfer go on; libcurl may hand the waiting piece on within this call.
  void resume() {
    if (!paused) return;
    paused = false;
    (void)curl::easy_pause(easy, CURLPAUSE_CONT);  // a failure shows as the transfer's result
  }

  std::string_view stage_text() const { return head_done ? kReading : kSending; }

  TransportError error_from(CURLcode code) const {
    Stage stage;
    bool timeout = false;
    switch (code) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        stage = Stage::build;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        stage = Stage::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        timeout = true;
        stage = !connected ? Stage::connect : head_done ? Stage::body : Stage::exchange;
        break;
      default:
        stage = head_done ? Stage::body : Stage::exchange;
        break;
    }
    if (code == CURLE_COULDNT_CONNECT && refused && !opened) {
      // Every address of the host was refused: say so rather than "could not connect".
      return make_error(Stage::connect, stage_text(), url,
                        {"could not connect", refusal_message(host)});
    }
    const std::string_view detail =
        errbuf[0] ? std::string_view(errbuf) : std::string_view(curl::easy_strerror(code));
    TransportError e =
        make_error(stage, stage_text(), url, {std::string(trim_header_blanks(detail))});
    e.timeout = timeout;
    long os_errno = 0;
    curl::easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    e.connection_refused = code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED;
    return e;
  }

  TransportError idle_error() const {
    return timed_out(head_done ? Stage::body : Stage::exchange, stage_text(), url,
                     {fmt::format("operation timed out: nothing received for {} ms",
                                  options().idle_timeout->count())});
  }

  // Drives the transfer until `ready()` holds or the hop ends; once connected, no wait
  // outlasts the idle time-out.
  template <class Ready>
  vok_core::Expected<void, TransportError> pump(Ready ready) {
    const auto& idle = options().idle_timeout;
    const auto end = CurlTransfer::pump(ready, [this, &idle](long& wait_ms) {
      if (!idle || !connected) return true;
      const auto limit = last_activity + *idle;
      const auto now = SteadyClock::now();
      if (now >= limit) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      wait_ms = std::min<long>(wait_ms, static_cast<long>(left));
      return true;
    });
    switch (end) {
      case PumpEnd::done:
        return {};
      case PumpEnd::cancelled:
        return std::unexpected(
            make_error(Stage::cancelled, stage_text(), url, {"request cancelled"}));
      case PumpEnd::gave_up:
        break;
    }
    return std::unexpected(idle_error());
  }

  // Starts one hop to `target` (the address as libcurl is to read it); `first` for the
  // request's own address.
  vok_core::Expected<void, TransportError> start(std::string target, std::string target_host,
                                                 bool first) {
    end_easy();
    url = std::move(target);
    host = std::move(target_host);
    errbuf[0] = '\0';
    pending.clear();
    paused = false;
    headers.clear();
    status = 0;
    head_done = finished = connected = refused = opened = false;
    result = CURLE_OK;

    const ClientOptions& o = options();
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      // The first hop always starts: a zero limit is libcurl's shortest one.
      if (!first && left->count() <= 0)
        return std::unexpected(timed_out(Stage::exchange, kSending, url, {"operation timed out"}));
    }
    curl_global_init_once();
    easy = curl::easy_init();
    if (!easy)
      return std::unexpected(
          make_error(Stage::build, kBuilding, url, {"the HTTP client could not be set up"}));
    CURL* e = easy;
    curl::easy_setopt(e, CURLOPT_URL, url.c_str());
    if (request.method == Method::post || request.method == Method::put) {
      curl::easy_setopt(e, CURLOPT_POST, 1L);
      curl::easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      curl::easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(request.body.size()));
      if (request.method == Method::put) curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (request.method == Method::del) {
      curl::easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl::easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      curl::easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    curl::easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are the client's own
    curl::easy_setopt(e, CURLOPT_PROTOCOLS_STR,
                      o.schemes == Schemes::https_only ? "https" : "http,https");
    if (o.addresses == Addresses::public_only || o.no_proxy) {
      // No proxy, whatever the environment says: a proxy would connect in our place.
      curl::easy_setopt(e, CURLOPT_PROXY, "");
      curl::easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    if (o.addresses == Addresses::public_only) {
      curl::easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
      curl::easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    curl::easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl::easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl::easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl::easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl::easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl::easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
    curl::easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl::easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, curl_limit_ms(o.connect_timeout));
    if (left) curl::easy_setopt(e, CURLOPT_TIMEOUT_MS, curl_limit_ms(*left));
    curl::easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl::easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (!o.ca_file.empty()) curl::easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    if (!o.unix_socket.empty())
      curl::easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unix_socket.c_str());
    if (!o.pinned.empty()) {
      for (const auto& pin : o.pinned) pinned_list = curl::slist_append(pinned_list, pin.c_str());
      curl::easy_setopt(e, CURLOPT_RESOLVE, pinned_list);
    }

    // "Expect:" turns off 100-continue waits for large bodies; curl adds no other header
    // we did not ask for except Host, Accept and Content-Length.
    header_list = curl::slist_append(header_list, "Expect:");
    for (const auto& h : request.headers) add_request_header(h.name, h.value);
    curl::easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
    if (curl::multi_add_handle(multi, e) != CURLM_OK)
      return std::unexpected(make_error(Stage::build, kBuilding, url,
                                        {"the HTTP client could not start the request"}));
    return {};
  }

  // Waits for the head of the current hop.
  vok_core::Expected<void, TransportError> await_head() {
    VOK_TRY(pump([this] { return head_done; }));
    if (!head_done) return std::unexpected(error_from(result));
    return {};
  }

  // The hops of a request whose address the client reads: each redirect target is judged
  // before it is visited.
  vok_core::Expected<void, TransportError> visit(Url target) {
    const ClientOptions& o = options();
    std::size_t visited = 1;
    bool first = true;
    while (true) {
      VOK_TRY(start(target.href(), target.host(), first));
      first = false;
      VOK_TRY(await_head());
      if (o.redirects != Redirects::followed || !is_redirect(status)) return {};
      const auto location = find_header(headers, "location");
      if (!location) return {};
      // A location that does not parse leaves the redirect answer as the response.
      auto next = Url::join(target, *location);
      if (!next) return {};
      if (visited >= kMaxVisited)
        return std::unexpected(
            make_error(Stage::redirect, kRedirecting, next->href(), {"too many redirects"}));
      if (next->scheme() != "http" && next->scheme() != "https")
        return std::unexpected(
            make_error(Stage::redirect, kRedirecting, next->href(), {"URL scheme is not allowed"}));
      if (auto refused = local_host(*next))
        return std::unexpected(
            make_error(Stage::redirect, kRedirecting, next->href(), {std::move(*refused)}));
      ++visited;
      target = std::move(*next);
    }
  }
};

// libcurl's global set-up (and with it OpenSSL's, milliseconds) waits for the first transfer:
// a client is made at start for tools that may never fetch anything.
Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

const ClientOptions& Client::options() const {
  return state_->options;
}

Client public_client() {
  return Client(ClientOptions{.timeout = std::chrono::milliseconds(20'000),
                              .addresses = Addresses::public_only,
                              .redirects = Redirects::followed});
}

Client public_client_no_redirect() {
  return Client(ClientOptions{.timeout = std::chrono::milliseconds(20'000),
                              .addresses = Addresses::public_only,
                              .redirects = Redirects::returned,
                              .schemes = Schemes::https_only});
}

vok_core::Expected<Response, TransportError> Client::send(
    Request request, const vok_os::sync::CancelToken& cancel) const {
  const ClientOptions& o = state_->options;
  std::optional<Url> target;
  if (checks_addresses(o)) {
    auto parsed = Url::parse(request.url);
    if (!parsed)
      return std::unexpected(
          make_error(Stage::build, kBuilding, request.url, {std::move(parsed).error()}));
    if (!scheme_allowed(o, parsed->scheme()))
      return std::unexpected(
          make_error(Stage::build, kBuilding, parsed->href(), {"URL scheme is not allowed"}));
    target = std::move(*parsed);
  }

  auto t = std::make_unique<Response::Transfer>();
  t->client = state_;
  t->pool = std::shared_ptr<MultiPool>(state_, &state_->multis);
  t->cancel = cancel;
  if (const auto limit = request.timeout ? request.timeout : o.timeout)
    t->deadline = SteadyClock::now() + *limit;
  t->url = target ? target->href() : request.url;
  t->request = std::move(request);
  if (cancel.cancelled())
    return std::unexpected(make_error(Stage::cancelled, kSending, t->url, {"request cancelled"}));
  if (!curl::library())
    return std::unexpected(
        make_error(Stage::build, kBuilding, t->url,
                   {fmt::format("the HTTP client could not be set up ({})", curl::kMissing)}));
  t->multi = state_->multis.take();
  if (!t->multi)
    return std::unexpected(
        make_error(Stage::build, kBuilding, t->url, {"the HTTP client could not be set up"}));
  t->watch_cancel();

  if (target) {
    VOK_TRY(t->visit(std::move(*target)));
  } else {
    std::string url = std::move(t->url);
    VOK_TRY(t->start(std::move(url), {}, true));
    VOK_TRY(t->await_head());
  }
  return Response(std::move(t));
}

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::uint16_t Response::status() const {
  return t_->status;
}
const Headers& Response::headers() const {
  return t_->headers;
}
const std::string& Response::url() const {
  return t_->url;
}

vok_core::Expected<std::optional<std::string>, TransportError> Response::next_chunk() {
  Transfer* t = t_.get();
  if (t->pending.empty() && !t->finished) {
    t->resume();
    VOK_TRY(t->pump([t] { return !t->pending.empty(); }));
  }
  if (!t->pending.empty()) {
    std::string out;
    out.swap(t->pending);
    return out;
  }
  if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
  return std::optional<std::string>{};
}

vok_core::Expected<bool, TransportError> Response::read_some(std::string& out) {
  Transfer* t = t_.get();
  if (!t->pending.empty()) {
    out += t->pending;
    t->pending.clear();
    return true;
  }
  if (!t->finished) {
    const std::size_t before = out.size();
    t->sink = &out;
    t->resume();
    auto pumped = t->pump([t, &out, before] { return out.size() > before; });
    t->sink = nullptr;
    VOK_TRY(std::move(pumped));
    if (out.size() > before) return true;
  }
  if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
  return false;
}

vok_core::Expected<void, TransportError> Response::read_each(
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

vok_core::Expected<std::string, TransportError> Response::read_all(std::size_t limit) {
  std::string all;
  bool over = false;
  VOK_TRY(read_each([&](std::string_view piece) {
    all.append(piece);
    over = all.size() > limit;
    return !over;
  }));
  if (over)
    return std::unexpected(make_error(Stage::body, kReading, t_->url,
                                      {fmt::format("the body is larger than {} bytes", limit)}));
  return all;
}

}  // namespace vok_net::http
