#include "node_evidence.hpp"

#include <algorithm>
#include <cmath>

#include "decode.hpp"
#include "drovik_core/tree/accname.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "vok_core/text/unicode.hpp"

namespace drovik_macos::atspi {

using drovik_core::FieldState;
using drovik_core::LocatorField;
using drovik_core::NameSourceState;
using drovik_core::Rect;

bool RawNode::gone() const {
  return role_s == CallStatus::invalid_element || props_s == CallStatus::invalid_element ||
         (state_s == CallStatus::ok && states.has(State::defunct));
}

bool RawNode::disabled() const {
  for (const auto& s :
       {role_s, props_s, state_s, extents_s, ifaces_s, actions_s, value_s, children_s})
    if (s == CallStatus::disabled) return true;
  return paged && page_status == CallStatus::disabled;
}

const char* RawNode::disabled_phase() const {
  if (actions_s == CallStatus::disabled) return "actions";
  if (children_s == CallStatus::disabled || (paged && page_status == CallStatus::disabled))
    return "children";
  return "attributes";
}

std::string_view RawNode::token() const {
  if (role_s != CallStatus::ok) return "unknown";
  std::optional<std::string_view> xml;
  if (props_s == CallStatus::ok) {
    if (const std::string* x = props.attribute("xml-roles")) {
      std::string_view v(*x);
      const auto space = v.find(' ');
      xml = v.substr(0, space);
    }
  }
  return role_and_xml_role_token(role, xml);
}

bool RawNode::children_listed() const {
  if (children_s != CallStatus::ok) return false;
  return !paged || page_failures == 0;
}

bool RawNode::children_stable() const {
  if (uncounted) return children_listed();
  if (!children_listed() || props_s != CallStatus::ok) return false;
  if (paged) return second_count && *second_count == props.child_count;
  return children.size() == static_cast<std::size_t>(std::max(0, props.child_count));
}

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right - left > 0 && bottom - top > 0) return Rect{left, top, right - left, bottom - top};
  return Rect{0, 0, 0, 0};
}

namespace {

// Known bounds: extents with a non-negative size (toolkits answer -1 for objects that are
// not laid out).
std::optional<Rect> known_bounds(const RawNode& raw) {
  if (raw.extents_s != CallStatus::ok) return std::nullopt;
  const Rect& r = raw.extents;
  if (!(r.width >= 0) || !(r.height >= 0) || !std::isfinite(r.x) || !std::isfinite(r.y))
    return std::nullopt;
  return r;
}

// The bytes of `text` that `room` bytes hold, cut back to a character boundary.
std::uint64_t kept_bytes(std::string_view text, std::uint64_t room) {
  if (text.size() <= room) return text.size();
  std::size_t fit = static_cast<std::size_t>(room);
  while (fit > 0 && (static_cast<unsigned char>(text[fit]) & 0xC0) == 0x80) --fit;
  return fit;
}

// The room one text has: the field limit, within what is left of the observation's text.
std::uint64_t text_room(const drovik_core::ObservationBudget& budget, std::uint64_t used) {
  const std::uint64_t left = budget.max_text_bytes > used ? budget.max_text_bytes - used : 0;
  return std::min<std::uint64_t>(budget.max_field_bytes, left);
}
std::uint64_t text_room(const NodeContext& ctx, std::uint64_t used) {
  return text_room(ctx.budget, used);
}

// A text within the field and observation budgets, or none (counted in text_hits). What the
// room held of a text that did not fit is spent all the same, as if it had been copied: the
// observation's text budget is what its reads cost, and a following text finds only what is
// left of it.
std::optional<std::string> bounded(const std::string& text, const NodeContext& ctx,
                                   drovik_core::LocatorStats& stats) {
  const std::uint64_t used = ctx.text_used ? *ctx.text_used : 0;
  const std::uint64_t room = text_room(ctx, used);
  const std::uint64_t kept = kept_bytes(text, room);
  if (ctx.text_used) *ctx.text_used = std::min(ctx.budget.max_text_bytes, used + kept);
  if (kept < text.size()) {
    stats.traversal.limits.text_hits += 1;
    return std::nullopt;
  }
  return text;
}

// Collapses white space and joins the labels (duplicates skipped) within the field budget.
struct Joined {
  std::string text;
  bool complete = true;
};
Joined join_labels(const std::vector<std::string>& texts, std::uint64_t room) {
  Joined j;
  std::vector<std::string> seen;
  for (const auto& t : texts) {
    // White space is Unicode's: a no-break or ideographic space separates words as a blank does.
    std::string collapsed;
    for (const std::string_view piece : vok_core::text::split_white_space(t)) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed.append(piece);
    }
    if (collapsed.empty() || std::find(seen.begin(), seen.end(), collapsed) != seen.end()) continue;
    seen.push_back(collapsed);
    const std::size_t need = j.text.empty() ? j.text.size() : j.text.size() + 1;
    if (room <= need) {
      j.complete = false;
      break;
    }
    if (!j.text.empty()) j.text += ' ';
    std::size_t fit = std::min<std::size_t>(collapsed.size(), room - j.text.size());
    while (fit > 0 && fit < collapsed.size() &&
           (static_cast<unsigned char>(collapsed[fit]) & 0xC0) == 0x80)
      --fit;
    j.text.append(collapsed, 0, fit);
    if (fit < collapsed.size()) {
      j.complete = false;
      break;
    }
  }
  return j;
}

