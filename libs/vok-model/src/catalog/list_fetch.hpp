// What the model-list requests of the catalog share (the Ollama tags, the OpenCode Go list,
// each named endpoint's list): the clock their caches age by, and reading a reply body under
// a size cap.
//
// The caches count on `cache_now()`, the monotonic clock plus an offset that only tests move
// (`advance_cache_clock`), so that a test can step past a cache's lifetime without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "vok_core/result.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::catalog::detail {

std::chrono::steady_clock::time_point cache_now();
void advance_cache_clock(std::chrono::seconds by);

// Every list body is read up to 1 MiB.
inline constexpr std::size_t kListLimit = 1'048'576;

enum class BodyFailure { too_large, unreadable };
// The whole body, failing once more than `limit` bytes have arrived.
vok_core::Expected<std::string, BodyFailure> read_capped(vok_net::http::Response& response,
                                                         std::size_t limit = kListLimit);

}  // namespace vok_model::catalog::detail
