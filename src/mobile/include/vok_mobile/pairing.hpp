// The phone pairing text and its QR code, and the record of whose phones are paired.
//
// The pairing text, lines joined by one line feed, none after the last:
//   "vok-pair-v2"
//   the front door key's fingerprint (44 characters of standard base64)
//   the pairing code without its '-' (the two groups of four written together)
//   each front door address, in order ("https://<IPv4>:<port>")
//
// The pairing text of a runtime that phones reach at an address of its own (a public origin,
// or the served runtime's), lines joined by one line feed, none after the last:
//   "vok-pair-v1"
//   the address ("https://host[:port]" or the served "http://host:port")
//   the pairing code as the token file made it ("ABCD-EFGH")
//
// `qr_svg` encodes the text's bytes at error correction M in the smallest version that holds
// it (the encoder chooses the segment modes) and draws one self-contained SVG document: a quiet
// zone of 4 modules (2 for a micro code), square modules of ceil(240 / (modules + 2 × quiet))
// pixels, at least 1, "#000000" on "#ffffff". The same text always gives the same document.
//
// "mobile-owner.json" holds `MobileOwner`, {"subject":"<account subject>"} written compactly:
// the account whose phones may connect (other members are ignored when read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_mobile/error.hpp"
#include "vok_mobile/reach.hpp"

namespace vok_mobile {

inline constexpr std::string_view kPairingTag = "vok-pair-v2";
inline constexpr std::string_view kAddressPairingTag = "vok-pair-v1";
inline constexpr const char* kOwnerFile = "mobile-owner.json";

std::string pairing_text(const Pinned& pinned, std::string_view code);
std::string address_pairing_text(std::string_view address, std::string_view code);
MobileResult<std::string> qr_svg(std::string_view text);

// The loopback client server's port remembered in "mobile-client-port" of the store folder.
std::optional<std::uint16_t> client_port(const std::filesystem::path& store);

struct MobileOwner {
  std::string subject{};
};

// The owner record of a file's text; none when it is not one.
std::optional<MobileOwner> read_owner(std::string_view text);
std::string owner_text(const MobileOwner& owner);

}  // namespace vok_mobile
