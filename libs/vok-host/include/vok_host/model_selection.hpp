// Model selections of paired clients: a chosen model spec with an optional reasoning effort,
// turned into the texts the rest of the system uses and back. Pure functions over the
// provider list in its given order; they change nothing.
//
// The canonical model spec of a selection is the model's spec alone or "spec@effort". Finding the
// model of a selection takes the first model, over providers and their models in order,
// whose spec equals the selection's exactly; only that one counts, even when a later one
// would list the effort.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_protocol/models.hpp"

namespace vok_host {

// "{provider title} · {model title}", with " · {effort title}" for an effort; none when the
// model or its effort is not offered.
std::optional<std::string> selection_display(std::span<const vok_protocol::ModelProvider> providers,
                                             const vok_protocol::ModelSelection& selection);
// The model spec, or "spec@effort" when the model lists the effort; none otherwise.
std::optional<std::string> canonical_selection(
    std::span<const vok_protocol::ModelProvider> providers,
    const vok_protocol::ModelSelection& selection);
// The model spec, or "spec@effort", unchecked.
std::string requested_model_spec(const vok_protocol::ModelSelection& selection);
// The selection whose canonical spec is `text`: a model's exact spec first, else a model's
// spec, "@" and one of its effort ids, model by model in order.
std::optional<vok_protocol::ModelSelection> selection_for_canonical(
    std::span<const vok_protocol::ModelProvider> providers, std::string_view text);

}  // namespace vok_host
