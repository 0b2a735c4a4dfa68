// ClientError: why a call to another runtime, its hello or its event stream failed, in the
// words the rest of the system matches on (the linked-runtime follower classifies a failure by
// how its message begins). The message is complete; nothing is added to it on the way up.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vok_core/result.hpp"

namespace vok_client {

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    unreachable,  // "cannot reach the VOK runtime at {address}: {transport error}"
    refused,      // "the VOK runtime at {address} refused the access token" (HTTP 401)
    status,       // "the VOK runtime at {address} answered HTTP {status}"
    closed,       // "the VOK runtime at {address} closed the event stream"
    reply,        // the runtime's own reason, "the call failed", or a reply it could not read
    timed_out,    // "timed out": the caller's time limit passed first
    cancelled,    // "cancelled": the caller's token fired first
  };

  ClientError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = vok_core::Expected<T, ClientError>;

}  // namespace vok_client
