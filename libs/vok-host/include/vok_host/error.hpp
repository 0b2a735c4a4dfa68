// The host's failure: a message for the person and the messages of its causes, outermost
// first, as the transports render it (joined by ": "). It is the client server's HostError,
// so a host call's failure reaches every transport unchanged.
#pragma once

#include <string>

#include "vok_core/result.hpp"
#include "vok_interact/error.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_host {

using vok_server::HostError;
template <class T>
using Result = vok_core::Expected<T, HostError>;
using Status = vok_core::Expected<void, HostError>;

inline HostError host_error(const vok_interact::InteractError& e) {
  return HostError(e.message(), e.causes());
}
inline std::unexpected<HostError> fail(std::string message) {
  return std::unexpected(HostError(std::move(message)));
}

}  // namespace vok_host
