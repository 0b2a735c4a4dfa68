// The catalog's cache clock and capped body reads.
#include "catalog/list_fetch.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "json_access.hpp"
#include "vok_core/json/codec.hpp"

namespace vok_model::catalog::detail {

namespace {

// Fetches model lists over HTTP and keeps each outcome, failures included, for a limited time. A
// look-up that finds nothing fresh under its key runs the fetch it was given and stores what came
// back. Ages are measured on a clock shifted by this offset, so moving it ages every kept list at
// once.
std::atomic<std::int64_t> g_offset_s{0};

struct Kept {
  std::chrono::steady_clock::time_point at;
  IdList outcome;
};

struct Lists {
  std::mutex mutex;
  std::map<std::string, Kept, std::less<>> map;
};

Lists& lists() {
  static Lists l;
  return l;
}

bool fresh(const Kept& k, std::chrono::steady_clock::time_point now) {
  // A failure is kept for less time, so that a server that comes back is soon noticed. The
  // comparison is strict: a list is fresh at 299 s and stale at 300 s.
  const auto limit = k.outcome ? std::chrono::seconds(300) : std::chrono::seconds(20);
  return now - k.at < limit;
}

}  // namespace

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
    // The body grows over the reads, so its size is the total so far. Exactly `limit` bytes still
    // pass; the check follows the read, so the text may briefly be longer than the limit.
    if (body.size() > limit) return std::unexpected(BodyFailure::too_large);
    if (!*more) return body;
  }
}

IdList fetch_ids(std::string url, std::vector<vok_net::http::Header> headers) {
  const vok_net::http::Client client({.redirects = vok_net::http::Redirects::returned});
  auto response = client.send(
      {.url = std::move(url), .headers = std::move(headers), .timeout = std::chrono::seconds(3)},
      vok_os::sync::CancelToken::never());
  if (!response) return std::unexpected(ListError(ListError::Kind::unreachable, "not reachable"));
  // Redirects are returned rather than followed, so a 302 lands here and is reported as "models:
  // HTTP 302".
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        ListError(ListError::Kind::status, fmt::format("models: HTTP {}", response->status())));
  const ListError not_a_list(ListError::Kind::unreadable, "models: not a model list");
  auto body = read_capped(*response);
  if (!body) return std::unexpected(not_a_list);
  auto parsed = vok_core::json::parse(*body);
  if (!parsed) return std::unexpected(not_a_list);
  std::vector<std::string> ids;
  if (const auto* data = jsonx::at(*parsed, "data"); data && data->is_array())
    for (const auto& item : *data)
      if (auto id = jsonx::str(jsonx::at(item, "id"))) ids.emplace_back(*id);
  return ids;
}

IdList cached_list(const std::string& key, const std::function<IdList()>& fetch) {
  auto& l = lists();
  {
    std::lock_guard lock(l.mutex);
    if (auto it = l.map.find(key); it != l.map.end() && fresh(it->second, cache_now()))
      return it->second.outcome;
  }
  // Runs with no lock held, so a slow server does not block look-ups of other keys.
  IdList outcome = fetch();
  std::lock_guard lock(l.mutex);
  // The age starts when the fetch has ended, not when it began. A stale entry under the key, or
  // one another caller stored meanwhile, is replaced.
  l.map.insert_or_assign(key, Kept{cache_now(), outcome});
  return outcome;
}

}  // namespace vok_model::catalog::detail
