// Model selections: display text, canonical model spec, requested model spec and the reverse
// lookup.
#include "vok_host/model_selection.hpp"

#include <fmt/format.h>

namespace vok_host {

namespace {

using vok_protocol::ModelEffort;
using vok_protocol::ModelProvider;
using vok_protocol::ModelSelection;
using vok_protocol::ModelSummary;

// Both pointers are borrowed from the caller's provider list and are set whenever a `Found`
// exists; they hold only while that list is unchanged.
struct Found {
  const ModelProvider* provider;
  const ModelSummary* model;
};

// If two providers list the same spec, the earlier one wins, and its title is the one displayed.
std::optional<Found> find_model(std::span<const ModelProvider> providers, std::string_view spec) {
  for (const auto& p : providers)
    for (const auto& m : p.models)
      if (m.spec == spec) return Found{&p, &m};
  return std::nullopt;
}

const ModelEffort* find_effort(const ModelSummary& model, std::string_view id) {
  for (const auto& e : model.efforts)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace

// Empty when the spec is not listed or its model lacks the chosen effort, so a stale effort is
// never shown as the plain model.
std::optional<std::string> selection_display(std::span<const ModelProvider> providers,
                                             const ModelSelection& selection) {
  const auto found = find_model(providers, selection.spec);
  if (!found) return std::nullopt;
  if (!selection.effort_id)
    return fmt::format("{} \u00b7 {}", found->provider->title, found->model->title);
  const ModelEffort* effort = find_effort(*found->model, *selection.effort_id);
  if (!effort) return std::nullopt;
  return fmt::format("{} \u00b7 {} \u00b7 {}", found->provider->title, found->model->title,
                     effort->title);
}

// Same checks as `selection_display`, but yields the spec: `m` with effort `high` gives `m@high`.
std::optional<std::string> canonical_selection(std::span<const ModelProvider> providers,
                                               const ModelSelection& selection) {
  const auto found = find_model(providers, selection.spec);
  if (!found) return std::nullopt;
  if (!selection.effort_id) return found->model->spec;
  if (!find_effort(*found->model, *selection.effort_id)) return std::nullopt;
  return fmt::format("{}@{}", found->model->spec, *selection.effort_id);
}

// Looks nothing up, so an unlisted spec or effort passes through as given.
std::string requested_model_spec(const ModelSelection& selection) {
  if (!selection.effort_id) return selection.spec;
  return fmt::format("{}@{}", selection.spec, *selection.effort_id);
}

// Reverses `canonical_selection`; the first model that fits wins.
std::optional<ModelSelection> selection_for_canonical(std::span<const ModelProvider> providers,
                                                      std::string_view text) {
  for (const auto& p : providers)
    for (const auto& m : p.models) {
      if (text == m.spec) return ModelSelection{m.spec, std::nullopt};
      // The size test must come first: it keeps the index in range. The `@` test stops `m` from
      // matching `m2@high`.
      if (text.size() > m.spec.size() && text.starts_with(m.spec) && text[m.spec.size()] == '@') {
        const std::string_view rest = text.substr(m.spec.size() + 1);
        // An unknown effort does not end the search, as a later spec may itself contain `@`: with
        // `m` and `m@x` listed, `m@x@low` fails on `m` and fits `m@x`.
        if (find_effort(m, rest)) return ModelSelection{m.spec, std::string(rest)};
      }
    }
  return std::nullopt;
}

}  // namespace vok_host
