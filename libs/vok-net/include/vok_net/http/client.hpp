// The system's one HTTP client, on libcurl's multi interface so that every transfer can be
// interrupted: a CancelToken waker calls curl_multi_wakeup and the transfer is dropped at
// once. The model adapters post to their services with it; the web tool reads public pages
// with it. What differs between them is in the options:
//
// Addresses. `any` connects wherever the address leads (the environment's proxy settings
// apply). `public_only` checks every socket first: an address that `private_ip` refuses is
// never connected to, whether it came from a literal in the URL, from name resolution or
// from a redirect; a name with public and private addresses is reached at its public ones
// only, and a name with only private ones fails with the refusal message. The check sits
// at the socket libcurl opens, so the address checked is the address connected to (no
// second lookup can change it). Proxy settings are then ignored: a proxy would make the
// connection in the client's place, past the check.
//
// Redirects. `returned`: a 3xx answer is handed back like any other (an API key must not
// follow a redirect to another host). `followed`: the client follows them itself, one
// request per hop: before each hop the target must pass `local_host`, and at most 7
// redirects are followed (the eighth address fails with "too many redirects").
//
// Addresses are handed to libcurl as given, unless the client checks them (public-only,
// redirects followed or HTTPS only): then the address is read as a `Url` first, and one
// that does not parse or is of another scheme fails to build.
//
// Time-outs. `connect_timeout` bounds establishing each connection; `idle_timeout` (when
// set) bounds every wait for the next bytes once connected, head and body alike; the
// whole-request `timeout` (the request's own, else the client's; none: no limit) spans
// every hop and the body. A zero time-out means "at once" (1 ms), not libcurl's "no limit".
//
// Bodies are pull-style: the transfer advances only inside send() and the Response's
// reads, on the calling thread, so a caller that stops reading stops the transfer. Outside
// read_each() and read_some() the client holds at most one received piece: the next one is
// left paused in libcurl until asked for.
//
// A Client is cheap to copy; copies share their idle multi handles (up to eight), and with
// them their open connections, and may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_net/http/transport_error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_net::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in logs, debug output or error texts
};

// Response headers as received: names in lower case, values without surrounding blanks,
// in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, matched without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// `put` sends the body like `post`; `del` (DELETE) sends none.
enum class Method : std::uint8_t { get, post, put, del };
enum class Addresses : std::uint8_t { any, public_only };
enum class Redirects : std::uint8_t { returned, followed };
enum class Schemes : std::uint8_t { http_and_https, https_only };

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> idle_timeout{};  // none: no idle limit
  std::optional<std::chrono::milliseconds> timeout{};       // whole request; none: no limit
  Addresses addresses = Addresses::any;
  Redirects redirects = Redirects::returned;
  Schemes schemes = Schemes::http_and_https;
  std::string ca_file{};  // extra trust anchors (a PEM file); empty: the system's
  // Names pinned to addresses, each "host:port:address" (libcurl's resolve form): the name
  // is reached there without a lookup, for a test's loopback stand-in of a named service.
  std::vector<std::string> pinned{};
  // No proxy, whatever the environment says (always so for public-only clients): for a
  // client whose addresses were checked by its caller and pinned.
  bool no_proxy = false;
  // Every connection goes to this Unix-domain socket instead of the address's host and port
  // (the address still gives the Host header and the path); empty: connect as addressed.
  std::string unix_socket{};
};

struct Request {
  Method method = Method::get;
  std::string url{};
  std::vector<Header> headers{};  // sent as given; the client adds no identification
  std::string body{};             // the POST body
  std::optional<std::chrono::milliseconds>
      timeout{};  // the whole request, in place of the client's
};

class Response;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request (following redirects when the options say so) and waits for the
  // final response's head; the body is then read from the Response. Fails with a
  // TransportError, of the cancelled stage when `cancel` fires first.
  vok_core::Expected<Response, TransportError> send(Request request,
                                                    const vok_os::sync::CancelToken& cancel) const;

  const ClientOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The web tool's client: public addresses only, redirects followed, 20 s for the whole
// request, 10 s to connect.
Client public_client();
// The same time-outs and address check, HTTPS addresses only, redirects returned.
Client public_client_no_redirect();

// One response whose body has not been read yet.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers(), name);
  }
  // The address that answered: the request's, or the last redirect target.
  const std::string& url() const;

  // The next piece of the body; none at its end.
  vok_core::Expected<std::optional<std::string>, TransportError> next_chunk();
  // Appends the next piece or pieces of the body to `out` (received straight into it);
  // false at the end of the body.
  vok_core::Expected<bool, TransportError> read_some(std::string& out);
  // Reads the rest of the body, handing each piece to `consume` as it arrives, straight
  // from the transfer's receive buffer: the view is valid during the call only, and no
  // piece is copied or allocated on the way. `consume` returns false to stop reading (the
  // transfer is then dropped); that is not a failure.
  vok_core::Expected<void, TransportError> read_each(
      const std::function<bool(std::string_view)>& consume);
  // The rest of the body, failing with a body error ("the body is larger than {limit}
  // bytes") once it grows past `limit` bytes.
  vok_core::Expected<std::string, TransportError> read_all(
      std::size_t limit = std::numeric_limits<std::size_t>::max());

  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace vok_net::http
