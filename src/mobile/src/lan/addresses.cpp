// The offered addresses (addresses.hpp).
#include "vok_mobile/lan/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>

namespace vok_mobile::lan {

namespace {

bool in_block(Ipv4 address, Ipv4 base, int prefix) {
  // Prefix 0 is apart because shifting a 32-bit value by 32 is undefined; prefix 12 gives
  // 0xFFF00000.
  const Ipv4 mask = prefix == 0 ? 0 : ~Ipv4{0} << (32 - prefix);
  return (address & mask) == (base & mask);
}

bool private_lan(Ipv4 a) {
  return in_block(a, 0x0A000000, 8) || in_block(a, 0xAC100000, 12) || in_block(a, 0xC0A80000, 16);
}

bool shared_space(Ipv4 a) {
  return in_block(a, 0x64400000, 10);
}

void sorted_once(std::vector<Ipv4>& group) {
  std::sort(group.begin(), group.end());
  group.erase(std::unique(group.begin(), group.end()), group.end());
}

}  // namespace

std::vector<Ipv4> offered(std::span<const InterfaceAddress> listing) {
  std::vector<Ipv4> lan;
  std::vector<Ipv4> tailscale;
  for (const auto& entry : listing) {
    if (!entry.running || entry.loopback || in_block(entry.address, 0x7F000000, 8)) continue;
    if (private_lan(entry.address)) {
      lan.push_back(entry.address);
    } else if (shared_space(entry.address)) {
      tailscale.push_back(entry.address);
    }
  }
  // Sorted, the same set of addresses gives the same list whatever order the interfaces came in.
  sorted_once(lan);
  sorted_once(tailscale);
  lan.insert(lan.end(), tailscale.begin(), tailscale.end());
  // The cut falls on the end, so shared-space addresses go before private ones.
  if (lan.size() > kMostAddresses) lan.resize(kMostAddresses);
  return lan;
}

MobileResult<std::vector<Ipv4>> interface_addresses() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0)
    return std::unexpected(MobileError(vok_os::IoError::last_os_error()));
  std::vector<InterfaceAddress> listing;
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    listing.push_back({.address = ntohl(in->sin_addr.s_addr),
                       .running = (i->ifa_flags & IFF_RUNNING) != 0,
                       .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(all);
  return offered(listing);
}

std::string dotted(Ipv4 a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

}  // namespace vok_mobile::lan
