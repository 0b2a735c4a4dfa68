// The Ollama probe of the catalog.
#include "vok_model/catalog/ollama_models.hpp"

#include <algorithm>

#include "catalog/list_fetch.hpp"
#include "json_access.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_model/ollama/ollama.hpp"
#include "vok_os/env.hpp"

namespace vok_model::catalog {

namespace {

constexpr std::string_view kNotRunning = "not running";

bool http_address(std::string_view base) {
  const std::string lower = vok_core::text::ascii_lower(base.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

ModelList ollama_models() {
  const std::string base =
      vok_os::env::get("OLLAMA_HOST").value_or(std::string(ollama::kDefaultBase));
  // libcurl would guess a scheme for "host:port"; an address without one is not usable.
  const ListError not_running(ListError::Kind::unreachable, std::string(kNotRunning));
  if (!http_address(base)) return std::unexpected(not_running);
  const vok_net::http::Client client;
  // The token never cancels, so the two second timeout is what keeps a silent host from holding up
  // the catalog.
  auto response = client.send({.url = base + "/api/tags", .timeout = std::chrono::seconds(2)},
                              vok_os::sync::CancelToken::never());
  // A failed request gives the same answer as an unusable address, while a reply that cannot be
  // read or parsed is reported as unreadable with its own text.
  if (!response) return std::unexpected(not_running);
  auto body = response->read_all(detail::kListLimit);
  if (!body) return std::unexpected(ListError(ListError::Kind::unreadable, body.error().text()));
  auto parsed = vok_core::json::parse(*body);
  if (!parsed)
    return std::unexpected(ListError(ListError::Kind::unreadable, parsed.error().message()));
  std::vector<std::string> names;
  // A reply without a "models" array gives an empty list, not an error, and entries without a
  // string name are skipped.
  if (const auto* models = jsonx::at(*parsed, "models"); models && models->is_array())
    for (const auto& m : *models)
      if (auto name = jsonx::str(jsonx::at(m, "name"))) names.emplace_back(*name);
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace vok_model::catalog
