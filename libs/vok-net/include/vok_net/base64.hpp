// Standard base64 (RFC 4648 alphabet, "=" fill) for pictures and images on the wire.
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

}  // namespace vok_net
