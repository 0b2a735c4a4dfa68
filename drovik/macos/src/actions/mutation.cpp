// The mutation primitives every element action goes through: the reads the steps share, one
// accessibility call classified into a signal or an engine error, the observed action with
// its before/after evidence, and the attribute writes of the map in act.hpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "act.hpp"
#include "atspi/decode.hpp"
#include "drovik_core/tree/roles.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/actions.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/system/live.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::actions {

namespace {

// The order here is the order of preference, whatever order the element lists its actions in: for
// AXPress an element listing {"jump", "click"} gives index 1, because "click" is looked for first.
constexpr std::string_view kPress[] = {"click", "press", "activate", "jump"};
constexpr std::string_view kOpen[] = {"open"};
constexpr std::string_view kConfirm[] = {"confirm"};
constexpr std::string_view kCancel[] = {"cancel"};
constexpr std::string_view kShowMenu[] = {"showmenu", "show menu", "menu", "context menu", "popup"};
// "expand or contract" stands in the lists of both directions, since one toolkit action may serve
// both. An element that offers just that name gives the same index for AXExpand and AXCollapse, so
// the index does not tell which way the element will turn.
constexpr std::string_view kExpand[] = {"expand", "expand or contract"};
constexpr std::string_view kCollapse[] = {"collapse", "expand or contract"};
constexpr std::string_view kIncrement[] = {"increase", "increment"};
constexpr std::string_view kDecrement[] = {"decrease", "decrement"};

constexpr ActionAlias kAliases[] = {
    {"AXPress", kPress},         {"AXOpen", kOpen},           {"AXConfirm", kConfirm},
    {"AXShowMenu", kShowMenu},   {"AXExpand", kExpand},       {"AXCollapse", kCollapse},
    {"AXIncrement", kIncrement}, {"AXDecrement", kDecrement}, {"AXCancel", kCancel},
};

}  // namespace

std::span<const ActionAlias> action_aliases() {
  return kAliases;
}

