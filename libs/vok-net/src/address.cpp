// The address rules of the public-only client: refused ranges, local names and the refusal
// text.
#include "vok_net/address.hpp"

#include <fmt/format.h>

#include "vok_net/url.hpp"

namespace vok_net {

namespace {

bool private_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  if (a == 0 || a == 10 || a == 127) return true;
  if (a == 100 && (b & 0xC0) == 64) return true;  // 100.64.0.0/10, shared address space
  if (a == 169 && b == 254) return true;
  if (a == 172 && (b & 0xF0) == 16) return true;
  if (a == 192 && b == 168) return true;
  // Multicast, the reserved block and the other special ranges count as public: only the
  // limited broadcast address is refused among them.
  return a == 255 && b == 255 && c == 255 && d == 255;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool private_ip(const IpAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.family == IpAddress::Family::v4) return private_v4(b[0], b[1], b[2], b[3]);
  if (all_zero(b.data(), 16)) return true;                       // ::
  if (all_zero(b.data(), 15) && b[15] == 1) return true;         // ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                        // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;        // fe80::/10
  if (all_zero(b.data(), 10) && b[10] == 0xFF && b[11] == 0xFF)  // ::ffff:a.b.c.d
    return private_v4(b[12], b[13], b[14], b[15]);
  // The translated forms a NAT64 gateway or a 6to4 relay carries to the IPv4 host they name
  // would take an agent past the IPv4 rule: they are judged by the address they carry too.
  // IPv4-compatible addresses (::a.b.c.d), which nothing translates, are public.
  if (all_zero(b.data(), 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 &&
      b[11] == 0)  // ::ffff:0:a.b.c.d (IPv4-translated)
    return private_v4(b[12], b[13], b[14], b[15]);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B &&
      all_zero(b.data() + 4, 8))  // 64:ff9b::a.b.c.d (NAT64)
    return private_v4(b[12], b[13], b[14], b[15]);
  if (b[0] == 0x20 && b[1] == 0x02)  // 2002:aabb:ccdd::/48 (6to4)
    return private_v4(b[2], b[3], b[4], b[5]);
  return false;
}

std::string refusal_message(std::string_view host) {
  return fmt::format("refused: {} is this machine or a private network", host);
}

bool local_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  std::string lower(host);
  for (char& c : lower) c = lower_ascii(c);
  return lower == "localhost" || std::string_view(lower).ends_with(".localhost");
}

std::optional<std::string> local_host(const Url& url) {
  const std::string& host = url.host();
  if (host.empty()) return std::nullopt;
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (const auto ip = IpAddress::parse(bare)) {
    if (private_ip(*ip)) return refusal_message(host);
    return std::nullopt;
  }
  if (local_name(bare)) return refusal_message(host);
  return std::nullopt;
}

bool stays_on_this_computer(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return false;
  std::string_view host = url->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (local_name(host)) return true;
  const auto ip = IpAddress::parse(host);
  if (!ip) return false;
  if (ip->family == IpAddress::Family::v4) return ip->bytes[0] == 127;
  return *ip == *IpAddress::parse("::1");
}

}  // namespace vok_net
