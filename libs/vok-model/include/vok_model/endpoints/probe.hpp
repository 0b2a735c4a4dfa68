// The catalog entry of one named endpoint: whether a key is known for it, whether it
// answers, and which models it offers. GET "{base_url}/models", 3 seconds for the whole
// exchange, the key (when there is one) as a bearer token; redirects are not followed (a
// request that carries a key never follows one) and the body is read up to 1 MiB. An
// "http://" address off this computer is asked without the key.
//
// Outcomes are kept in the catalog's list cache by "{name}|{base_url}|{fingerprint}", the
// fingerprint being the BLAKE3 hex of the key (empty without one), never the key: a list for
// 300 seconds, a failure for 20. Its mutex is held only for the look-up and the store, never
// across the request; two probes at once may both ask, the later store wins.
#pragma once

#include <string>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_model/catalog/backend.hpp"
#include "vok_model/catalog/list_error.hpp"
#include "vok_model/endpoints/endpoint.hpp"

namespace vok_model::endpoints {

using catalog::ModelList;

// The endpoint's entry (kind endpoint); never fails: a failure is its `detail`.
catalog::Backend backend(const Endpoint& endpoint);
// The model list through the cache.
ModelList models(const Endpoint& endpoint);
// One request: the ids of "data" in reply order, or "not reachable" (unreachable), "models:
// HTTP {status}" (status), "models: not a model list" (unreadable).
ModelList fetch_models(const Endpoint& endpoint);

}  // namespace vok_model::endpoints
