// Selecting an element inside the container that owns it, and the name tests that decide
// which element of a menu or a collection carries a requested value.
//
// A container takes a member through its Selection interface (SelectChild of the member's
// index among its children); the container holds the member once the member reads
// SELECTED, watched for 300 ms.
#include "act.hpp"
#include "drovik_core/locator/stats.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/actions.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/atspi/traversal.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

AdapterError selection_unverified() {
  return AdapterError(ErrorCode::action_failed,
                      "Selection was delivered but its effect could not be verified")
      .with_suggestion("Inspect the selection before deciding whether to act again.")
      .with_delivery(DeliveryDisposition::delivered_unverified);
}

// The element's own selection written and read back: none when it cannot be written.
Result<std::optional<Outcome>> select_directly(ActContext& ctx, const ObjectRef& o,
                                               const Deadline& d) {
  // Neither an unsettable attribute nor a refused write is an error. Both give none, so the caller
  // goes on to the container route.
  if (!VOK_TRY(is_attr_settable(ctx, o, Attribute::selected, d))) return std::optional<Outcome>();
  if (!VOK_TRY(set_bool(ctx, o, Attribute::selected, true, d))) return std::optional<Outcome>();
  // An unknown reading fails here as well as false, since an empty optional does not equal true.
  if (VOK_TRY(read_selected(ctx, o, d)) != true) return std::unexpected(selection_unverified());
  return std::optional<Outcome>(Outcome::verified);
}

// Whether the container lists the member as selected within 300 ms.
bool holds_selection(ActContext& ctx, const ObjectRef& member, const Deadline& d) {
  // The watch bounds the polling, while the state reads themselves run under the action's own
  // deadline.
  const Deadline watch = d.capped(300ms);
  for (;;) {
    const auto s = states_of(*ctx.desktop.bus, member, d);
    // The state is tested before the expiry, so there is at least one read even when the watch
    // starts out expired. A failed read counts as "not yet selected" and the polling goes on.
    if (s && s->has(atspi::State::selected)) return true;
    if (watch.is_expired()) return false;
    pause(watch, 25ms);
  }
}

// The container's selection set to the member (a child of it); false when the container
// takes no selection of it.
Result<bool> select_member_in_container(ActContext& ctx, const ObjectRef& container,
                                        const ObjectRef& member, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  auto ifaces = bus.interfaces(container, d);
  if (ifaces.deadline_exhausted) return std::unexpected(d.timeout_error());
  // A container whose interfaces cannot be read is treated like one without Selection: the answer
  // is false, and the caller may try further up.
  if (!ifaces.ok() || !atspi::Interfaces::from_names(ifaces.value).selection) return false;
  auto parent = bus.tree().parent(member, d);
  // The index read next counts among the children of the member's own parent. Passed to another
  // container it would select an unrelated child, so the two must be the same element.
  if (!parent.ok() || parent.value != container) return false;
  auto index = bus.tree().index_in_parent(member, d);
  if (!index.ok()) return std::unexpected(read_failure("AXSelectedChildren", index.status));
  auto answer = bus.selection().select_child(container, index.value, d);
  const Signal signal = VOK_TRY(signal_or_error("AXSelectedChildren", "SelectChild", answer, d));
  // A call that was not applied is a plain false. Once it was applied, a missing SELECTED state is
  // an error, because trying another container could then change a second selection.
  if (signal != Signal::applied) return false;
  if (!holds_selection(ctx, member, d)) return std::unexpected(selection_unverified());
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return vok_core::text::equals_ignore_ascii_case(a, b);
}

// What one candidate's reads brought back: the evidence for the name test, the role for the field
// value test, and the read counters that a failed name test reports. The role stays 0 when it
// could not be read.
struct CandidateRead {
  Candidate candidate;
  std::uint32_t role = 0;
  drovik_core::LocatorStats stats;
};

