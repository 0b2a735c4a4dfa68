// Which addresses count as "this machine or a private network", and the refusal text the
// public-only HTTP client and its callers give for them.
//
// The rules are pure functions over parsed addresses and URLs; the client applies them to
// every socket it opens (so a name that resolves privately, or a redirect there, is refused
// at connection time), and callers apply `local_host` before a request to refuse a literal
// address or a local name without any lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vok_net/ip_address.hpp"

namespace vok_net {

class Url;

// True for the refused ranges: IPv4 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.0.0/24, 192.168/16, 198.18/15, multicast 224/4 and everything from 240/4 up
// (255.255.255.255 included); IPv6 ::, ::1, fc00::/7, fe80::/10, the old site-local
// fec0::/10 and multicast ff00::/8. None of them is a public web server's address. IPv6 forms that
// carry an IPv4 address to an IPv4 host are judged by that address: IPv4-mapped
// (::ffff:0:0/96), IPv4-compatible (::/96), IPv4-translated (::ffff:0:0:0/96), NAT64
// (64:ff9b::/96) and 6to4 (2002::/16). Everything else is public.
bool private_ip(const IpAddress& address);

// "refused: {host} is this machine or a private network".
std::string refusal_message(std::string_view host);

// "localhost" or a name ending in ".localhost", without regard to ASCII case and trailing
// dots.
bool local_name(std::string_view host);

// The refusal message when the URL's host is a local name or a refused literal address;
// none otherwise (also when the URL has no host).
std::optional<std::string> local_host(const Url& url);

// Whether an address's host is this computer: a loopback literal (127.0.0.0/8, ::1) or a
// "localhost" name. A text that does not read as a URL is not.
bool stays_on_this_computer(std::string_view address);

}  // namespace vok_net
