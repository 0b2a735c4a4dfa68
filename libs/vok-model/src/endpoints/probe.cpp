// The endpoint probe and its process-wide model-list cache.
#include "vok_model/endpoints/probe.hpp"

#include <fmt/format.h>

#include "catalog/list_fetch.hpp"
#include "vok_core/hash.hpp"

namespace vok_model::endpoints {

namespace {

std::string cache_key(const Endpoint& e, const std::optional<std::string>& key) {
  return fmt::format("{}|{}|{}", e.name, e.base_url, key ? vok_core::hash::blake3_hex(*key) : "");
}

}  // namespace

ModelList fetch_models(const Endpoint& e) {
  std::vector<vok_net::http::Header> headers;
  // A bearer key never crosses the network in clear.
  if (e.base_url.starts_with("https://") || stays_on_this_computer(e.base_url))
    if (auto key = e.api_key())
      headers.push_back({"Authorization", "Bearer " + *key, /*sensitive=*/true});
  return catalog::detail::fetch_ids(e.base_url + "/models", std::move(headers));
}

ModelList models(const Endpoint& e) {
  return catalog::detail::cached_list(cache_key(e, e.api_key()), [&] { return fetch_models(e); });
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
