// The HTTP client of the model adapters, on libcurl's multi interface so that every
// transfer can be interrupted: a CancelToken waker calls curl_multi_wakeup and the
// transfer is dropped at once.
//
// One Client per adapter, shared by all its calls (copies share the state). It keeps idle
// multi handles, and with them their open connections, for reuse by later requests.
// Redirects are never followed: an API key must not travel to another host, so a 3xx
// answer is handed back like any other status.
//
// Time-outs: `connect_timeout` bounds establishing the connection; `idle_timeout` bounds
// every wait for the next bytes once connected (response head and body alike); a
// request's own `timeout` bounds the whole exchange (non-streaming requests only).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_model/http/transport_error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_model::http {

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in logs, debug output or error texts
};

// Response headers as received: names in lower case, values without surrounding blanks.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, matched without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::string body;                                  // sent as the POST body
  std::optional<std::chrono::milliseconds> timeout;  // whole-request limit
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds idle_timeout{120'000};
  std::string ca_file;  // extra trust anchors (a PEM file); empty: the system's
};

class Exchange;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends a POST and waits for the response head (status and headers). The body is then
  // read from the Exchange. Fails with a TransportError, of the cancelled stage when
  // `cancel` fires first.
  vok_core::Expected<Exchange, TransportError> post(Request request,
                                                    const vok_os::sync::CancelToken& cancel) const;

  const ClientOptions& options() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One response in flight. Reading is pull-style: next_chunk() drives the transfer until
// more body bytes arrive, the body ends, or it fails.
class Exchange {
 public:
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();

  std::uint16_t status() const;
  const Headers& headers() const;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers(), name);
  }
  const std::string& url() const;

  // The next piece of the body; none at its end.
  vok_core::Expected<std::optional<std::string>, TransportError> next_chunk();
  // Reads the rest of the body, handing each piece to `consume` as it arrives, straight
  // from the transfer's receive buffer: the view is valid during the call only, and no
  // piece is copied or allocated on the way. `consume` returns false to stop reading (the
  // transfer is then dropped); that is not a failure.
  vok_core::Expected<void, TransportError> read_each(
      const std::function<bool(std::string_view)>& consume);
  // The rest of the body.
  vok_core::Expected<std::string, TransportError> read_all();

  struct Transfer;
  explicit Exchange(std::unique_ptr<Transfer> t);

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace vok_model::http
