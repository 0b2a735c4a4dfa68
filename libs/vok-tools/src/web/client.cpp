// The public-only HTTP client on libcurl's multi interface. A request advances only inside
// get() and the Response's reads, on the calling thread; a cancel token's waker interrupts
// curl_multi_poll through curl_multi_wakeup.
//
// The address check is libcurl's open-socket callback: every socket libcurl wants for a
// connection is asked for with the address it will connect to, and a refused address gets
// no socket, so libcurl goes on with the next address of the name or fails the connection.
// Redirects are followed here, hop by hop, so that each target is judged before any
// connection to it.
#include "vok_tools/web/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "vok_model/http/curl_transfer.hpp"
#include "vok_tools/web/address.hpp"
#include "vok_tools/web/url.hpp"

namespace vok_tools::web {

namespace {

using SteadyClock = std::chrono::steady_clock;
using vok_model::http::CurlTransfer;
using vok_model::http::MultiPool;

// The most addresses one request visits: the first and 7 redirect targets.
constexpr std::size_t kMaxVisited = 8;

// The other 3xx codes, such as 300 and 304, are not followed: get() hands them to the caller as
// the response.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

TransportError make_error(TransportError::Kind kind, std::string_view what, std::string url,
                          std::vector<std::string> causes) {
  TransportError e;
  e.kind = kind;
  // The message is formatted while url still holds its text; the move on the next line empties it.
  e.message = fmt::format("{} for url ({})", what, url);
  e.url = std::move(url);
  e.causes = std::move(causes);
  return e;
}

}  // namespace

// Shared between the Client and the transfers it starts, so a Response can go on reading its body
// after the Client is gone.
struct Client::State {
  ClientOptions options;
  MultiPool multis;
};

// The core holds the current hop's handles and head; the multi handle serves every hop.
struct Response::Transfer : CurlTransfer {
  std::shared_ptr<Client::State> client;
  // One point in time for the whole request, set once in get(). Redirect hops and body reads all
  // use up the same allowance, and start() gives libcurl what is left of it.
  SteadyClock::time_point deadline{};

  // The current hop.
  std::string url;
  std::string host;
  // Body bytes that arrived while no reader was asking, for example together with the head.
  // next_chunk() and read_some() hand these out before they drive the transfer again.
  std::string pending;
  // Points into the caller's string only during the pump inside read_some(), and at pending the
  // rest of the time.
  std::string* sink = &pending;  // where received body bytes go
  bool refused = false;          // the check refused an address of this hop
  // Read together with refused in error_from(): refused without opened means that no address of
  // the host passed the check.
  bool opened = false;           // a socket was opened for this hop

  // Must return the full byte count, since libcurl aborts the transfer on any other value. Body
  // bytes also prove that the head is over, so the head is marked here if the header lines have
  // not done it yet.
  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->sink->append(data, size * n);
    if (!t->head_done) t->mark_head();
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->take_header_line(std::string_view(data, size * n));
    return size * n;
  }

