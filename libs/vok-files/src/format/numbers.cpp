// The number readers of the office formats.
#include "vok_files/format/numbers.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "vok_core/text/ascii.hpp"

namespace vok_files::format {

// The whole text must be a number: blanks, hex digits or a trailing unit give nullopt.
std::optional<double> parse_double(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    // The sign is taken off by hand because from_chars refuses a leading "+". A second sign must
    // then be refused here, or "+-5" would be read as -5.
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const std::string lower = vok_core::text::ascii_lower(text);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  for (const char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-'))
      return std::nullopt;
  double x = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  // from_chars stops at the first character it cannot use: "1.5e" ends before the "e" and is
  // refused.
  if (end != text.data() + text.size()) return std::nullopt;
  // Out of range: what the value rounds to (an infinity, or a zero).
  if (ec == std::errc::result_out_of_range)
    x = std::strtod(std::string(text).c_str(), nullptr);
  else if (ec != std::errc())
    return std::nullopt;
  return negative ? -x : x;
}

// A "-" is refused, since from_chars takes no minus for unsigned types, and 4294967296 gives
// nullopt rather than wrapping to 0.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace vok_files::format
