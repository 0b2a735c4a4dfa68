// The OpenAI and Anthropic model lists of a key, through the catalog's list cache.
#include "vok_model/catalog/vendor_models.hpp"

#include <fmt/format.h>

#include "catalog/list_fetch.hpp"
#include "vok_core/hash.hpp"
#include "vok_model/anthropic/anthropic.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/openai/openai.hpp"
#include "vok_os/env.hpp"

namespace vok_model::catalog {

VendorList vendor_models(std::string_view provider, const std::string& key) {
  // Every provider name other than "anthropic" takes the OpenAI address and headers.
  const bool anthropic = provider == "anthropic";
  std::string base =
      vok_os::env::get(anthropic ? "ANTHROPIC_BASE_URL" : "OPENAI_BASE_URL")
          .value_or(std::string(anthropic ? anthropic::kDefaultBase : openai::kDefaultBase));
  while (base.ends_with('/')) base.pop_back();
  // The test comes before the cache, so a refused base address gets an error even if a list was
  // fetched earlier. Plain http is accepted only for this computer.
  if (!base.starts_with("https://") && !endpoints::stays_on_this_computer(base))
    return std::unexpected(
        ListError(ListError::Kind::client, fmt::format("models: the key is not sent to {}", base)));
  // The key enters as a hash, so its text is not in the cache key. Since trailing slashes are gone
  // by now, a base written with or without one shares an entry.
  const std::string cache_key =
      fmt::format("vendor|{}|{}|{}", provider, base, vok_core::hash::blake3_hex(key));
  // The lambda borrows the locals by reference, so it must not run after this function returns.
  return detail::cached_list(cache_key, [&]() -> VendorList {
    std::vector<vok_net::http::Header> headers;
    if (anthropic) {
      headers.push_back({"x-api-key", key, /*sensitive=*/true});
      headers.push_back({"anthropic-version", "2023-06-01"});
      return detail::fetch_ids(base + "/models?limit=1000", std::move(headers));
    }
    headers.push_back({"Authorization", "Bearer " + key, /*sensitive=*/true});
    return detail::fetch_ids(base + "/models", std::move(headers));
  });
}

}  // namespace vok_model::catalog
