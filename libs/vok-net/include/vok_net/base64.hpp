// Standard base64 (RFC 4648 alphabet, "=" fill) for pictures and images on the wire, and the
// URL-safe form without fill for tokens, keys and signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vok_net {

std::string base64(std::string_view bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without "=" fill (RFC 4648 section 5).
std::string base64url(std::string_view bytes);
// Strict decoding: length a multiple of four, "=" only as the final fill, no other
// characters. None when the text is not such base64.
std::optional<std::string> base64_decode(std::string_view text);
// Strict decoding of the URL-safe form: no "=", no other character, no length that leaves a
// lone character, and the bits after the last byte zero (so each byte string has one text).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vok_net