  // The address check: a refused address gets no socket.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    // The address judged is the very one libcurl is about to connect to, not the result of a
    // separate look-up, so a name that resolves differently a moment later is still covered. An
    // address that cannot be read counts as refused.
    const auto ip = IpAddress::from_sockaddr(&address->addr);
    if (!ip || private_ip(*ip)) {
      t->refused = true;
      return CURL_SOCKET_BAD;
    }
    // The socket is only created here; libcurl connects it. SOCK_CLOEXEC keeps it from being
    // inherited by programs this process starts.
    const curl_socket_t fd =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) t->opened = true;
    return fd;
  }

  // Turns libcurl's code into the error of the current hop. Codes without a case of their own are
  // sorted by phase: body once the head is in, exchange before that.
  TransportError error_from(CURLcode code) const {
    TransportError::Kind kind;
    switch (code) {
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        kind = TransportError::Kind::build;
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        kind = TransportError::Kind::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = TransportError::Kind::timeout;
        break;
      default:
        kind = head_done ? TransportError::Kind::body : TransportError::Kind::exchange;
        break;
    }
    const std::string_view what =
        head_done ? "error reading response body" : "error sending request";
    // A host with one private and one public address, where the public one does not answer, has
    // both flags set and falls through to libcurl's own text.
    if (code == CURLE_COULDNT_CONNECT && refused && !opened) {
      // Every address of the host was refused: say so rather than "could not connect".
      return make_error(TransportError::Kind::connect, what, url,
                        {"could not connect", refusal_message(host)});
    }
    // start() empties errbuf for each hop, so an empty buffer means libcurl left no detail and the
    // code's general text is used.
    const std::string_view detail =
        errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(code));
    return make_error(kind, what, url, {std::string(vok_model::http::trim_header_blanks(detail))});
  }

  // Drives the transfer until `ready()` holds or the hop ends.
  template <class Ready>
  vok_core::Expected<void, TransportError> pump(Ready ready) {
    if (CurlTransfer::pump(ready) == PumpEnd::cancelled) {
      return std::unexpected(
          make_error(TransportError::Kind::cancelled,
                     head_done ? "error reading response body" : "error sending request", url,
                     {"request cancelled"}));
    }
    return {};
  }

  // Starts one hop to `target`; the options are the client's.
  vok_core::Expected<void, TransportError> start(const Url& target,
                                                 const Headers& request_headers) {
    // Comes before the resets because the fields below are the ones the previous hop's callbacks
    // write to, and easy is overwritten further down.
    end_easy();
    url = target.href();
    host = target.host();
    errbuf[0] = '\0';
    pending.clear();
    // Cleared so that get() never follows a location header left over from the previous hop.
    headers.clear();
    status = 0;
    head_done = finished = refused = opened = false;
    result = CURLE_OK;

    // Rounded up so that a remainder of 0.4 ms becomes 1 and not 0, which libcurl takes as no time
    // limit. Once the deadline has passed the result is 0 or less, and the hop fails here without
    // a connection.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      return std::unexpected(make_error(TransportError::Kind::timeout, "error sending request", url,
                                        {"operation timed out"}));
    }
    easy = curl_easy_init();
    if (!easy) {
      return std::unexpected(make_error(TransportError::Kind::build, "builder error", url,
                                        {"the HTTP client could not be set up"}));
    }
    const ClientOptions& o = client->options;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // libcurl must not follow redirects by itself: the loop in get() has to see each target first.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    // No proxy, whatever the environment says: a proxy would connect in our place.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    // libcurl keeps this raw pointer for the hop, so the Transfer must stay at one address. It
    // lives behind a unique_ptr, and moving a Response moves only that pointer.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    // Keeps libcurl from using signals for its time-outs, which would affect the other threads of
    // the process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     vok_model::http::curl_limit_ms(o.connect_timeout));
    // Limits the hop including its body, not just the wait for the head.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, vok_model::http::curl_limit_ms(left));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    if (!o.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, o.ca_file.c_str());
    for (const auto& [name, value] : request_headers) add_request_header(name, value);
    // libcurl does not copy the list, so header_list has to live until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return std::unexpected(make_error(TransportError::Kind::build, "builder error", url,
                                        {"the HTTP client could not start the request"}));
    }
    return {};
  }

  // Waits for the head of the current hop.
  vok_core::Expected<void, TransportError> await_head() {
    VOK_TRY(pump([this] { return head_done; }));
    // The pump also returns normally when the hop ends early; without a head, result holds the
    // reason.
    if (!head_done) return std::unexpected(error_from(result));
    return {};
  }
};

Client::Client(ClientOptions options) : state_(std::make_shared<State>()) {
  // Runs before any request can create a curl handle, as libcurl requires.
  vok_model::http::curl_global_init_once();
  state_->options = std::move(options);
}

const ClientOptions& Client::options() const {
  return state_->options;
}

Client public_client() {
  return Client(ClientOptions{});
}

Client public_client_no_redirect() {
  return Client(ClientOptions{.follow_redirects = false, .https_only = true});
}

