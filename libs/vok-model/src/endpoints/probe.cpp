// The endpoint probe and its process-wide model-list cache.
#include "vok_model/endpoints/probe.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "catalog/list_fetch.hpp"
#include "json_access.hpp"
#include "vok_core/hash.hpp"

namespace vok_model::endpoints {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  Clock::time_point at;
  ModelList outcome;
};

struct Listed {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> map;
};

Listed& listed() {
  static Listed l;
  return l;
}

std::string cache_key(const Endpoint& e, const std::optional<std::string>& key) {
  return fmt::format("{}|{}|{}", e.name, e.base_url, key ? vok_core::hash::blake3_hex(*key) : "");
}

bool fresh(const Entry& e, Clock::time_point now) {
  const auto limit = e.outcome ? std::chrono::seconds(300) : std::chrono::seconds(20);
  return now - e.at < limit;
}

}  // namespace

ModelList fetch_models(const Endpoint& e) {
  std::vector<vok_net::http::Header> headers;
  // A bearer key never crosses the network in clear.
  if (e.base_url.starts_with("https://") || stays_on_this_computer(e.base_url))
    if (auto key = e.api_key())
      headers.push_back({"Authorization", "Bearer " + *key, /*sensitive=*/true});
  const vok_net::http::Client client({.redirects = vok_net::http::Redirects::returned});
  auto response = client.send({.url = e.base_url + "/models",
                               .headers = std::move(headers),
                               .timeout = std::chrono::seconds(3)},
                              vok_os::sync::CancelToken::never());
  using catalog::ListError;
  if (!response) return std::unexpected(ListError(ListError::Kind::unreachable, "not reachable"));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        ListError(ListError::Kind::status, fmt::format("models: HTTP {}", response->status())));
  const ListError not_a_list(ListError::Kind::unreadable, "models: not a model list");
  auto body = catalog::detail::read_capped(*response);
  if (!body) return std::unexpected(not_a_list);
  auto parsed = vok_core::json::parse(*body);
  if (!parsed) return std::unexpected(not_a_list);
  std::vector<std::string> ids;
  if (const auto* data = jsonx::at(*parsed, "data"); data && data->is_array())
    for (const auto& item : *data)
      if (auto id = jsonx::str(jsonx::at(item, "id"))) ids.emplace_back(*id);
  return ids;
}

ModelList models(const Endpoint& e) {
  const std::string k = cache_key(e, e.api_key());
  auto& l = listed();
  {
    std::lock_guard lock(l.mutex);
    if (auto it = l.map.find(k);
        it != l.map.end() && fresh(it->second, catalog::detail::cache_now()))
      return it->second.outcome;
  }
  ModelList outcome = fetch_models(e);
  std::lock_guard lock(l.mutex);
  l.map.insert_or_assign(k, Entry{catalog::detail::cache_now(), outcome});
  return outcome;
}

catalog::Backend backend(const Endpoint& e) {
  const bool has_key = e.has_key();
  ModelList outcome = models(e);
  catalog::Backend b;
  b.provider = e.name;
  b.label = e.label;
  b.kind = catalog::BackendKind::Endpoint;
  if (!has_key) {
    b.detail = fmt::format("no key ({})", e.key_var());
  } else if (!outcome) {
    b.detail = outcome.error().message();
  } else if (outcome->empty()) {
    b.detail = "no models";
  } else {
    b.detail = "connected";
    b.ready = true;
    b.models = std::move(*outcome);
  }
  return b;
}

}  // namespace vok_model::endpoints
