// Hydration of selected locator matches into fresh, verified refs.
#include "drovik_core/locator/materialize.hpp"
#include "drovik_core/observe/live_locator.hpp"
#include "drovik_core/observe/renderer_accessibility.hpp"
#include "drovik_core/refs/identity.hpp"
#include "drovik_core/refs/ref_alloc.hpp"
#include "drovik_core/tree/accname.hpp"
#include "drovik_core/tree/role.hpp"
#include "drovik_core/tree/roles.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace drovik_core::hydrate {

namespace {

bool has_identity(const RefEntry& e) {
  return (e.identity.retained_object && !is_blank(*e.identity.retained_object)) ||
         (e.identity.identifier && !is_blank(e.identity.identifier->text)) ||
         has_stable_text_identity(e);
}

AdapterError deadline_passed() {
  return errors::timeout("Selected locator hydration exceeded its deadline");
}

AdapterError changed() {
  return AdapterError(ErrorCode::stale_ref, "Selected locator changed during hydration")
      .with_suggestion("Retry the locator against the current accessibility tree");
}

AdapterError evidence_incomplete(const ObservedTree& tree, const ObservedNode* root,
                                 const LocatorQuery& q, bool flag) {
  json::Value unknown = nullptr;
  if (root) {
    const LocatorEvidence& e = root->evidence;
    bool bounds_unknown;
    if (flag) {
      bounds_unknown = e.refined_bounds.is_not_read() ||
                       (e.refined_bounds.is_absent() && e.bounds.is_not_read());
    } else {
      bounds_unknown = e.bounds.is_not_read();
    }
    unknown = json::Value{{"role", e.role.is_not_read()},
                          {"name", e.name.is_not_read()},
                          {"description", e.description.is_not_read()},
                          {"value", e.value.is_not_read()},
                          {"identifiers", !e.identifiers.exhaustive},
                          {"states", e.states.is_not_read()},
                          {"bounds", bounds_unknown},
                          {"actions", e.actions.is_not_read()}};
  }
  return errors::timeout("Selected locator evidence was incomplete")
      .with_details(json::Value{{"kind", "locator_selected_evidence_incomplete"},
                                {"retryable", true},
                                {"structurally_complete", tree.structurally_complete()},
                                {"root_count", tree.roots().size()},
                                {"required",
                                 {{"name", q.name.has_value()},
                                  {"description", q.description.has_value()},
                                  {"value", q.value.has_value()},
                                  {"identifiers", q.identifier.has_value()},
                                  {"states", true},
                                  {"bounds", true},
                                  {"actions", true}}},
                                {"unknown", std::move(unknown)},
                                {"query_stats", to_json(tree.stats())}});
}

Result<void> record_match(LocatorMatch& match, RefEntry entry, std::string name,
                          std::optional<std::string> value, RefMap& table) {
  match.data.role = entry.identity.role;
  match.data.name = std::move(name);
  match.data.value = std::move(value);
  match.data.states = entry.capabilities.states;
  match.data.ref_able = is_ref_able_role_actions(entry.identity.role, entry.capabilities.actions);
  if (match.data.ref_able) {
    VOK_TRY(validate_ref_entry(entry));
    match.data.ref = VOK_TRY(table.allocate_validated(entry));
  }
  match.entry = std::move(entry);
  return {};
}

}  // namespace

AdapterError anchor_missing(const RefEntry& entry) {
  return AdapterError(ErrorCode::stale_ref,
                      "Selected locator lacks a verifiable identity or geometry anchor")
      .with_suggestion("Use a locator that resolves to an element with stable identity or bounds")
      .with_details(json::Value{{"kind", "locator_selected_anchor_missing"},
                                {"retryable", false},
                                {"role", entry.identity.role},
                                {"path_len", entry.scope.path.size()},
                                {"has_identity", has_identity(entry)},
                                {"has_bounds", entry.bounds_hash.has_value()}});
}

