// The distiller set's default and the VOK_WHOLE_RESULT_TOKENS setting it reads.
#include <cstdlib>
#include <limits>

#include "vok_core/text/utf8.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_runtime::distill {

std::uint32_t whole_below_from(std::optional<std::string_view> value) {
  if (!value || !vok_core::text::valid_utf8(*value)) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t whole_below_from_env() {
  const char* value = std::getenv("VOK_WHOLE_RESULT_TOKENS");
  return whole_below_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

DistillerSet DistillerSet::defaults() {
  return DistillerSet{.distillers = {}, .whole_below = whole_below_from_env(), .common = true};
}

}  // namespace vok_runtime::distill
