// Ref entries from observed nodes.
#include "drovik_core/locator/materialize.hpp"

#include "drovik_core/refs/identity.hpp"
#include "drovik_core/refs/ref_alloc.hpp"

namespace drovik_core::materialize {

bool fully_observed(const ObservedNode& n, bool refined_bounds_required) {
  const LocatorEvidence& e = n.evidence;
  if (!e.role.was_read() || !e.name.was_read() || !e.value.was_read() ||
      !e.description.was_read() || !e.states.was_read())
    return false;
  if (!e.identifiers.exhaustive) return false;
  bool geometry = false;
  if (refined_bounds_required && e.refined_bounds.has_value()) {
    geometry = true;
  } else if (refined_bounds_required && e.refined_bounds.is_not_read()) {
    geometry = false;
  } else {
    geometry = e.bounds.was_read();
  }
  if (!geometry) return false;
  if (!e.role.has_value()) return false;
  return e.actions.was_read();
}

RefEntry ref_entry(const ObservedNode& n, const ObservedTree& tree, const LocatorQuery& query) {
  const LocatorEvidence& e = n.evidence;
  RefEntry r;
  r.identity.role = e.role.has_value() ? e.role.value() : std::string("unknown");
  const IdentifierEvidence& ids = e.identifiers;
  const ElementIdentifier* preferred = ids.preferred_identifier();
  if (query.identifier) {
    if (preferred && preferred->text == *query.identifier) {
      r.identity.identifier = *preferred;
    } else {
      for (const auto& id : ids.values)
        if (id.text == *query.identifier) {
          r.identity.identifier = id;
          break;
        }
    }
  } else if (preferred) {
    r.identity.identifier = *preferred;
  }
  r.identity.retained_object = ids.retained_object;
  const auto text = [](const LocatorField<std::string>& f) -> std::optional<std::string> {
    if (f.has_value() && !f.value().empty()) return f.value();
    return std::nullopt;
  };
  r.identity.name = text(e.name);
  r.identity.value = text(e.value);
  r.identity.description = text(e.description);
  const Rect* chosen = e.refined_bounds.get() ? e.refined_bounds.get() : e.bounds.get();
  if (chosen) {
    r.bounds = *chosen;
    r.bounds_hash = chosen->bounds_hash();
  }
  r.bounds_origin = e.refined_bounds.has_value() ? BoundsOrigin::refined : BoundsOrigin::plain;
  if (e.states.has_value()) r.capabilities.states = e.states.value();
  if (e.actions.has_value()) r.capabilities.actions = e.actions.value();

  if (const auto* w = std::get_if<ObservationSource::Window>(&tree.source().source)) {
    r.pid = w->window.pid;
    r.process_instance = w->window.process_instance;
    r.source.app = w->window.app_name;
    r.source.window_id = w->window.id;
    r.source.window_title = w->window.title;
    if (w->window.bounds) r.source.window_bounds_hash = w->window.bounds->bounds_hash();
    r.source.surface = w->surface;
    r.scope.path = n.path;
  } else {
    const auto& el = std::get<ObservationSource::Element>(tree.source().source);
    const RefEntry& root = *el.entry;
    r.pid = root.pid;
    r.process_instance = root.process_instance;
    r.source = root.source;
    r.scope.label = el.label ? el.label : root.scope.label;
    r.labelled = r.scope.label ? true : root.labelled;
    r.scope.path = root.scope.path;
    r.scope.path.append(n.path.span());
  }
  return r;
}

Result<Materialized> materialize_refmap(ObservedTree& tree, const LocatorQuery& query,
                                        const std::optional<std::vector<std::uint32_t>>& selected) {
  Materialized out;
  std::vector<std::uint32_t> all;
  if (!selected) {
    all.resize(tree.nodes().size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  }
  const std::vector<std::uint32_t>& indexes = selected ? *selected : all;
  for (const std::uint32_t i : indexes) {
    if (i >= tree.nodes().size()) continue;
    const ObservedNode& n = tree.nodes()[i];
    if (!n.evidence.role.has_value()) {
      out.complete = false;
      continue;
    }
    std::vector<std::string> actions;
    if (n.evidence.actions.has_value()) {
      actions = n.evidence.actions.value();
    } else if (n.evidence.actions.is_not_read()) {
      out.complete = false;
    }
    if (!is_ref_able_role_actions(n.evidence.role.value(), actions)) continue;
    RefEntry entry = ref_entry(n, tree, query);
    // An entry that cannot be stored ends the materialisation; the nodes before it keep
    // their refs.
    if (auto valid = validate_ref_entry(entry); !valid)
      return std::unexpected(AdapterError(ErrorCode::invalid_args, valid.error().message()));
    auto ref = out.map.allocate_validated(std::move(entry));
    if (!ref) return std::unexpected(AdapterError(ErrorCode::invalid_args, ref.error().message()));
    tree.nodes()[i].ref_id = std::move(*ref);
  }
  return out;
}

}  // namespace drovik_core::materialize
