// The public-only HTTP client: GET requests that reach only public internet addresses.
//
// Every socket the client opens is checked first: an address that `private_ip` refuses is
// never connected to, whether it came from a literal in the URL, from name resolution, or
// from a redirect; a name with public and private addresses is reached at its public ones
// only, and a name with only private ones fails with the refusal message. The check sits
// at the socket libcurl opens, so the address checked is the address connected to (no
// second lookup can change it). Proxy settings of the environment are ignored: a proxy
// would make the connection in our place, past the check.
//
// Redirects are followed by the client itself, one request per hop: before each hop the
// target must pass `local_host`, and at most 7 redirects are followed (the eighth address
// fails with "too many redirects"). The whole-request time-out covers every hop and the
// body.
//
// Requests are blocking calls on libcurl's multi interface; the CancelToken interrupts
// them at once (curl_multi_wakeup). A Client is cheap to copy; copies share their idle
// connections and may be used from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_model/http/client.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_tools/web/transport_error.hpp"

namespace vok_tools::web {

// Header names in lower case, values without surrounding blanks, in the order received;
// `find_header` gives the first value of a name matched without regard to ASCII case. The
// same as the model adapters' HTTP client.
using vok_model::http::find_header;
using vok_model::http::Headers;

struct ClientOptions {
  std::chrono::milliseconds timeout{20'000};          // whole request: every hop and the body
  std::chrono::milliseconds connect_timeout{10'000};  // each connection
  bool follow_redirects = true;
  bool https_only = false;
  std::string ca_file{};  // extra trust anchors (a PEM file); empty: the system's
};

struct Request {
  std::string url{};
  Headers headers{};  // sent as given; the client adds no identification of its own
};

class Response;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends a GET (following redirects when the options say so) and waits for the final
  // response's head; the body is then read from the Response.
  vok_core::Expected<Response, TransportError> get(Request request,
                                                   const vok_os::sync::CancelToken& cancel) const;

  const ClientOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The public-only client that follows redirects: 20 s whole request, 10 s connect.
Client public_client();
// The same time-outs and address check, HTTPS addresses only, redirects never followed (a
// redirect answer is returned as it is).
Client public_client_no_redirect();

// One response whose body has not been read yet. Reading is pull-style: the transfer
// advances only inside next_chunk(), so a reader that stops early stops the transfer.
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
  // The address that answered: the request's, or the last redirect target, serialised.
  const std::string& url() const;

  // The next piece of the body; none at its end.
  vok_core::Expected<std::optional<std::string>, TransportError> next_chunk();
  // Appends the next piece of the body to `out` (received straight into it); false at the
  // end of the body.
  vok_core::Expected<bool, TransportError> read_some(std::string& out);
  // The whole body, failing with a body error when it grows past `limit` bytes.
  vok_core::Expected<std::string, TransportError> read_all(std::size_t limit);

  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);

 private:
  std::unique_ptr<Transfer> t_;
};

// "404 Not Found": the status code and its standard reason phrase (the code alone when it
// has none).
std::string status_text(std::uint16_t status);

}  // namespace vok_tools::web
