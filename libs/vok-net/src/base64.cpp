// Standard base64 and its URL-safe form: encoding and strict decoding.
#include "vok_net/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vok_net {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Evaluated at compile time for kDecode. Every byte outside the alphabet maps to -1, "=" included,
// so a decoder recognises a bad character by its sign alone.
constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  // The bound is 64, not the size of kAlphabet, whose closing NUL would otherwise make byte 0
  // decode as 64.
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = decode_table();

// The two letters of every 12 bits, so a group of three bytes is written in two lookups.
constexpr std::array<std::array<char, 2>, 4096> pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  // The high six bits of the index pick the first letter and the low six the second: 1 gives "AB",
  // 64 gives "BA".
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}
constexpr auto kPairs = pair_table();
}  // namespace

std::string base64(std::string_view bytes) {
  // The length rounds up to whole groups, so 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Filling
  // with "=" up front puts the padding in place before any letter is written.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    // For "Man", v is 0x4D616E: the upper half 0x4D6 gives "TW", the lower half 0x16E gives "Fu".
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
  }
  // The last one or two bytes; the rest of the group stays "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The second byte is read only when there is one; otherwise its bits are zero, so "M" becomes
    // "TQ==".
    const std::uint32_t v = (p[i] << 16) | (rest == 2 ? p[i + 1] << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Empty text has to leave here, because text.size() - 4 below would wrap around.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  // Every group but the last holds four letters of the alphabet.
  const std::size_t full = text.size() - 4;
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const int a = kDecode[t[i]], b = kDecode[t[i + 1]], c = kDecode[t[i + 2]],
              d = kDecode[t[i + 3]];
    // A single -1 makes the OR negative, so one test covers all four letters.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    o[0] = static_cast<char>((v >> 16) & 0xFF);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  // The last group: "=" only fills its end, at most two of them.
  int pad = 0;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const unsigned char c = t[full + k];
    if (c == '=') {
      // One byte already needs two letters, so "=" can't stand in the first two places.
      if (k < 2) return std::nullopt;
      ++pad;
      // The shift keeps the earlier letters at their usual positions: "TQ==" ends as 0x4D0000,
      // whose top byte is "M".
      v <<= 6;
      continue;
    }
    // A letter after "=" is refused too, as in "TQ=a".
    if (pad > 0 || kDecode[c] < 0) return std::nullopt;
    v = (v << 6) | static_cast<std::uint32_t>(kDecode[c]);
  }
  o[0] = static_cast<char>((v >> 16) & 0xFF);
  if (pad < 2) o[1] = static_cast<char>((v >> 8) & 0xFF);
  if (pad < 1) o[2] = static_cast<char>(v & 0xFF);
  // The buffer was sized for a full last group; each "=" stands for one byte too many.
  out.erase(out.size() - static_cast<std::size_t>(pad));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A lone last letter carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // At most 12 bits are still waiting here, so the mask drops only bits already written out.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Two or three final letters leave 4 or 2 unused bits, which must be zero: "TQ" decodes to "M",
  // while "TR" is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace vok_net
