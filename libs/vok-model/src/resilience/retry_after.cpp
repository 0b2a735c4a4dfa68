// Reading the wait a server asks for from "retry-after-ms" and "retry-after".
#include "vok_model/resilience/retry_after.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "vok_core/text/ascii.hpp"

namespace vok_model::resilience {

namespace {

// A header value as text: visible ASCII, blanks and tabs only.
bool is_text(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// Decimal floating-point: sign? (digits [. digits?] | . digits) ([eE] sign? digits)?
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Seconds as a duration; negative, infinite or too large values give none.
std::optional<std::chrono::nanoseconds> to_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 9.2e9) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::optional<double> number_header(const vok_net::http::Headers& headers, std::string_view name) {
  auto v = vok_net::http::find_header(headers, name);
  if (!v || !is_text(*v)) return std::nullopt;
  return parse_decimal(vok_core::text::trim_ascii(*v, " \t"));
}

}  // namespace

std::optional<std::chrono::nanoseconds> retry_after(const vok_net::http::Headers& headers) {
  if (auto ms = number_header(headers, "retry-after-ms")) return to_duration(*ms / 1000.0);
  if (auto s = number_header(headers, "retry-after")) return to_duration(*s);
  return std::nullopt;
}

}  // namespace vok_model::resilience