// The step must match an alias exactly, while the element's names are compared without regard to
// ASCII case. The result is a position in `action_names`, which is the number do_action takes, so
// it holds for that list alone. With duplicate names the first one wins; an unknown step or an
// empty list gives none.
std::optional<std::int32_t> toolkit_action_index(std::string_view step,
                                                 const std::vector<std::string>& action_names) {
  for (const ActionAlias& alias : kAliases) {
    if (alias.step != step) continue;
    for (const std::string_view name : alias.toolkit_names)
      for (std::size_t i = 0; i < action_names.size(); ++i)
        if (vok_core::text::equals_ignore_ascii_case(action_names[i], name))
          return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

}  // namespace drovik_macos::actions

namespace drovik_macos::actions::detail {

namespace json = vok_core::json;
using atspi::Role;
using atspi::State;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using namespace std::chrono_literals;

namespace {

std::string status_text(CallStatus s) {
  return std::string(atspi::call_status_name(s));
}

// The deadline gone by right after a mutation: delivered_unverified once it was applied.
AdapterError expired_after(const Deadline& d, bool applied) {
  return d.timeout_error().with_delivery(applied ? DeliveryDisposition::delivered_unverified
                                                 : DeliveryDisposition::not_delivered);
}

// read_value_text asks this first, so that these roles report their on or off state instead of a
// number or a text.
bool is_toggle_role(std::uint32_t role) {
  return drovik_core::roles::is_toggleable_role(atspi::role_token(role)) ||
         role_is(role, {Role::toggle_button, Role::check_menu_item, Role::radio_menu_item});
}

// Whether a menu shows one of its first 64 items; none when a read failed.
std::optional<bool> items_showing(atspi::Bus& bus, const ObjectRef& menu, const Deadline& d) {
  // An unreadable or defunct item ahead of the first showing one makes the whole answer none,
  // because "closed" would then be a guess. A menu without items counts as closed.
  auto items = bus.tree().children(menu, d);
  if (!items.ok()) return std::nullopt;
  for (std::size_t i = 0; i < items.value.size() && i < 64; ++i) {
    const auto s = states_of(bus, items.value[i], d);
    if (!s) return std::nullopt;
    if (s->has(State::showing)) return true;
  }
  return false;
}

// The menu state of a menu-like element: a menu bar title (the menu role) is open when its
// items show; any other is open when one of its child menus shows an item.
std::optional<bool> menu_state(atspi::Bus& bus, const ObjectRef& o,
                               std::optional<std::uint32_t> role, const Deadline& d) {
  // None means "no evidence" and false means "seen closed". changed_now needs a false followed by
  // a true, so an element of another role, or of an unreadable role, can't pass for a menu that
  // opened.
  if (!role_is(role, {Role::menu_item, Role::menu, Role::push_button_menu, Role::combo_box,
                      Role::toggle_button}))
    return std::nullopt;
  if (role_is(role, {Role::menu})) return items_showing(bus, o, d);
  auto children = bus.tree().children(o, d);
  if (!children.ok()) return std::nullopt;
  for (std::size_t i = 0; i < children.value.size() && i < 8; ++i) {
    const ObjectRef& c = children.value[i];
    const auto child_role = role_of(bus, c, d);
    // Passing over a child of unknown role could report a closed menu that is in fact open, and
    // its next successful read would then look like an effect of the action.
    if (!child_role) return std::nullopt;
    if (!role_is(child_role, {Role::menu, Role::popup_menu})) continue;
    const auto open = items_showing(bus, c, d);
    if (!open) return std::nullopt;
    if (*open) return true;
  }
  return false;
}

// The focused element among the element, its first 8 children and their first 8 children;
// none (no evidence) when one of them could not be read. One that went away is not focused.
std::optional<std::optional<ObjectRef>> focused_below(atspi::Bus& bus, const ObjectRef& o,
                                                      const atspi::StateSet& own,
                                                      const Deadline& d) {
  // With these statuses the node has nothing below it to search, so the walk goes on with its
  // neighbours. Another failed status leaves a gap in the evidence and ends the walk with none.
  const auto gone_or_empty = [](CallStatus s) {
    return s == CallStatus::invalid_element || s == CallStatus::no_value ||
           s == CallStatus::unsupported;
  };
  // The outer optional says whether the evidence is complete, the inner one whether a focused
  // element was found. `own` is the element's state set as the caller has already read it, which
  // spares a second call.
  if (own.has(State::focused)) return std::optional<ObjectRef>(o);
  std::vector<ObjectRef> level{o};
  // The first round reads up to 8 children, the second up to 8 below each of those, so at most 8 +
  // 64 = 72 state reads are made. Going level by level finds the nearer focused element first.
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<ObjectRef> next;
    for (const ObjectRef& node : level) {
      auto children = bus.tree().children(node, d);
      if (gone_or_empty(children.status)) continue;
      if (!children.ok()) return std::nullopt;
      for (std::size_t i = 0; i < children.value.size() && i < 8; ++i) {
        const auto s = bus.states(children.value[i], d);
        if (s.status == CallStatus::invalid_element) continue;
        if (!s.ok()) return std::nullopt;
        if (s.value.has(State::defunct)) continue;
        if (s.value.has(State::focused)) return std::optional<ObjectRef>(children.value[i]);
        next.push_back(children.value[i]);
      }
    }
    level = std::move(next);
  }
  return std::optional<ObjectRef>();
}

// Selection is set on the parent, as set_bool does with select_child, so the parent's interfaces
// decide. A missing parent or an unreadable interface list answers false; a failed read of the
// parent is an error.
Result<bool> parent_offers_selection(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto parent = ctx.desktop.bus->tree().parent(o, d);
  if (parent.status == CallStatus::no_value) return false;
  if (!parent.ok()) return std::unexpected(read_failure("AXSelected", parent.status));
  auto ifaces = ctx.desktop.bus->interfaces(parent.value, d);
  if (!ifaces.ok()) return false;
  return atspi::Interfaces::from_names(ifaces.value).selection;
}

// The shape is checked before the conversion: one optional sign, then digits alone. "+50" gives
// 50, while "+", "+-5" and "5 " give none. A number beyond 64 bits, such as "9223372036854775808",
// also gives none here, and set_value_coerced then gets it through parse_float.
std::optional<double> parse_integer(std::string_view t) {
  std::string_view s = t;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  // std::from_chars takes a leading minus but not a plus, so just the plus is cut off. `t` can't
  // be empty here, because the check above has found at least one digit.
  const std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return static_cast<double>(v);
}

// strtod stops at the first character it can't use, so the end pointer must reach the end of the
// text: "50%" is refused. The finite check refuses "nan", "inf" and overflows such as "1e999".
// Leading blanks are accepted, trailing ones are not.
std::optional<double> parse_float(std::string_view t) {
  std::string s(t);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

// ---- reads ----

std::optional<std::uint32_t> role_of(atspi::Bus& bus, const ObjectRef& o, const Deadline& d) {
  auto r = bus.known_role(o, d);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

// A defunct element counts as unreadable, so callers need no check of their own for an element
// that has died but still answers.
std::optional<atspi::StateSet> states_of(atspi::Bus& bus, const ObjectRef& o, const Deadline& d) {
  auto r = bus.states(o, d);
  if (!r.ok()) return std::nullopt;
  if (r.value.has(State::defunct)) return std::nullopt;
  return r.value;
}

bool role_is(std::optional<std::uint32_t> role, std::initializer_list<Role> roles) {
  if (!role) return false;
  return std::ranges::any_of(roles, [&](Role r) { return static_cast<std::uint32_t>(r) == *role; });
}

// cannot_complete becomes timeout here but app_unresponsive in read_failure; the other statuses
// map alike in both. A change to one table therefore needs a look at the other.
ErrorCode read_error_code(CallStatus status) {
  return status == CallStatus::disabled          ? ErrorCode::perm_denied
         : status == CallStatus::invalid_element ? ErrorCode::stale_ref
         : status == CallStatus::cannot_complete ? ErrorCode::timeout
                                                 : ErrorCode::action_failed;
}

// A read changes nothing in the application, hence not_delivered. `retryable` is true for
// cannot_complete alone, where the same read may get its answer later.
AdapterError read_failure(std::string_view attribute, CallStatus status) {
  const ErrorCode code = status == CallStatus::invalid_element   ? ErrorCode::stale_ref
                         : status == CallStatus::cannot_complete ? ErrorCode::app_unresponsive
                         : status == CallStatus::disabled        ? ErrorCode::perm_denied
                                                                 : ErrorCode::action_failed;
  return AdapterError(code, "Accessibility read failed for " + std::string(attribute))
      .with_details(json::Value{{"attribute", attribute},
                                {"atspi_status", status_text(status)},
                                {"retryable", status == CallStatus::cannot_complete}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

// None stands for an element without a role, whether the bus has no value or answers
// Role::invalid. A role that arrives after the deadline is still reported as a timeout, so a
// caller doesn't start a mutation with no time left.
Result<std::optional<std::string>> element_role(ActContext& ctx, const ObjectRef& o,
                                                const Deadline& d) {
  auto r = ctx.desktop.bus->known_role(o, d);
  if (r.deadline_exhausted || (r.ok() && d.is_expired()))
    return std::unexpected(d.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
  if (r.status == CallStatus::no_value) return std::optional<std::string>();
  if (!r.ok()) return std::unexpected(read_failure("AXRole", r.status));
  if (r.value == static_cast<std::uint32_t>(Role::invalid)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(atspi::role_token(r.value)));
}

Result<std::string> role_token_or_unknown(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto role = VOK_TRY(element_role(ctx, o, d));
  return role.value_or("unknown");
}

Result<std::optional<ObjectRef>> parent_of(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto p = ctx.desktop.bus->tree().parent(o, d);
  if (p.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (p.status == CallStatus::no_value || (p.ok() && p.value.is_null()))
    return std::optional<ObjectRef>();
  if (!p.ok()) return std::unexpected(read_failure("AXParent", p.status));
  return std::optional<ObjectRef>(std::move(p.value));
}

// An element that has no children to give yields an empty list, the same as one with zero
// children; just a failed read is an error.
Result<std::vector<ObjectRef>> children_of(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto c = ctx.desktop.bus->tree().children(o, d);
  if (c.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (c.status == CallStatus::no_value || c.status == CallStatus::unsupported)
    return std::vector<ObjectRef>();
  if (!c.ok()) return std::unexpected(read_failure("AXChildren", c.status));
  return std::move(c.value);
}

Result<std::optional<ObjectRef>> window_of(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto walk = atspi::window_of(*ctx.desktop.bus, o, 64, d);
  if (walk.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (!walk.ok()) return std::unexpected(read_failure("AXWindow", walk.status));
  return std::move(walk.window);
}

// The sources are tried in a fixed order: toggle state, number, text. An element with none of them
// comes back with `text` unset and no failure recorded, which value_text passes on as an empty
// optional.
ValueRead read_value_text(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  ValueRead out;
  const auto failed = [&](const auto& read) {
    out.status = read.status;
    out.deadline_exhausted = read.deadline_exhausted;
    return out;
  };
  auto role = bus.known_role(o, d);
  if (!role.ok()) return failed(role);
  if (is_toggle_role(role.value)) {
    auto s = bus.states(o, d);
    if (!s.ok()) return failed(s);
    if (s.value.has(State::defunct)) {
      out.status = CallStatus::invalid_element;
      return out;
    }
    out.text = atspi::toggle_value(s.value);
    return out;
  }
  auto ifaces = bus.interfaces(o, d);
  if (!ifaces.ok()) return failed(ifaces);
  const auto has = atspi::Interfaces::from_names(ifaces.value);
  // With both a value and a text on offer, the role decides: one that reads as a number gives the
  // number, another goes on to the text below. Without a text interface the number is taken
  // whatever the role is.
  if (has.value && (atspi::reads_numeric_value(role.value) || !has.text)) {
    auto v = bus.value().current_value(o, d);
    if (v.status == CallStatus::unsupported || v.status == CallStatus::no_value) return out;
    if (!v.ok()) return failed(v);
    out.text = atspi::decode::number_text(v.value);
    return out;
  }
  // The contents of a password field are not fetched: the role is excluded even though such a
  // field may be editable, and `text` stays unset.
  if (has.text && (atspi::reads_text_value(role.value) || has.editable_text) &&
      role.value != static_cast<std::uint32_t>(Role::password_text)) {
    auto t = bus.text().text(o, 1'000'000, d);
    if (t.status == CallStatus::unsupported || t.status == CallStatus::no_value) return out;
    if (!t.ok()) return failed(t);
    out.text = std::move(t.value);
  }
  return out;
}

Result<std::optional<std::string>> value_text(ActContext& ctx, const ObjectRef& o,
                                              const Deadline& d) {
  ValueRead r = read_value_text(ctx, o, d);
  // The deadline is tested before the status, since an exhausted read also carries a failed status
  // and would otherwise be reported as a failed read instead of a timeout.
  if (r.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (r.status != CallStatus::ok) return std::unexpected(read_failure("AXValue", r.status));
  return std::move(r.text);
}

Result<std::optional<drovik_core::Rect>> element_bounds(ActContext& ctx, const ObjectRef& o,
                                                        const Deadline& d) {
  auto bounds = VOK_TRY(live::bounds(ctx.desktop, o, d));
  constexpr double kUnplaced = -2147483648.0;  // G_MININT
  // One coordinate at the minimum is enough to drop the bounds. Kept, they would put the element's
  // centre about two thousand million pixels off the screen instead of saying that it has no place
  // yet.
  if (bounds && (bounds->x <= kUnplaced || bounds->y <= kUnplaced)) bounds.reset();
  return bounds;
}

std::optional<pid_t> owner_pid(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto pid = ctx.desktop.bus->pid_of(o.bus, d);
  if (!pid.ok() || pid.value <= 0) return std::nullopt;
  return static_cast<pid_t>(pid.value);
}

// ---- classification ----

std::optional<std::int32_t> action_index(std::string_view action,
                                         const std::optional<std::vector<std::string>>& names) {
  // An unset list means the names could not be read, and AXPress then falls back to action 0. An
  // empty list means that nothing is offered and gives none for every step. do_step_action keeps
  // the two apart.
  if (!names) return action == "AXPress" ? std::optional<std::int32_t>(0) : std::nullopt;
  return toolkit_action_index(action, *names);
}

// False says that the element does not offer the action; none says that its action list could not
// be read.
std::optional<bool> advertises_action(ActContext& ctx, const ObjectRef& o, std::string_view action,
                                      const Deadline& d) {
  auto names = ctx.desktop.bus->action().action_names(o, d);
  if (names.status == CallStatus::unsupported || names.status == CallStatus::no_value) return false;
  if (!names.ok()) return std::nullopt;
  return toolkit_action_index(action, names.value).has_value();
}

namespace {

// The index the step performs (none: not offered) and the answer of DoAction.
struct Performed {
  std::optional<std::int32_t> index;
  atspi::Read<bool> answer;
};

// `answer` is meaningful just when `index` is set, so callers test the index first. The state
// before the action is read when the caller passes `before` and the step is offered, which spares
// those reads for a step that won't run.
Performed do_step_action(ActContext& ctx, const ObjectRef& o, std::string_view action,
                         const Deadline& d, std::optional<FocusState>* before) {
  atspi::Bus& bus = *ctx.desktop.bus;
  auto names = bus.action().action_names(o, d);
  std::optional<std::vector<std::string>> listed;
  if (names.ok()) listed = std::move(names.value);
  // These two statuses become an empty list and so "not offered". Other failures leave the list
  // unset, which still lets AXPress try action 0.
  if (names.status == CallStatus::unsupported || names.status == CallStatus::no_value)
    listed.emplace();
  Performed out;
  out.index = action_index(action, listed);
  if (!out.index) return out;
  // This has to come ahead of do_action: afterwards the focus or the menu may already have
  // changed, and the comparison would find no difference.
  if (before) *before = focus_state(ctx, o, d);
  out.answer = bus.action().do_action(o, *out.index, d);
  return out;
}

}  // namespace

Result<Outcome> perform_observed_action(ActContext& ctx, const ObjectRef& o,
                                        std::string_view action, const Deadline& d) {
  std::optional<FocusState> before;
  const Performed p = do_step_action(ctx, o, action, d, &before);
  if (!p.index) return Outcome::not_applicable;
  auto signal = signal_or_error(action, "DoAction", p.answer, d);
  if (!signal) {
    // An uncertain failure may hide an action that did take place, so a visible change turns it
    // into verified. Errors that are certain, such as a stale element, are returned without the
    // wait.
    if (signal.error().delivery() == DeliveryDisposition::delivery_uncertain &&
        settled_change(ctx, before, o, d))
      return Outcome::verified;
    return std::unexpected(signal.error());
  }
  switch (*signal) {
    case Signal::applied:
      // The toolkit said yes, so one look without waiting is enough to choose between verified and
      // performed. An uninformative answer gets the longer watch below, because there the change
      // is the sole evidence.
      return changed_now(ctx, before, o, d) ? Outcome::verified : Outcome::performed;
    case Signal::unsupported:
      return Outcome::not_applicable;
    case Signal::uninformative:
      if (settled_change(ctx, before, o, d)) return Outcome::verified;
      return std::unexpected(no_verifiable_effect(action, p.answer.status));
  }
  return Outcome::performed;
}

// Unlike perform_observed_action this reads no focus evidence: the answer of the call decides
// alone. False covers both "not offered" and "unsupported", so a caller can go on to another way;
// an uninformative answer is an error with an uncertain outcome.
Result<bool> try_action(ActContext& ctx, const ObjectRef& o, std::string_view action,
                        const Deadline& d) {
  const Performed p = do_step_action(ctx, o, action, d, nullptr);
  if (!p.index) return false;
  const Signal signal = VOK_TRY(signal_or_error(action, "DoAction", p.answer, d));
  if (signal == Signal::uninformative)
    return std::unexpected(no_verifiable_effect(action, p.answer.status));
  const bool applied = signal == Signal::applied;
  if (d.is_expired()) return std::unexpected(expired_after(d, applied));
  return applied;
}

// ---- attributes ----

std::string_view attribute_name(Attribute a) {
  switch (a) {
    case Attribute::value:
      return "AXValue";
    case Attribute::selected:
      return "AXSelected";
    case Attribute::focused:
      return "AXFocused";
    case Attribute::expanded:
      return "AXExpanded";
  }
  return "AXValue";
}

Result<bool> is_attr_settable(ActContext& ctx, const ObjectRef& o, Attribute a, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const std::string_view name = attribute_name(a);
  if (a == Attribute::expanded) return false;
  // Called with failed reads. A missing interface or a plain failure means "not settable", while a
  // stale element, a refused call or a timeout stays an error, so those aren't mistaken for a
  // read-only attribute.
  const auto answer = [&](const auto& read) -> Result<bool> {
    if (read.deadline_exhausted || d.is_expired())
      return std::unexpected(d.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
    if (read.status == CallStatus::unsupported || read.status == CallStatus::no_value ||
        read.status == CallStatus::failure)
      return false;
    return std::unexpected(read_failure(name, read.status));
  };
  auto states = bus.states(o, d);
  if (!states.ok()) return answer(states);
  if (states.value.has(State::defunct))
    return std::unexpected(read_failure(name, CallStatus::invalid_element));
  if (a == Attribute::selected) {
    if (!states.value.has(State::selectable)) return false;
    return parent_offers_selection(ctx, o, d);
  }
  auto ifaces = bus.interfaces(o, d);
  if (!ifaces.ok()) return answer(ifaces);
  if (d.is_expired())
    return std::unexpected(d.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
  const auto has = atspi::Interfaces::from_names(ifaces.value);
  if (a == Attribute::focused) return has.component && states.value.has(State::focusable);
  // The two routes have opposite defaults: text needs the editable state to be present, a number
  // needs the read_only state to be absent.
  return (has.editable_text && states.value.has(State::editable)) ||
         (has.value && !states.value.has(State::read_only));
}

Result<bool> set_bool(ActContext& ctx, const ObjectRef& o, Attribute a, bool value,
                      const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const std::string_view name = attribute_name(a);
  atspi::Read<bool> answer;
  std::string_view api;
  switch (a) {
    case Attribute::focused:
      // Focus and selection can be given but not taken away here, so a false value returns false
      // before a call is made.
      if (!value) return false;
      api = "GrabFocus";
      answer = bus.component().grab_focus(o, d);
      break;
    case Attribute::selected: {
      if (!value) return false;
      api = "SelectChild";
      auto parent = bus.tree().parent(o, d);
      auto index = bus.tree().index_in_parent(o, d);
      if (!parent.ok()) return std::unexpected(read_failure("AXParent", parent.status));
      if (!index.ok()) return std::unexpected(read_failure("AXSelected", index.status));
      answer = bus.selection().select_child(parent.value, index.value, d);
      break;
    }
    case Attribute::value:
      api = "SetCurrentValue";
      answer = bus.value().set_current_value(o, value ? 1.0 : 0.0, d);
      break;
    case Attribute::expanded:
      return false;
  }
  const Signal signal = VOK_TRY(signal_or_error(name, api, answer, d));
  const bool applied = signal == Signal::applied;
  if (d.is_expired()) return std::unexpected(expired_after(d, applied));
  return applied;
}

Result<void> set_value_coerced(ActContext& ctx, const ObjectRef& o, const std::string& text,
                               const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  auto ifaces = bus.interfaces(o, d);
  if (d.is_expired())
    return std::unexpected(d.timeout_error().with_delivery(DeliveryDisposition::not_delivered));
  if (!ifaces.ok() && ifaces.status != CallStatus::unsupported &&
      ifaces.status != CallStatus::no_value)
    return std::unexpected(read_failure("AXValue", ifaces.status));
  const auto has =
      atspi::Interfaces::from_names(ifaces.ok() ? ifaces.value : std::vector<std::string>());
  const auto role = role_of(bus, o, d);
  // A control with a value and no editable text is numeric. With both, the role decides, and an
  // unreadable role leaves it to the text route.
  const bool numeric =
      has.value && (!has.editable_text || (role && atspi::reads_numeric_value(*role)));
  const auto unsupported = [](std::string hint) {
    return AdapterError(ErrorCode::action_failed, "AXSetAttributeValue(AXValue) is unsupported")
        .with_suggestion(std::move(hint))
        .with_delivery(DeliveryDisposition::not_delivered);
  };
  if (numeric) {
    // "50" is read as an integer, "0.5" falls through to the float. The error below tells the
    // length of a refused text and not the text itself.
    auto number = parse_integer(text);
    if (!number) number = parse_float(text);
    if (!number)
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args,
                       "The requested value (" +
                           std::to_string(vok_core::text::scalar_count(text)) +
                           " chars) is not a number; this control holds a numeric value")
              .with_suggestion("Pass a numeric value, e.g. set-value @s8f3k2p9:e1 50"));
    auto answer = bus.value().set_current_value(o, *number, d);
    const Signal signal = VOK_TRY(signal_or_error("AXValue", "SetCurrentValue", answer, d));
    if (d.is_expired()) return std::unexpected(expired_after(d, signal == Signal::applied));
    if (signal != Signal::applied)
      return std::unexpected(
          unsupported("Value may be read-only or out of range. Try 'click' to focus then arrow "
                      "keys."));
    return {};
  }
  auto answer = bus.text().set_text_contents(o, text, d);
  const Signal signal = VOK_TRY(signal_or_error("AXValue", "SetTextContents", answer, d));
  if (d.is_expired()) return std::unexpected(expired_after(d, signal == Signal::applied));
  if (signal != Signal::applied)
    return std::unexpected(
        unsupported("Attribute may be read-only. Try 'click' or 'type' instead."));
  return {};
}

// None means the element can't be selected at all, false that it can but isn't.
Result<std::optional<bool>> read_selected(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto s = ctx.desktop.bus->states(o, d);
  if (s.deadline_exhausted) return std::unexpected(d.timeout_error());
  if (!s.ok()) return std::unexpected(read_failure("AXSelected", s.status));
  if (s.value.has(State::defunct))
    return std::unexpected(read_failure("AXSelected", CallStatus::invalid_element));
  if (!s.value.has(State::selectable)) return std::optional<bool>();
  return std::optional<bool>(s.value.has(State::selected));
}

// ---- the evidence of an activation ----

std::optional<FocusState> focus_state(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto own = states_of(bus, o, d);
  if (!own) return std::nullopt;
  auto focused = focused_below(bus, o, *own, d);
  if (!focused) return std::nullopt;
  FocusState out;
  out.focused = std::move(*focused);
  if (own->has(State::selectable)) out.selected = own->has(State::selected);
  out.menu_open = menu_state(bus, o, role_of(bus, o, d), d);
  return out;
}

bool changed_now(ActContext& ctx, const std::optional<FocusState>& before, const ObjectRef& o,
                 const Deadline& d) {
  if (!before) return false;
  const auto now = focus_state(ctx, o, d);
  if (!now) return false;
  // Focus counts when it arrives at an element that did not have it: from A to B is a change, from
  // A to nowhere is not. In the two tests below an unset optional equals neither true nor false,
  // so evidence missing on either side can't count as a change.
  if (now->focused && !(before->focused && *before->focused == *now->focused)) return true;
  if (before->selected == false && now->selected == true) return true;
  return before->menu_open == false && now->menu_open == true;
}

bool settled_change(ActContext& ctx, const std::optional<FocusState>& before, const ObjectRef& o,
                    const Deadline& d) {
  if (!before) return false;
  // The cap bounds the reads as well as the sleeps. At 40 ms a round this makes about ten
  // comparisons at most, and without a `before` state there is nothing to wait for.
  const Deadline capped = d.capped(400ms);
  while (!capped.is_expired()) {
    if (changed_now(ctx, before, o, capped)) return true;
    pause(capped, 40ms);
  }
  return false;
}

void pause(const Deadline& d, std::chrono::milliseconds slice) {
  const auto left = d.remaining();
  if (left <= drovik_core::clock::Duration::zero()) return;
  drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(slice, left));
}

}  // namespace drovik_macos::actions::detail