Result<CandidateRead> candidate_read(ActContext& ctx, const ObjectRef& node, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  CandidateRead out;
  // Adds one read to the statistics and returns whether the element has become invalid. A single
  // read can raise both health counters.
  const auto count = [&](const auto& read) {
    out.stats.reads.counts.attribute_batches += 1;
    if (read.status == CallStatus::cannot_complete) out.stats.reads.health.cannot_complete += 1;
    if (read.deadline_exhausted) out.stats.reads.health.deadline_exhausted += 1;
    if (read.status == CallStatus::invalid_element) return true;
    return false;
  };
  const auto gone = [] {
    return AdapterError(ErrorCode::stale_ref, "Selection candidate became invalid")
        .with_suggestion("Run 'snapshot' to refresh, then retry with the updated ref.")
        .with_delivery(DeliveryDisposition::not_delivered);
  };
  auto role = bus.known_role(node, d);
  auto states = bus.states(node, d);
  auto props = bus.properties(node, d);
  // The bitwise | is deliberate: || would stop at the first invalid element and leave the
  // remaining reads out of the counts.
  if (count(role) | count(states) | count(props) ||
      (states.ok() && states.value.has(atspi::State::defunct)))
    return std::unexpected(gone());
  // Tested after invalidity, so a vanished element is reported as stale even if the time ran out
  // as well.
  if (role.deadline_exhausted || states.deadline_exhausted || props.deadline_exhausted)
    return std::unexpected(d.timeout_error());
  // A bus that refuses the reads is the permission's error, not evidence left open.
  if (role.status == CallStatus::disabled || states.status == CallStatus::disabled ||
      props.status == CallStatus::disabled)
    return std::unexpected(atspi::permission_error("attributes"));
  out.role = role.ok() ? role.value : 0;
  // Name and description are optionals within optionals. An unset outer one means the read failed;
  // a set outer one holding none means the text was read and is empty. evidence_matches treats the
  // first as an error and the second as no match.
  if (props.ok()) {
    const auto text = [](const std::string& t) {
      return t.empty() ? std::optional<std::string>() : std::optional<std::string>(t);
    };
    out.candidate.name = text(props.value.name);
    out.candidate.description = text(props.value.description);
  }
  auto ifaces = bus.interfaces(node, d);
  auto names = bus.action().action_names(node, d);
  if (count(ifaces) | count(names)) return std::unexpected(gone());
  if (ifaces.status == CallStatus::disabled)
    return std::unexpected(atspi::permission_error("attributes"));
  if (names.status == CallStatus::disabled)
    return std::unexpected(atspi::permission_error("actions"));
  // An element without actions is a known answer and becomes an empty list. Other failures leave
  // the actions unset, which the name test reports as incomplete evidence.
  const bool no_actions =
      names.status == CallStatus::unsupported || names.status == CallStatus::no_value;
  // The available actions are derived from role, states, interfaces and names together, so one
  // unknown input leaves the result unset instead of making it wrong.
  if (role.ok() && states.ok() && ifaces.ok() && (names.ok() || no_actions)) {
    out.candidate.actions = atspi::available_actions(
        atspi::role_token(role.value), states.value, atspi::Interfaces::from_names(ifaces.value),
        names.ok() ? names.value : std::vector<std::string>());
  }
  return out;
}

// The name test of a read candidate; its failure carries the read's statistics.
Result<bool> named_as(const CandidateRead& read, std::string_view value) {
  auto named = evidence_matches(read.candidate, value);
  if (named) return named;
  AdapterError e = named.error();
  // Starts from the details the error already has, so the kind and phase set by
  // selection_incomplete remain beside the statistics.
  json::Value details = e.details() ? *e.details() : json::Value::object();
  details["query_stats"] = drovik_core::to_json(read.stats);
  e.set_details_keeping_retry(std::move(details));
  return std::unexpected(std::move(e));
}

// The text field's own value (not a password's) equal to the value, ignoring ASCII case.
Result<bool> field_value_matches(ActContext& ctx, const ObjectRef& node, std::uint32_t role,
                                 std::string_view value, const Deadline& d) {
  // Password fields have a role of their own and stop here, before their value is read.
  if (!role_is(role, {atspi::Role::entry, atspi::Role::text})) return false;
  const auto text = VOK_TRY(value_text(ctx, node, d));
  return text && equals_ignoring_ascii_case(*text, value);
}

}  // namespace

