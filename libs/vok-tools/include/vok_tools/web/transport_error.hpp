// A failure of the public-only HTTP client: the request could not be built, no connection
// was made (including a refused address), a redirect was refused, the exchange broke off,
// the time ran out, or the body could not be read.
//
// `message` is the display text and names the request address as " for url ({url})";
// `causes` are the underlying reasons, outermost first. `plain_error` joins them into one
// line without the address: "error sending request: could not connect: refused: 10.0.0.1 is
// this machine or a private network".
#pragma once

#include <string>
#include <vector>

namespace vok_tools::web {

struct TransportError {
  enum class Kind {
    build,      // the request could not be made (address, scheme)
    connect,    // resolution, refused address, refused connection, TLS handshake
    redirect,   // a redirect target was refused or there were too many
    exchange,   // sending the request or receiving the response head
    body,       // reading the response body
    timeout,    // a time-out (connect or whole request)
    cancelled,  // the caller's cancel token fired
  };

  Kind kind = Kind::exchange;
  std::string url;      // the address named in `message`, serialised; empty when none
  std::string message;  // display text
  std::vector<std::string> causes;
};

// One line: the display text without " for url ({url})", then ": {cause}" for each cause,
// outermost first.
std::string plain_error(const TransportError& error);

}  // namespace vok_tools::web
