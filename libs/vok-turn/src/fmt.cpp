// The text formatting helpers (see fmt.hpp). Fixed-decimal figures go through fmt's "{:.Nf}",
// which rounds the exact binary value to the nearest decimal, a tie to the even digit.
#include "vok_turn/fmt.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_turn::fmt {

std::string ago(const vok_core::time::DateTime& then) {
  return ago(then, vok_core::time::DateTime::now());
}

std::string ago(const vok_core::time::DateTime& then, const vok_core::time::DateTime& now) {
  const std::int64_t seconds = vok_core::time::millis_between(then, now) / 1000;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return ::fmt::format("{}m ago", seconds / 60);
  if (seconds < 86400) return ::fmt::format("{}h ago", seconds / 3600);
  return ::fmt::format("{}d ago", seconds / 86400);
}

std::string millis(std::uint64_t ms) {
  if (ms < 1000) return ::fmt::format("{}ms", ms);
  return ::fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
}

std::string tokens(std::uint64_t count) {
  if (count < 1000) return ::fmt::format("{}", count);
  const double thousands = static_cast<double>(count) / 1000.0;
  if (count < 10000) return ::fmt::format("{:.1f}k", thousands);
  return ::fmt::format("{:.0f}k", thousands);
}

}  // namespace vok_turn::fmt
