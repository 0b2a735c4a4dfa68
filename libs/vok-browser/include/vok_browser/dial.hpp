// How an owner's address filter (the fresh browser's proxy) connects to an address it
// checked: `Dial`, which the service's options may replace (tests redirect addresses), and
// the system's connect(2), the one it uses otherwise.
#pragma once

#include <cstdint>
#include <functional>

#include "vok_net/address.hpp"

namespace vok_browser {

// Opens a TCP connection to an address the address filter checked; -1 on failure.
using Dial = std::function<int(const vok_net::IpAddress&, std::uint16_t)>;
// The system's connect(2) (10 s limit), close-on-exec.
int dial_tcp(const vok_net::IpAddress& address, std::uint16_t port);

}  // namespace vok_browser