bool is_transparent_wrapper(std::string_view token, const drovik_core::NameEvidence& names,
                            const LocatorField<std::string>& value,
                            const drovik_core::IdentifierEvidence& ids,
                            const LocatorField<std::vector<std::string>>& actions) {
  if (token != "group") return false;
  for (const auto* t : {&names.label, &names.title_element, &names.title, &names.value,
                        &names.child_labels, &names.placeholder, &names.description})
    if (!drovik_core::is_blank(*t)) return false;
  if (value.has_value() && !drovik_core::is_blank(value.value())) return false;
  if (!ids.exhaustive || !ids.values.empty()) return false;
  if (!actions.has_value()) return false;
  for (const auto& a : actions.value())
    if (a != "ScrollTo" && a != "SetFocus" && a != "RightClick") return false;
  return true;
}

// Each step below fills its fields of the evidence and answers false when what it needed was
// not read (the evidence is then incomplete).

// Identifiers: the toolkit's accessible id (kind element), a web document's "id" (kind dom,
// preferred).
bool fill_identifiers(const RawNode& raw, drovik_core::LocatorEvidence& e,
                      drovik_core::LocatorStats& stats) {
  if (raw.props_s != CallStatus::ok) return false;
  auto& ids = e.identifiers;
  ids.exhaustive = true;
  if (raw.props.accessible_id && !drovik_core::is_blank(*raw.props.accessible_id))
    ids.values.push_back({*raw.props.accessible_id, drovik_core::IdentifierKind::element});
  if (const std::string* dom = raw.props.attribute("id"); dom && !drovik_core::is_blank(*dom))
    ids.values.push_back({*dom, drovik_core::IdentifierKind::dom});
  if (!ids.values.empty()) {
    ids.preferred = static_cast<std::uint32_t>(ids.values.size() - 1);
    stats.identifiers.values_observed += ids.values.size();
    stats.identifiers.nodes_with_identifiers += 1;
    if (ids.values.size() > 1) stats.identifiers.nodes_with_multiple_identifiers += 1;
  }
  return true;
}

// What the accessible-name rules read, and how completely each source was read.
struct NameInputs {
  drovik_core::NameEvidence names;
  drovik_core::NameSourceStates sources;
};

// AT-SPI's Name is already the toolkit's accessible name (labels and labelled-by relations
// folded in); the placeholder comes from the "placeholder-text" attribute.
NameInputs own_names(const RawNode& raw, const NodeContext& ctx, drovik_core::LocatorStats& stats) {
  NameInputs in;
  auto& names = in.names;
  auto& sources = in.sources;
  sources.label = NameSourceState::read;
  sources.title_element = NameSourceState::read;
  sources.value = NameSourceState::not_applicable;
  if (raw.props_s != CallStatus::ok) {
    sources.title = NameSourceState::incomplete;
    sources.description = NameSourceState::incomplete;
    sources.placeholder = NameSourceState::incomplete;
    return in;
  }
  if (!raw.props.name.empty()) {
    names.title = bounded(raw.props.name, ctx, stats);
    if (!names.title) sources.title = NameSourceState::incomplete;
  }
  if (!raw.props.description.empty()) {
    names.description = bounded(raw.props.description, ctx, stats);
    if (!names.description) sources.description = NameSourceState::incomplete;
  }
  if (const std::string* p = raw.props.attribute("placeholder-text"); p && !p->empty()) {
    names.placeholder = bounded(*p, ctx, stats);
    if (!names.placeholder) sources.placeholder = NameSourceState::incomplete;
  }
  return in;
}

