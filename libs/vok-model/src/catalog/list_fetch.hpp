// What the model-list requests of the catalog share (the Ollama tags, the OpenCode Go list,
// each named endpoint's list, the OpenAI and Anthropic lists of a key): the clock their caches
// age by, reading a reply body under a size cap, and the one request and cache of the lists
// written as {"data": [{"id": …}, …]}.
//
// The caches count on `cache_now()`, the monotonic clock plus an offset that only tests move
// (`advance_cache_clock`), so that a test can step past a cache's lifetime without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_model/catalog/list_error.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::catalog::detail {

std::chrono::steady_clock::time_point cache_now();
void advance_cache_clock(std::chrono::seconds by);

// Every list body is read up to 1 MiB: a server that sends without end would otherwise fill
// memory.
inline constexpr std::size_t kListLimit = 1'048'576;

enum class BodyFailure { too_large, unreadable };
// The whole body, failing once more than `limit` bytes have arrived.
vok_core::Expected<std::string, BodyFailure> read_capped(vok_net::http::Response& response,
                                                         std::size_t limit = kListLimit);

using IdList = ModelList;

// One GET of such a list, 3 seconds for the whole exchange, redirects not followed (a request
// that carries a key never follows one), the body read up to 1 MiB: the ids of "data" in
// reply order, or "not reachable" (unreachable), "models: HTTP {status}" (status), "models: not
// a model list" (unreadable).
IdList fetch_ids(std::string url, std::vector<vok_net::http::Header> headers);

// The outcome kept under `key` (which must name the key by a fingerprint, never the key
// itself): a list for 300 seconds, a failure for 20; else `fetch`, kept. The cache's mutex is
// held only for the look-up and the store, never across `fetch`: two callers at once may both
// fetch, the later store wins.
IdList cached_list(const std::string& key, const std::function<IdList()>& fetch);

}  // namespace vok_model::catalog::detail
