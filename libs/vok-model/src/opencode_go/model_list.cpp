// The OpenCode Go model list and its five-minute cache.
#include "vok_model/opencode_go/model_list.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "catalog/list_fetch.hpp"
#include "json_access.hpp"
#include "vok_core/version.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_os/env.hpp"

namespace vok_model::opencode_go {

namespace {

using Clock = std::chrono::steady_clock;
using catalog::ListError;
using Failure = std::unexpected<ListError>;

// Fetches the model list over HTTP, keeps the ids that are also in kSupported, and remembers the
// last good result in one entry shared by the whole process. listed_models serves that entry under
// its mutex while it is fresh and otherwise calls fetch_models. The lock is not held during the
// request, so callers that find the entry stale at the same time may each fetch.
struct Listed {
  std::mutex mutex;
  std::optional<std::pair<Clock::time_point, std::vector<std::string>>> entry;
};

Listed& listed() {
  static Listed l;
  return l;
}

Failure fail(ListError::Kind kind, std::string_view text) {
  return Failure(ListError(kind, std::string(text)));
}

}  // namespace

catalog::ModelList fetch_models() {
  const std::string origin =
      vok_os::env::get("VOK_OPENCODE_GO_ORIGIN").value_or(std::string(kDefaultOrigin));
  // An origin taken from the environment must use https unless it stays on this computer;
  // otherwise nothing is sent.
  if (!origin.starts_with("https://") && !endpoints::stays_on_this_computer(origin))
    return fail(ListError::Kind::client, "Could not create the model client.");
  // Redirects are handed back instead of followed, so a 3xx answer ends in the status error below.
  const vok_net::http::Client client({.redirects = vok_net::http::Redirects::returned});
  auto response =
      client.send({.url = origin + "/inference/go/v1/models",
                   .headers = {{"User-Agent", std::string("vok/").append(vok_core::kVersion)}},
                   .timeout = std::chrono::seconds(3)},
                  vok_os::sync::CancelToken::never());
  if (!response) {
    // A failure while building the request is a client error; a failure at a later stage counts as
    // unreachable.
    if (response.error().stage == vok_net::http::TransportError::Stage::build)
      return fail(ListError::Kind::client, "Could not create the model client.");
    return fail(ListError::Kind::unreachable, "Models unavailable. Try again.");
  }
  if (response->status() < 200 || response->status() > 299)
    return fail(ListError::Kind::status, "Models: HTTP " + std::to_string(response->status()));
  auto body = catalog::detail::read_capped(*response);
  if (!body)
    return fail(ListError::Kind::unreadable, body.error() == catalog::detail::BodyFailure::too_large
                                                 ? "Model list is too large."
                                                 : "Could not read the model list.");
  auto parsed = vok_core::json::parse(*body);
  if (!parsed) return fail(ListError::Kind::unreadable, "Invalid model list.");
  const auto* data = jsonx::at(*parsed, "data");
  if (!data || !data->is_array()) return fail(ListError::Kind::unreadable, "Invalid model list.");
  std::vector<std::string> out;
  // Walking kSupported rather than the answer fixes the order of the result and makes an id that
  // the service repeats count once. No match at all gives an empty list, which is still a success.
  for (std::string_view model : kSupported)
    if (std::any_of(data->begin(), data->end(),
                    [&](const auto& e) { return jsonx::str(jsonx::at(e, "id")) == model; }))
      out.emplace_back(model);
  return out;
}

catalog::ModelList listed_models() {
  auto& l = listed();
  {
    std::lock_guard lock(l.mutex);
    // An entry 299 seconds old is served as a copy; at 300 seconds it is fetched again.
    if (l.entry && catalog::detail::cache_now() - l.entry->first < std::chrono::seconds(300))
      return l.entry->second;
  }
  auto fetched = fetch_models();
  // Only a success is stored. A failed fetch returns its error, even if an expired list is still
  // held.
  if (fetched) {
    std::lock_guard lock(l.mutex);
    l.entry.emplace(catalog::detail::cache_now(), *fetched);
  }
  return fetched;
}

}  // namespace vok_model::opencode_go
