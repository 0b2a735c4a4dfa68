// The catalog's cache clock and capped body reads.
#include "catalog/list_fetch.hpp"

#include <atomic>

namespace vok_model::catalog::detail {

namespace {
std::atomic<std::int64_t> g_offset_s{0};
}

std::chrono::steady_clock::time_point cache_now() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(g_offset_s.load());
}

void advance_cache_clock(std::chrono::seconds by) {
  g_offset_s += by.count();
}

vok_core::Expected<std::string, BodyFailure> read_capped(vok_net::http::Response& response,
                                                         std::size_t limit) {
  std::string body;
  while (true) {
    auto more = response.read_some(body);
    if (!more) return std::unexpected(BodyFailure::unreadable);
    if (body.size() > limit) return std::unexpected(BodyFailure::too_large);
    if (!*more) return body;
  }
}

}  // namespace vok_model::catalog::detail