// The child labels from the first children, joined within what is left of the budgets. Each
// text read counts against the text budget as it is read; one longer than a field may be, or
// than what is left of the budget, is dropped (never cut) and counted as a text hit, what
// the room held of it spent, and the labels are then incomplete. Only the join cuts, within
// the room that is left.
void add_child_labels(const RawNode& raw, const NodeContext& ctx, NameInputs& in,
                      drovik_core::LocatorEvidence& e, drovik_core::LocatorStats& stats) {
  std::uint64_t used = ctx.text_used ? *ctx.text_used : 0;
  bool complete = raw.labels_complete;
  std::vector<std::string> kept;
  for (const auto& t : raw.label_texts) {
    const std::uint64_t fits = kept_bytes(t, text_room(ctx, used));
    used = std::min(ctx.budget.max_text_bytes, used + fits);
    if (fits < t.size()) {
      stats.traversal.limits.text_hits += 1;
      complete = false;
      continue;
    }
    kept.push_back(t);
  }
  const std::uint64_t room = text_room(ctx, used);
  Joined j = join_labels(kept, room);
  if (ctx.text_used) *ctx.text_used = std::min(ctx.budget.max_text_bytes, used + j.text.size());
  complete = complete && j.complete;
  if (raw.label_hits && !j.text.empty()) complete = false;
  if (!j.text.empty()) in.names.child_labels = j.text;
  in.sources.child_labels = complete ? NameSourceState::read : NameSourceState::incomplete;
  e.child_labels = raw.label_texts;
}

// Value: a text field's text, a range's number, a two-state control's state; never the text
// of a password field.
bool fill_value(const RawNode& raw, std::string_view token, const NodeContext& ctx,
                drovik_core::LocatorEvidence& e, drovik_core::LocatorStats& stats) {
  if (raw.role_s != CallStatus::ok) return false;
  if (static_cast<Role>(raw.role) == Role::password_text) {
    e.value = LocatorField<std::string>::absent();
    return true;
  }
  if (drovik_core::roles::is_toggleable_role(token)) {
    if (raw.state_s != CallStatus::ok) return false;
    e.value = LocatorField<std::string>::of(toggle_value(raw.states));
    return true;
  }
  if (raw.value_s == CallStatus::ok && raw.text_value) {
    auto t = bounded(*raw.text_value, ctx, stats);
    if (!t) return false;
    // An empty text field or text area holds the empty text; any other object with no text
    // has no value.
    const bool text_field =
        static_cast<Role>(raw.role) == Role::entry || static_cast<Role>(raw.role) == Role::text;
    e.value = t->empty() && !text_field ? LocatorField<std::string>::absent()
                                        : LocatorField<std::string>::of(std::move(*t));
    return true;
  }
  if (raw.value_s == CallStatus::ok && raw.number_value) {
    // A number's text is a text like any other: within the budgets, and counted.
    auto t = bounded(decode::number_text(*raw.number_value), ctx, stats);
    if (!t) return false;
    e.value = LocatorField<std::string>::of(std::move(*t));
    return true;
  }
  if (!raw.value_s || raw.value_s == CallStatus::unsupported ||
      raw.value_s == CallStatus::no_value) {
    e.value = LocatorField<std::string>::absent();
    return true;
  }
  return false;
}

bool fill_bounds(const RawNode& raw, const std::optional<Rect>& bounds,
                 drovik_core::LocatorEvidence& e) {
  if (bounds) {
    e.bounds = LocatorField<Rect>::of(*bounds);
    return true;
  }
  if (raw.extents_s == CallStatus::ok || raw.extents_s == CallStatus::unsupported) {
    e.bounds = LocatorField<Rect>::absent();
    return true;
  }
  return false;
}

