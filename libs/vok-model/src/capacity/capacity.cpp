// Capacity::for_provider: the default capacity of an account key, with the provider's
// VOK_<PROVIDER>_CONCURRENCY read on every call (nothing cached).
#include "vok_model/capacity/capacity.hpp"

#include <limits>
#include <string>

#include "vok_os/env.hpp"

namespace vok_model::capacity {

std::string_view provider_of(std::string_view account) {
  return account.substr(0, account.find('~'));
}

Capacity Capacity::for_provider(std::string_view account) {
  const std::string_view provider = provider_of(account);
  std::string name = "VOK_";
  for (const char c : provider) name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  name += "_CONCURRENCY";

  std::uint64_t n = (provider == "claude" || provider == "codex") ? 2 : 4;
  // The value is taken exactly as set: no trimming, so " 3" falls back to the default.
  if (const auto v = vok_os::env::get(name))
    if (const auto parsed =
            vok_os::env::parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max()))
      n = *parsed;
  Capacity c;
  c.max_concurrent = n == 0 ? 1 : static_cast<std::size_t>(n);
  c.min_gap_ms = 0;
  c.max_sessions = 8;
  return c;
}

}  // namespace vok_model::capacity
