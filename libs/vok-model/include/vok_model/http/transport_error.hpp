// A failure of the HTTP client itself: the request could not be built, the connection not
// made, the exchange broke off or the body could not be read. The stage and the flags are
// what the retry policy and the reachability test look at; the message is shown after
// "http: " and never holds a header value (API keys travel in headers).
#pragma once

#include <string>

namespace vok_model::http {

struct TransportError {
  enum class Stage {
    build,      // the request could not be made (bad address, unsupported scheme)
    connect,    // no connection (resolution, refusal, TLS handshake)
    exchange,   // sending the request or receiving the response head
    body,       // reading or decoding the response body
    cancelled,  // the caller's cancel token fired
  };

  Stage stage = Stage::exchange;
  bool timeout = false;             // a time-out is the cause
  bool connection_refused = false;  // the operating system reported "connection refused"
  std::string url;                  // the request's address; empty when unknown
  std::string message;

  static TransportError cancelled(std::string url = {}) {
    return {Stage::cancelled, false, false, std::move(url), "request cancelled"};
  }
};

}  // namespace vok_model::http