bool fill_states(const RawNode& raw, std::string_view token, const NodeContext& ctx,
                 const std::optional<Rect>& bounds, drovik_core::LocatorEvidence& e) {
  const bool extents_ok =
      raw.extents_s == CallStatus::ok || raw.extents_s == CallStatus::unsupported;
  if (raw.state_s != CallStatus::ok || raw.role_s != CallStatus::ok || !extents_ok) return false;
  StateContext sc{ctx.viewport, bounds};
  e.states =
      LocatorField<std::vector<std::string>>::of(state_words(raw.role, token, raw.states, sc));
  return true;
}

bool fill_actions(const RawNode& raw, std::string_view token, const NodeContext& ctx,
                  drovik_core::LocatorEvidence& e) {
  bool names_ok =
      !raw.actions_s || raw.actions_s == CallStatus::ok || raw.actions_s == CallStatus::unsupported;
  if (raw.actions_s == CallStatus::ok) {
    std::uint64_t alone = 0;  // a read without an observation's text: its own
    names_ok = spend_texts(raw.action_names, ctx.budget, ctx.text_used ? *ctx.text_used : alone);
  }
  const bool known = raw.role_s == CallStatus::ok && raw.state_s == CallStatus::ok &&
                     raw.ifaces_s == CallStatus::ok && names_ok;
  if (!known) return false;
  e.actions = LocatorField<std::vector<std::string>>::of(available_actions(
      token, raw.states, raw.interfaces,
      raw.actions_s == CallStatus::ok ? raw.action_names : std::vector<std::string>{}));
  return true;
}

}  // namespace

bool spend_texts(const std::vector<std::string>& texts,
                 const drovik_core::ObservationBudget& budget, std::uint64_t& used) {
  for (const auto& t : texts) {
    const std::uint64_t kept = kept_bytes(t, text_room(budget, used));
    used = std::min(budget.max_text_bytes, used + kept);
    if (kept < t.size()) return false;
  }
  return true;
}

std::optional<Rect> clipped_viewport(const std::optional<Rect>& inherited, const RawNode& raw,
                                     bool top_level) {
  if (raw.role_s != CallStatus::ok || !clips_descendants(raw.role)) return inherited;
  if (is_window_role(raw.role) && !top_level) return inherited;
  const auto bounds = known_bounds(raw);
  if (!inherited || !bounds) return std::nullopt;
  return intersect(*inherited, *bounds);
}

NodeEvidence build_evidence(const RawNode& raw, const drovik_core::EvidenceRequirements& fields,
                            const NodeContext& ctx, drovik_core::LocatorStats& stats) {
  NodeEvidence out;
  auto& e = out.evidence;
  const std::string_view token = raw.token();
  const auto keep = [&](bool complete) {
    if (!complete) out.complete = false;
  };

  keep(raw.role_s == CallStatus::ok);
  e.role = raw.role_s == CallStatus::ok ? LocatorField<std::string>::of(std::string(token))
                                        : LocatorField<std::string>::not_read();
  if (fields.identifiers) keep(fill_identifiers(raw, e, stats));

  NameInputs names = own_names(raw, ctx, stats);
  if (raw.labels_wanted) add_child_labels(raw, ctx, names, e, stats);
  if (fields.names) {
    e.name = drovik_core::accname::resolve_name(names.names, names.sources);
    keep(!e.name.is_not_read());
  }
  if (fields.descriptions) {
    e.description = drovik_core::accname::resolve_description(names.names, names.sources);
    keep(!e.description.is_not_read());
  }

  if (fields.values) keep(fill_value(raw, token, ctx, e, stats));
  const auto bounds = known_bounds(raw);
  if (fields.bounds) keep(fill_bounds(raw, bounds, e));
  if (fields.states) keep(fill_states(raw, token, ctx, bounds, e));
  if (fields.actions) keep(fill_actions(raw, token, ctx, e));

  out.wrapper = is_transparent_wrapper(token, names.names, e.value, e.identifiers, e.actions);
  return out;
}

