// The addresses the front door offers: the computer's running, non-loopback IPv4 addresses of
// private LAN ranges (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) in ascending order, then those
// of 100.64.0.0/10 (Tailscale's shared address space) in ascending order, each once, at most 8
// in all. Any other address is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vok_mobile/error.hpp"

namespace vok_mobile::lan {

// An IPv4 address as a number in host order (192.168.1.20 is 0xC0A80114).
using Ipv4 = std::uint32_t;

// One address of one interface as the system lists it.
struct InterfaceAddress {
  Ipv4 address = 0;
  bool running = false;
  bool loopback = false;
};

inline constexpr std::size_t kMostAddresses = 8;

// The offered addresses of a listing.
std::vector<Ipv4> offered(std::span<const InterfaceAddress> listing);
// The offered addresses of this computer's interfaces (getifaddrs).
MobileResult<std::vector<Ipv4>> interface_addresses();

// Dotted decimal.
std::string dotted(Ipv4 address);

}  // namespace vok_mobile::lan
