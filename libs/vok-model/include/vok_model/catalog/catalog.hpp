// The model catalog: the one list of model back ends the person can choose from, probed
// afresh on every call. In this order: the claude and codex subscriptions, the local Ollama
// server, the Anthropic, OpenAI and OpenCode Go keys, each named endpoint, then each model
// account; retired models are left out; each entry carries the last failure a turn met on it
// (failures.hpp). It never fails: a probe's failure is its entry's
// `ready`, `detail` and `fix`.
//
// Probes run at once, each on a thread of its own: the two program status checks, the codex
// model list, the Ollama probe, every endpoint probe, and the OpenCode Go, Anthropic and
// OpenAI lists (each asked only when its key is there; a vendor whose list fails is not
// ready, and its detail says why). Then the account entries, at most four probes at a time,
// appended in the order they finish. A call takes about as long as its slowest probe, each bounded
// by its own time limit (2 seconds for Ollama, 3 for each model list).
#pragma once

#include <vector>

#include "vok_model/catalog/backend.hpp"

namespace vok_model::catalog {

std::vector<Backend> catalog();

}  // namespace vok_model::catalog
