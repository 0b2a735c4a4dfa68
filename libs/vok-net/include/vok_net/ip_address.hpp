// An IPv4 or IPv6 address: read from its text or a socket address, and written in the
// standard form. The address rules (address.hpp) and URLs (url.hpp) both read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace vok_net {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A dotted quad or an IPv6 text (without brackets); none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of an AF_INET or AF_INET6 socket address; none for other families.
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  // A dotted quad, or the compressed lower-case IPv6 form of the WHATWG URL Standard.
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace vok_net