void count_reads(const RawNode& raw, drovik_core::LocatorStats& stats) {
  auto& reads = stats.reads;
  reads.counts.attribute_batches += 1;
  reads.counts.attributes_requested += raw.calls;
  reads.counts.child_reads += raw.child_reads;
  if (raw.actions_s) reads.counts.action_reads += 1;
  stats.semantic_reads.child_label_reads += raw.label_reads;
  if (raw.label_hits) stats.traversal.limits.child_label_hits += 1;
  stats.traversal.limits.child_label_hits += raw.grandchild_hits;
  for (const auto& s : {raw.role_s, raw.props_s, raw.state_s, raw.extents_s, raw.ifaces_s,
                        raw.actions_s, raw.value_s, raw.children_s}) {
    if (!s) continue;
    if (*s == CallStatus::cannot_complete) reads.health.cannot_complete += 1;
    if (*s == CallStatus::failure) reads.health.native_read_failures += 1;
  }
  reads.health.cannot_complete += raw.retried_cannot_complete + raw.label_cannot_complete;
  reads.health.native_read_failures += raw.retried_native_failures + raw.label_native_failures;
  if (raw.deadline_hit) reads.health.deadline_exhausted += 1;
  if (raw.count_changed ||
      (raw.children_s == CallStatus::ok && raw.props_s == CallStatus::ok && !raw.children_stable()))
    stats.traversal.limits.child_count_changes += 1;
}

std::uint64_t reported_children(const RawNode& raw, std::uint64_t child_limit) {
  if (raw.props_s == CallStatus::ok)
    return static_cast<std::uint64_t>(std::max(0, raw.props.child_count));
  if (!raw.uncounted || !raw.children_listed()) return 0;
  return raw.children.size() < child_limit ? raw.children.size() : child_limit + 1;
}

bool is_label_container(std::uint32_t role) {
  const std::string_view t = role_token(role);
  return t == "cell" || t == "group";
}

bool is_static_text(std::uint32_t role) {
  return role_token(role) == "statictext";
}

void collect_child_labels(RawNode& raw, const std::vector<std::unique_ptr<LabelChild>>& children,
                          std::uint64_t reported) {
  if (!raw.labels_wanted) return;
  // The first children are the first of a whole list only: one read whole, agreeing with the
  // count read beside it, and holding what the node reports where that is asked.
  raw.labels_complete =
      raw.children_listed() && raw.children_stable() && raw.children.size() >= reported;
  if (raw.children.size() > 5) raw.label_hits = true;
  const auto refused = [&](const LabelChild& c) {
    if (c.role_s == CallStatus::disabled || c.props_s == CallStatus::disabled)
      raw.label_refused = "child_label.text";
    else if (c.children_s == CallStatus::disabled)
      raw.label_refused = "child_label.children";
  };
  // Every label read made counts in the read health as the object's own calls do: one that
  // could not complete, or failed (an element gone meanwhile is neither).
  const auto health = [&](const LabelChild& c) {
    for (const auto& s : {c.role_s, c.props_s, c.children_s}) {
      if (s == CallStatus::cannot_complete) raw.label_cannot_complete += 1;
      if (s == CallStatus::failure) raw.label_native_failures += 1;
    }
  };
  auto take = [&](const LabelChild& c) {
    health(c);
    refused(c);
    if (c.role_s != CallStatus::ok || c.props_s != CallStatus::ok) {
      raw.labels_complete = false;
      return;
    }
    if (static_cast<Role>(c.role) == Role::password_text) return;
    if (is_static_text(c.role) && !drovik_core::is_blank(c.props.name))
      raw.label_texts.push_back(c.props.name);
  };
  for (const auto& c : children) {
    health(*c);
    refused(*c);
    if (c->role_s != CallStatus::ok || c->props_s != CallStatus::ok) {
      raw.labels_complete = false;
      continue;
    }
    if (is_label_container(c->role)) {
      if (!drovik_core::is_blank(c->props.name)) raw.label_texts.push_back(c->props.name);
      if (c->props.child_count > 0) {
        // Complete only when the grandchildren read (at most five) are all the child has.
        if (c->children_s != CallStatus::ok ||
            c->inner.size() < static_cast<std::size_t>(c->props.child_count))
          raw.labels_complete = false;
        if (c->children_s == CallStatus::ok &&
            c->inner.size() < static_cast<std::size_t>(c->props.child_count))
          raw.grandchild_hits += 1;
        for (const auto& g : c->inner) take(*g);
      }
    } else {
      take(*c);
    }
  }
}

}  // namespace drovik_macos::atspi