Result<void> selected_matches(const Platform& platform, const LocatorQuery& query,
                              const LocatorQueryOptions& options, LocatorResolution& resolution) {
  RefMap table;
  for (LocatorMatch& match : resolution.matches) {
    if (options.deadline.is_expired()) return std::unexpected(deadline_passed());
    const RefEntry old = match.entry;
    const bool identity = has_identity(old);
    const bool bounds = old.bounds_hash.has_value();
    vok_os::log::debug("drovik_core::locator::live_locator::hydrate",
                       "hydrating selected locator anchor",
                       {{"role", old.identity.role},
                        {"path_len", std::to_string(old.scope.path.size())},
                        {"has_identity", identity ? "true" : "false"},
                        {"has_bounds", bounds ? "true" : "false"}});
    if (!identity && !bounds) return std::unexpected(anchor_missing(old));
    if (match.fully_observed) {
      VOK_TRY(record_match(match, old, old.identity.name.value_or(""), old.identity.value, table));
      continue;
    }
    NativeHandle element = VOK_TRY(platform.tree.resolve_locator_anchor(old, options.deadline));
    if (options.deadline.is_expired()) return std::unexpected(deadline_passed());
    ObservationRequest request(options.deadline);
    request.evidence.root = EvidenceRequirements::all();
    request.evidence.descendants = EvidenceRequirements::query(query);
    request.surface = old.source.surface;
    if (reads_subtree(query)) {
      request.max_raw_depth = options.max_raw_depth;
      request.max_depth = options.max_raw_depth;
    } else {
      request.max_raw_depth = 1;
      request.max_depth = 0;
    }
    VOK_TRY(request.validate());
    ObservedTree tree = VOK_TRY(renderer_accessibility::observe_tree(
        platform, ObservationRoot::element(*element, old), std::move(request)));
    tree.stats().reads.counts.observation_attempts =
        std::max<std::uint64_t>(tree.stats().reads.counts.observation_attempts, 1);
    resolution.stats.merge_observation(tree.stats());
    if (tree.roots().size() != 1)
      return std::unexpected(evidence_incomplete(tree, nullptr, query, identity));
    const std::uint32_t root_index = tree.roots()[0];
    if (root_index >= tree.nodes().size())
      return std::unexpected(AdapterError(ErrorCode::internal, "hydrated locator root is missing"));
    const ObservedNode& root = tree.nodes()[root_index];
    const LocatorEvidence& e = root.evidence;
    bool incomplete = e.role.is_not_read() || (query.name && e.name.is_not_read()) ||
                      (query.description && e.description.is_not_read()) ||
                      (query.value && e.value.is_not_read()) ||
                      (query.identifier && !e.identifiers.exhaustive) || e.states.is_not_read() ||
                      e.actions.is_not_read();
    if (!identity) {
      incomplete = incomplete || e.role.is_absent() || e.bounds.is_not_read();
    } else if (e.refined_bounds.has_value()) {
      incomplete = incomplete || e.role.is_absent();
    } else if (e.refined_bounds.is_absent()) {
      incomplete = incomplete || e.role.is_absent() || e.bounds.is_not_read();
    } else {
      incomplete = true;
    }
    if (incomplete) return std::unexpected(evidence_incomplete(tree, &root, query, identity));
    if (!e.role.has_value() || role_from_token(e.role.value()) == Role::unknown ||
        e.role.value() != old.identity.role)
      return std::unexpected(changed());
    const LocatorField<Rect>& geometry =
        old.bounds_origin == BoundsOrigin::refined ? e.refined_bounds : e.bounds;
    const bool geometry_agrees = old.bounds_hash.has_value() && geometry.has_value() &&
                                 geometry.value().bounds_hash() == old.bounds_hash;
    const auto same_geometry = [&] { return geometry_agrees; };
    const LiveTexts texts{e.name, e.value, e.description};
    const bool token = old.identity.retained_object && !is_blank(*old.identity.retained_object);
    if (token) {
      if (identity_match(old, texts, e.identifiers) != IdentityVerdict::match)
        return std::unexpected(changed());
    } else if (identity) {
      const IdentityVerdict v = identity_match(old, texts, e.identifiers);
      if (v == IdentityVerdict::mismatch) return std::unexpected(changed());
      if (v == IdentityVerdict::undecided && old.bounds_hash && !same_geometry())
        return std::unexpected(changed());
    } else if (!same_geometry()) {
      return std::unexpected(changed());
    }
    RefEntry fresh = materialize::ref_entry(root, tree, query);
    if (e.name.is_not_read()) fresh.identity.name = old.identity.name;
    if (e.description.is_not_read()) fresh.identity.description = old.identity.description;
    if (!e.identifiers.exhaustive) fresh.identity.identifier = old.identity.identifier;
    if (e.value.is_not_read() && !roles::is_value_carrying(role_from_token(old.identity.role)))
      fresh.identity.value = old.identity.value;
    std::string name = e.name.has_value() ? e.name.value() : std::string();
    std::optional<std::string> value;
    if (e.value.has_value() && !e.value.value().empty()) value = e.value.value();
    if (e.bounds.has_value()) match.bounds = e.bounds.value();
    if (!has_identity(fresh) && !fresh.bounds_hash) return std::unexpected(anchor_missing(fresh));
    evaluate::EvaluationOptions again{LocatorSelection{LocatorSelection::First{}}, RefMode::none,
                                      std::nullopt, options.max_raw_depth};
    const std::uint32_t root_node = root_index;
    LocatorResolution check = VOK_TRY(evaluate::evaluate_locator_tree(tree, query, again));
    resolution.stats.merge_evaluation(check.stats);
    const bool accepted = check.selection_complete && !check.matches.empty() &&
                          check.matches[0].node_index == root_node;
    if (!accepted) {
      if (check.authoritative) return std::unexpected(changed());
      const bool budget = check.stats.traversal.limits.deterministic_hit();
      return std::unexpected(
          errors::timeout("Selected locator query could not be revalidated")
              .with_suggestion("Retry against a stable subtree or use a narrower locator")
              .with_details(json::Value{{"kind", budget ? "locator_selected_query_budget_limit"
                                                        : "locator_selected_query_incomplete"},
                                        {"retryable", !budget},
                                        {"selection_complete", check.selection_complete},
                                        {"observed_matches", check.match_count},
                                        {"query_stats", to_json(check.stats)}}));
    }
    VOK_TRY(record_match(match, std::move(fresh), std::move(name), std::move(value), table));
  }
  resolution.refmap = std::move(table);
  return {};
}

}  // namespace drovik_core::hydrate
