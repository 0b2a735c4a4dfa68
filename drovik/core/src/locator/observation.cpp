// Observation requests: the snapshot request, validation and sources.
#include "drovik_core/locator/observation.hpp"

#include <fmt/format.h>

namespace drovik_core {

Result<void> ObservationBudget::validate() const {
  const struct {
    const char* name;
    std::uint64_t value;
    std::uint64_t max;
  } limits[] = {{"max_nodes", max_nodes, 50'000},
                {"max_edges", max_edges, 100'000},
                {"max_children_per_node", max_children_per_node, 4096},
                {"max_field_bytes", max_field_bytes, 65'536},
                {"max_text_bytes", max_text_bytes, 8'388'608}};
  for (const auto& l : limits)
    if (l.value < 1 || l.value > l.max)
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args,
                       fmt::format("{} must be between 1 and {}, got {}", l.name, l.max, l.value)));
  if (max_field_bytes > max_text_bytes)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "max_field_bytes cannot exceed max_text_bytes"));
  return {};
}

namespace {

bool covers(const EvidenceRequirements& root, const EvidenceRequirements& d) {
  const bool r[] = {root.roles,       root.names,  root.descriptions, root.values,
                    root.identifiers, root.states, root.bounds,       root.actions};
  const bool s[] = {d.roles,       d.names,  d.descriptions, d.values,
                    d.identifiers, d.states, d.bounds,       d.actions};
  for (int i = 0; i < 8; ++i)
    if (s[i] && !r[i]) return false;
  return true;
}

}  // namespace

Result<void> EvidencePlan::validate() const {
  if (!root.roles || !descendants.roles)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "role evidence is required for every observation"));
  if (!covers(root, descendants))
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "root evidence must cover descendant evidence"));
  return {};
}

ObservationRequest ObservationRequest::snapshot(const SnapshotOptions& options,
                                                const Deadline& deadline) {
  ObservationRequest r(deadline);
  r.evidence = EvidencePlan::uniform(EvidenceRequirements::all());
  r.budget = ObservationBudget::maxima();
  r.skeleton = options.skeleton;
  r.platform_option = options.platform_option;
  r.surface = options.surface;
  r.max_raw_depth = 50;
  r.max_depth = options.skeleton && options.max_depth > 3 ? std::uint8_t{3} : options.max_depth;
  return r;
}

Result<void> ObservationRequest::validate() const {
  VOK_TRY(budget.validate());
  if (max_raw_depth < 1 || max_raw_depth > 50)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "max_raw_depth must be between 1 and 50"));
  if (max_depth > max_raw_depth)
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args,
                     fmt::format("max depth {} exceeds the supported maximum of {}", max_depth,
                                 max_raw_depth))
            .with_suggestion(fmt::format("Use a max depth of {} or less, or drill into a subtree "
                                         "with snapshot --root <ref>",
                                         max_raw_depth)));
  if (skeleton && max_depth >= 4)
    return std::unexpected(AdapterError(
        ErrorCode::invalid_args, "skeleton observations support a maximum logical depth of 3"));
  VOK_TRY(evidence.validate());
  return {};
}

bool ObservationRequest::hydrates_root_name_from_children() const {
  return evidence.root != evidence.descendants && (evidence.root.names || evidence.root.values);
}

ProcessId ObservationRoot::pid() const {
  if (const WindowInfo* w = as_window()) return w->pid;
  return as_element()->entry.pid;
}

const std::optional<std::string>& ObservationRoot::process_instance() const {
  if (const WindowInfo* w = as_window()) return w->process_instance;
  return as_element()->entry.process_instance;
}

ObservationSource ObservationSource::from_root(const ObservationRoot& root,
                                               SnapshotSurface surface) {
  if (const WindowInfo* w = root.as_window()) return {Window{*w, surface}};
  const auto* e = root.as_element();
  return {Element{std::make_unique<RefEntry>(e->entry), e->label}};
}

}  // namespace drovik_core
