// Reading one escape of a JSON string literal, and the plain run of a string's bytes (see
// escape.hpp).
#include "vok_core/json/escape.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vok_core/text/utf8.hpp"

namespace vok_core::json {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p`; stops at the first that is missing (eof) or not a digit (invalid).
EscapeStep hex4(const char*& p, const char* end, unsigned& cp) {
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    if (p == end) return EscapeStep::eof;
    const int h = hex_digit(*p);
    if (h < 0) return EscapeStep::invalid;
    cp = cp * 16 + static_cast<unsigned>(h);
    ++p;
  }
  return EscapeStep::ok;
}

}  // namespace

EscapeStep read_escape(const char*& p, const char* end, std::string& out) {
  if (p == end) return EscapeStep::eof;
  switch (*p++) {
    case '"':
      out.push_back('"');
      return EscapeStep::ok;
    case '\\':
      out.push_back('\\');
      return EscapeStep::ok;
    case '/':
      out.push_back('/');
      return EscapeStep::ok;
    case 'b':
      out.push_back('\b');
      return EscapeStep::ok;
    case 'f':
      out.push_back('\f');
      return EscapeStep::ok;
    case 'n':
      out.push_back('\n');
      return EscapeStep::ok;
    case 'r':
      out.push_back('\r');
      return EscapeStep::ok;
    case 't':
      out.push_back('\t');
      return EscapeStep::ok;
    case 'u':
      break;
    default:
      return EscapeStep::invalid;
  }
  unsigned cp;
  if (const EscapeStep s = hex4(p, end, cp); s != EscapeStep::ok) return s;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return EscapeStep::lone_surrogate;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
      if (p == end || (p[0] == '\\' && end - p < 2)) return EscapeStep::eof;
      return EscapeStep::unexpected_end_of_hex;
    }
    p += 2;
    unsigned lo;
    if (const EscapeStep s = hex4(p, end, lo); s != EscapeStep::ok) return s;
    if (lo < 0xDC00 || lo > 0xDFFF) return EscapeStep::lone_surrogate;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(cp));
  return EscapeStep::ok;
}

std::size_t plain_run(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // A signed byte below 0x20 is a control character or, negative, one of 0x80 and up.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i flagged =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int found = _mm_movemask_epi8(flagged); found != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (((w & highs) | ((w - 0x20 * ones) & ~w & highs) | has_zero(w ^ ('"' * ones)) |
         has_zero(w ^ ('\\' * ones))) != 0)
      break;
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace vok_core::json
