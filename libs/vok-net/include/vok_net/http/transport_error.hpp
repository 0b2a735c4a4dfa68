// A failure of the HTTP client itself: the request could not be built, no connection was
// made (including an address the client's policy refused), a redirect was refused, the
// exchange broke off, the time ran out, or the body could not be read. An answer with a
// failed status is not a TransportError: it is a response.
//
// `message` names the request as "{what} for url ({url})" ("error sending request",
// "error reading response body", "error following redirect", "builder error"); `causes`
// are the reasons beneath it, outermost first. Neither ever holds a header value (keys
// travel in headers). The stage and the flags are what callers decide on: the model
// layer's retry policy and reachability test, the web tool's texts.
//
//   text()         "error sending request for url (https://x.test/): Connection refused"
//   plain_error()  "error sending request: could not connect: refused: 10.0.0.1 is this
//                   machine or a private network" (the same without the address)
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vok_net::http {

struct TransportError {
  enum class Stage {
    build,      // the request could not be made (address, scheme, client set-up)
    connect,    // no connection (resolution, refused address or connection, TLS handshake)
    redirect,   // a redirect target was refused, or there were too many
    exchange,   // sending the request or receiving the response head
    body,       // reading the response body
    cancelled,  // the caller's cancel token fired
  };

  Stage stage = Stage::exchange;
  bool timeout = false;             // a time-out is the cause (at any stage)
  bool connection_refused = false;  // the operating system reported "connection refused"
  std::string url;                  // the address named in `message`; empty when none
  std::string message;
  std::vector<std::string> causes{};

  // The display text: `message`, then ": {cause}" for each cause.
  std::string text() const;

  // A cancellation that names no stage of a request ("request cancelled").
  static TransportError cancelled(std::string url = {}) {
    return {Stage::cancelled, false, false, std::move(url), "request cancelled", {}};
  }
};

// One line: the display text without " for url ({url})".
std::string plain_error(const TransportError& error);

}  // namespace vok_net::http