// Returns as soon as the head of the last hop is in; the body is pulled later through the
// Response. Every early return drops the Transfer, and with it whatever the hops had set up.
vok_core::Expected<Response, TransportError> Client::get(
    Request request, const vok_os::sync::CancelToken& cancel) const {
  const ClientOptions& o = state_->options;
  auto target = Url::parse(request.url);
  if (!target) {
    return std::unexpected(make_error(TransportError::Kind::build, "builder error", request.url,
                                      {std::move(target).error()}));
  }
  const bool allowed = o.https_only ? target->scheme() == "https"
                                    : target->scheme() == "http" || target->scheme() == "https";
  if (!allowed) {
    return std::unexpected(make_error(TransportError::Kind::build, "builder error", target->href(),
                                      {"URL scheme is not allowed"}));
  }

  auto t = std::make_unique<Response::Transfer>();
  t->client = state_;
  // An aliasing pointer: it points at the pool but owns the whole State, so the pool cannot go
  // away before the transfer does.
  t->pool = std::shared_ptr<MultiPool>(state_, &state_->multis);
  t->cancel = cancel;
  t->deadline = SteadyClock::now() + o.timeout;
  t->url = target->href();
  if (cancel.cancelled()) {
    return std::unexpected(make_error(TransportError::Kind::cancelled, "error sending request",
                                      t->url, {"request cancelled"}));
  }
  t->multi = state_->multis.take();
  if (!t->multi) {
    return std::unexpected(make_error(TransportError::Kind::build, "builder error", t->url,
                                      {"the HTTP client could not be set up"}));
  }
  // Needs the multi handle taken above, since that is what a cancellation wakes.
  t->watch_cancel();

  std::vector<std::string> visited{target->href()};
  while (true) {
    VOK_TRY(t->start(*target, request.headers));
    VOK_TRY(t->await_head());
    // With redirects switched off, the redirect answer itself becomes the response, with its
    // status and location header intact.
    if (!o.follow_redirects || !is_redirect(t->status)) break;
    const auto location = find_header(t->headers, "location");
    if (!location) break;
    // A location that does not parse leaves the redirect answer as the response.
    auto next = Url::join(*target, *location);
    if (!next) break;
    // Seven redirects bring visited to 8 entries, so the eighth redirect fails here. Entries are
    // counted, not compared, so two pages that redirect to each other also end at this limit.
    if (visited.size() >= kMaxVisited) {
      return std::unexpected(make_error(TransportError::Kind::redirect, "error following redirect",
                                        next->href(), {"too many redirects"}));
    }
    // Plain http passes this check even for an https_only client; the protocol list set in start()
    // then makes libcurl fail that hop.
    if (next->scheme() != "http" && next->scheme() != "https") {
      return std::unexpected(make_error(TransportError::Kind::redirect, "error following redirect",
                                        next->href(), {"URL scheme is not allowed"}));
    }
    // Judges the target by its host before any connection; the addresses it resolves to are still
    // checked one by one in on_open_socket().
    if (auto refused = local_host(*next)) {
      return std::unexpected(make_error(TransportError::Kind::redirect, "error following redirect",
                                        next->href(), {std::move(*refused)}));
    }
    visited.push_back(next->href());
    target = std::move(next);
  }
  return Response(std::move(t));
}

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
// The destructor and the moves are defined here, where Transfer is a complete type, because
// unique_ptr needs that to delete it.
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

// Gives the next piece of the body, or an empty optional at its clean end. Bytes received before a
// failure are handed out first; the error follows on the next call.
vok_core::Expected<std::optional<std::string>, TransportError> Response::next_chunk() {
  Transfer* t = t_.get();
  if (t->pending.empty() && !t->finished) VOK_TRY(t->pump([t] { return !t->pending.empty(); }));
  if (!t->pending.empty()) {
    std::string out;
    out.swap(t->pending);
    return out;
  }
  if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
  return std::optional<std::string>{};
}

// Appends to out and answers true when something was added, false at the clean end of the body.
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
    auto pumped = t->pump([t, &out, before] { return out.size() > before; });
    // Set back before VOK_TRY can return, because a sink left on out would point into a string the
    // caller may already have destroyed.
    t->sink = &t->pending;
    VOK_TRY(std::move(pumped));
    if (out.size() > before) return true;
  }
  if (t->result != CURLE_OK) return std::unexpected(t->error_from(t->result));
  return false;
}

// The limit is checked after each read, so the text can pass it by one read's worth before the
// error drops it all. A body of exactly limit bytes is accepted.
vok_core::Expected<std::string, TransportError> Response::read_all(std::size_t limit) {
  std::string all;
  while (VOK_TRY(read_some(all))) {
    if (all.size() > limit) {
      return std::unexpected(make_error(TransportError::Kind::body, "error reading response body",
                                        t_->url,
                                        {fmt::format("the body is larger than {} bytes", limit)}));
    }
  }
  return all;
}

}  // namespace vok_tools::web