// The phase names the piece of evidence that was missing. Delivery is not_delivered because the
// callers here are still reading candidates and have acted on none.
AdapterError selection_incomplete(std::string_view phase) {
  return AdapterError(ErrorCode::app_unresponsive, "Selection candidate evidence was incomplete")
      .with_details(
          json::Value{{"kind", "selection_evidence"}, {"phase", phase}, {"complete", false}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

Result<bool> evidence_matches(const Candidate& c, std::string_view value) {
  if (!c.actions) return std::unexpected(selection_incomplete("actions_unknown"));
  // Comes before the name tests, so an element that cannot be clicked is a plain mismatch even
  // when its name or description is unknown.
  if (std::find(c.actions->begin(), c.actions->end(), "Click") == c.actions->end()) return false;
  if (!c.name) return std::unexpected(selection_incomplete("name_unknown"));
  // The description must be known even if the name would match by itself; incomplete evidence is
  // an error and not a partial answer.
  if (!c.description) return std::unexpected(selection_incomplete("description_unknown"));
  if (*c.name && equals_ignoring_ascii_case(**c.name, value)) return true;
  return *c.description && equals_ignoring_ascii_case(**c.description, value);
}

bool role_activates_by_selection(std::string_view token) {
  return atspi::activates_by_selection(token);
}

// A role that cannot be read counts as false, which sends select_within_container down its general
// climb.
bool element_activates_by_selection(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  const auto role = role_of(*ctx.desktop.bus, o, d);
  return role && role_activates_by_selection(atspi::role_token(*role));
}

Result<Outcome> select_within_container(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  // The element's own selection comes first. An error from it, such as a write that could not be
  // verified, ends the attempt before a container is touched.
  if (const auto direct = VOK_TRY(select_directly(ctx, o, d))) return *direct;
  if (element_activates_by_selection(ctx, o, d)) {
    auto container = parent_of(ctx, o, d);
    // Climbs at most six levels with the element itself as the member throughout. A failed parent
    // read ends the loop like a missing parent does.
    for (int level = 0; level < 6 && container && *container; ++level) {
      if (VOK_TRY(select_member_in_container(ctx, **container, o, d))) return Outcome::verified;
      container = parent_of(ctx, **container, d);
    }
    return Outcome::not_applicable;
  }
  // For an element that is not itself activated by selection, the member moves up too. With a
  // label in a cell in a row, the first round tries the label within the cell and then the cell
  // directly, the second the cell within the row and then the row directly.
  ObjectRef current = o;
  for (int level = 0; level < 6; ++level) {
    auto parent = parent_of(ctx, current, d);
    if (!parent || !*parent) return Outcome::not_applicable;
    if (VOK_TRY(select_member_in_container(ctx, **parent, current, d))) return Outcome::verified;
    current = std::move(**parent);
    if (const auto direct = VOK_TRY(select_directly(ctx, current, d))) return *direct;
  }
  return Outcome::not_applicable;
}

// The node's item in the collection: the nearest row above a matching node, else the node
// itself (selectable, or named as the value), else its nearest selectable ancestor.
Result<std::optional<ObjectRef>> collection_target(ActContext& ctx, const ObjectRef& node,
                                                   const ObjectRef& container,
                                                   std::string_view value, const Deadline& d) {
  const CandidateRead read = VOK_TRY(candidate_read(ctx, node, d));
  const bool by_name = VOK_TRY(named_as(read, value));
  // The field's value is read only when the name test fails, which saves a read for candidates
  // that match by name.
  if (!by_name && !VOK_TRY(field_value_matches(ctx, node, read.role, value, d)))
    return std::optional<ObjectRef>();
  std::optional<ObjectRef> row, selectable, itself;
  ObjectRef current = node;
  for (int examined = 0;; ++examined) {
    // Tested before the element is looked at, so the container is not a possible target. A node
    // equal to the container gives none.
    if (current == container) break;
    // Up to eight elements, the node included, may lie below the container. If the ninth is still
    // not the container, the search fails instead of settling on a partial climb.
    if (examined == 8) return std::unexpected(selection_incomplete("owner_depth_limit"));
    const auto role = role_of(*ctx.desktop.bus, current, d);
    // element_role is called for its error: if it fails, the climb ends with that failure, and if
    // it succeeds, the element passes as "unknown" and the climb continues.
    if (!role) VOK_TRY(element_role(ctx, current, d));
    const std::string_view token = role ? atspi::role_token(*role) : "unknown";
    // The first hit is kept, and as the climb starts at the node, that is the nearest one.
    if (!row && token == "row") row = current;
    if (!selectable && role_activates_by_selection(token)) selectable = current;
    // Text fields are left out, so a matching field yields the row or selectable element around it
    // and not the field.
    if (examined == 0 && by_name &&
        !role_is(role, {atspi::Role::entry, atspi::Role::text, atspi::Role::password_text}))
      itself = current;
    auto parent = VOK_TRY(parent_of(ctx, current, d));
    // The parents ran out before the container was met, so the node is not shown to belong to it.
    if (!parent) return std::unexpected(selection_incomplete("owner_parent_missing"));
    current = std::move(*parent);
  }
  if (row) return row;
  if (selectable && *selectable == node) return selectable;
  if (itself) return itself;
  // May be none even though the node matched, for example a text field with neither a row nor a
  // selectable element between it and the container.
  return selectable;
}

// In menu mode: the candidate's evidence names the value.
Result<bool> menu_candidate_matches(ActContext& ctx, const ObjectRef& node, std::string_view value,
                                    const Deadline& d) {
  // A field's value is not considered here, unlike in collection_target; name and description
  // decide.
  return named_as(VOK_TRY(candidate_read(ctx, node, d)), value);
}

}  // namespace drovik_macos::actions::detail
