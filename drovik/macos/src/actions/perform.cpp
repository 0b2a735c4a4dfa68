// Element actions: the mutation primitives and their classification, the chains and the
// handlers of every action kind, and the physical routes (proven target, XTEST click, keys).
#include "drovik_macos/actions/perform.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>

#include "drovik_core/adapter/checks.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/applications.hpp"
#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/system/key_dispatch.hpp"
#include "drovik_macos/system/live.hpp"
#include "drovik_macos/system/process_identity.hpp"
#include "drovik_macos/system/surfaces.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"

namespace drovik_macos::actions {

namespace json = vok_core::json;
using atspi::CallStatus;
using atspi::ObjectRef;
using atspi::Role;
using atspi::State;
using drovik_core::ActionKind;
using drovik_core::ActionResult;
using drovik_core::ActionStep;
using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_core::StepMechanism;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPress[] = {"click", "press", "activate", "jump"};
constexpr std::string_view kOpen[] = {"open"};
constexpr std::string_view kConfirm[] = {"confirm"};
constexpr std::string_view kCancel[] = {"cancel"};
constexpr std::string_view kShowMenu[] = {"showmenu", "show menu", "menu", "context menu", "popup"};
// One step serves both directions here, so the index found says nothing about the way the element
// turns. disclose makes up for that by reading the expanded state before the action and watching
// it afterwards.
constexpr std::string_view kDisclose[] = {"expand or contract", "expand", "collapse", "toggle"};
constexpr std::string_view kIncrement[] = {"increase", "increment"};
constexpr std::string_view kDecrement[] = {"decrease", "decrement"};

constexpr ActionAlias kAliases[] = {
    {"AXPress", kPress},         {"AXOpen", kOpen},         {"AXConfirm", kConfirm},
    {"AXShowMenu", kShowMenu},   {"AXDisclose", kDisclose}, {"AXIncrement", kIncrement},
    {"AXDecrement", kDecrement}, {"AXCancel", kCancel},
};

// execute_chain steers by these values. not_applicable and no_effect move on to the next step,
// already_satisfied and verified end the chain, and performed ends it unless the chain asks to
// continue after an unconfirmed step. A routine that returns no_effect instead of performed
// thereby lets the later steps have their turn.
enum class Outcome : std::uint8_t {
  not_applicable,
  already_satisfied,
  performed,
  no_effect,
  verified
};

AdapterError timeout(const Deadline& deadline) {
  return deadline.timeout_error();
}

// ---- reads ----

std::optional<std::uint32_t> role_of(atspi::Bus& bus, const ObjectRef& o, const Deadline& d) {
  auto r = bus.role(o, d);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

std::optional<atspi::StateSet> states_of(atspi::Bus& bus, const ObjectRef& o, const Deadline& d) {
  auto r = bus.states(o, d);
  if (!r.ok()) return std::nullopt;
  return r.value;
}

bool is(std::optional<std::uint32_t> role, std::initializer_list<Role> roles) {
  if (!role) return false;
  return std::ranges::any_of(roles, [&](Role r) { return static_cast<std::uint32_t>(r) == *role; });
}

// execute_type uses this as its gate, after an unreadable role has had an error of its own. False
// there means that a role was read and is not one that takes typed text.
bool is_text_role(std::optional<std::uint32_t> role) {
  return is(role, {Role::entry, Role::password_text, Role::text, Role::combo_box, Role::terminal,
                   Role::paragraph, Role::document_text});
}

// ---- classification of one mutation ----

enum class Signal : std::uint8_t { applied, unsupported, uninformative };

// For calls that may have been carried out although no usable answer came back. The
// delivery_uncertain mark is what perform_observed looks for before it watches for a change, so an
// error built here can still turn into a verified outcome.
AdapterError uncertain(ErrorCode code, std::string_view op, std::string_view what) {
  return AdapterError(code, std::string(op) + " returned " + std::string(what) +
                                "; mutation outcome is uncertain")
      .with_suggestion(
          "Inspect the target state with a fresh snapshot before deciding whether to retry.")
      .with_details(json::Value{{"atspi_status", what}, {"operation", op}})
      .with_delivery(DeliveryDisposition::delivery_uncertain);
}

// This sorts a call's answer into three signals a chain can work with and errors that end it. An
// answer of "ok, but false" is uninformative and not an error, because the toolkit did reply.
// unsupported means that this way isn't available, and most callers turn it into not_applicable so
// that the next step is tried.
Result<Signal> signal_or_error(std::string_view op, const atspi::Read<bool>& r,
                               const Deadline& deadline) {
  switch (r.status) {
    case CallStatus::ok:
      return r.value ? Signal::applied : Signal::uninformative;
    case CallStatus::unsupported:
      return Signal::unsupported;
    case CallStatus::no_value:
      return Signal::uninformative;
    case CallStatus::disabled:
      return std::unexpected(drovik_core::errors::permission_denied().with_platform_detail(
          std::string(op) + " failed: the accessibility bus refused the call"));
    case CallStatus::invalid_element:
      return std::unexpected(
          AdapterError(ErrorCode::stale_ref,
                       std::string(op) + " targeted an invalid accessibility element")
              .with_suggestion("Refresh the snapshot and retry with the new element reference.")
              .with_details(json::Value{{"atspi_status", "invalid_element"}, {"operation", op}})
              .with_delivery(DeliveryDisposition::not_delivered));
    case CallStatus::cannot_complete:
      // Two different cases share this status. When the time ran out on our side, the error is a
      // timeout marked not_delivered; when the application gave no answer in time, it may have
      // acted all the same and the outcome stays uncertain.
      if (r.deadline_exhausted)
        return std::unexpected(timeout(deadline).with_delivery(DeliveryDisposition::not_delivered));
      return std::unexpected(uncertain(ErrorCode::app_unresponsive, op, "no answer in time"));
    case CallStatus::failure:
      return std::unexpected(uncertain(ErrorCode::action_failed, op, "a failure"));
  }
  return std::unexpected(uncertain(ErrorCode::action_failed, op, "a failure"));
}

// The end of the road for an uninformative answer: the watch saw no change either. The delivery
// stays uncertain, because the absence of visible evidence does not prove that nothing happened.
AdapterError no_verifiable_effect(std::string_view op) {
  return AdapterError(ErrorCode::action_failed,
                      std::string(op) +
                          " did not establish a verifiable effect; mutation outcome is uncertain")
      .with_suggestion(
          "Inspect the target state with a fresh snapshot before deciding whether to retry.")
      .with_details(json::Value{{"operation", op}})
      .with_delivery(DeliveryDisposition::delivery_uncertain);
}

// ---- the evidence of an activation ----

struct FocusState {
  bool focused = false;
  // Unset when the element isn't selectable, which keeps "can't be selected" apart from "not
  // selected".
  std::optional<bool> selected;
  // Unset when the element is not menu-like or when its children or their states could not be
  // read.
  std::optional<bool> menu_open;
};

bool menu_like(std::optional<std::uint32_t> role) {
  return is(role, {Role::menu_item, Role::menu, Role::push_button_menu, Role::combo_box,
                   Role::toggle_button});
}

std::optional<bool> menu_open(atspi::Bus& bus, const ObjectRef& o,
                              std::optional<std::uint32_t> role, const Deadline& d) {
  // A child whose role can't be read is passed over, but a menu whose states can't be read makes
  // the answer none. An element with no children counts as closed.
  if (!menu_like(role)) return std::nullopt;
  auto children = bus.tree().children(o, d);
  if (!children.ok()) return std::nullopt;
  for (std::size_t i = 0; i < children.value.size() && i < 8; ++i) {
    const ObjectRef& c = children.value[i];
    if (!is(role_of(bus, c, d), {Role::menu, Role::popup_menu, Role::window})) continue;
    const auto s = states_of(bus, c, d);
    if (!s) return std::nullopt;
    if (s->has(State::showing)) return true;
  }
  return false;
}

// Unreadable states of the element itself void the whole evidence. A failed look at its menu
// leaves just `menu_open` unset, so focus and selection can still prove a change.
std::optional<FocusState> focus_state(atspi::Bus& bus, const ObjectRef& o, const Deadline& d) {
  const auto s = states_of(bus, o, d);
  if (!s) return std::nullopt;
  FocusState out;
  out.focused = s->has(State::focused);
  if (s->has(State::selectable)) out.selected = s->has(State::selected);
  out.menu_open = menu_open(bus, o, role_of(bus, o, d), d);
  return out;
}

// Gains count and losses don't: taking the focus, becoming selected, opening a menu. Comparing an
// optional with false is untrue when it is unset, so a menu state of none before and true now is
// no proof that the action opened the menu.
bool changed_now(atspi::Bus& bus, const FocusState& before, const ObjectRef& o, const Deadline& d) {
  const auto now = focus_state(bus, o, d);
  if (!now) return false;
  if (now->focused && !before.focused) return true;
  if (before.selected == false && now->selected == true) return true;
  return before.menu_open == false && now->menu_open == true;
}

// Without a state from before the action there is nothing to compare with, so it returns at once
// instead of spending the 400 ms. The last sleep is cut to the time that remains.
bool settled_change(atspi::Bus& bus, const std::optional<FocusState>& before, const ObjectRef& o,
                    const Deadline& deadline) {
  if (!before) return false;
  const Deadline capped = deadline.capped(400ms);
  while (!capped.is_expired()) {
    if (changed_now(bus, *before, o, capped)) return true;
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(40ms, capped.remaining()));
  }
  return false;
}

// Polls `holds` every 25 ms for up to `window` (never past the deadline).
template <class Holds>
bool watch(const Deadline& deadline, std::chrono::milliseconds window, Holds holds) {
  // The condition is tested ahead of the clock, so it gets at least one look even when the
  // deadline has already gone by. The callers' conditions read with their own, longer deadline, so
  // one slow read can outlast `window`.
  const Deadline capped = deadline.capped(window);
  for (;;) {
    if (holds()) return true;
    if (capped.is_expired()) return false;
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(25ms, capped.remaining()));
  }
}

// ---- observed actions ----

Result<Outcome> perform_observed(ActContext& ctx, const ObjectRef& o, std::string_view step,
                                 const Deadline& deadline) {
  atspi::Bus& bus = *ctx.desktop.bus;
  auto names = bus.action().action_names(o, deadline);
  // Set from the list just read, since do_action takes a position and not a name. An element that
  // doesn't offer the step, or whose list can't be read, is not_applicable, which lets a chain go
  // on without an error.
  std::optional<std::int32_t> index;
  if (names.ok()) {
    index = toolkit_action_index(step, names.value);
    if (!index) return Outcome::not_applicable;
  } else if (names.status == CallStatus::unsupported) {
    return Outcome::not_applicable;
  } else {
    return Outcome::not_applicable;  // no action list to choose from
  }
  // Read before the action on purpose: a state taken afterwards could already contain the effect,
  // and the comparison would then find none.
  const auto before = focus_state(bus, o, deadline);
  auto answer = bus.action().do_action(o, *index, deadline);
  auto signal = signal_or_error(step, answer, deadline);
  if (!signal) {
    // Uncertain errors get a watch of up to 400 ms, since the action may have run although the
    // answer was lost. A stale element or a refused call is returned at once, for it did not act.
    if (signal.error().delivery() == DeliveryDisposition::delivery_uncertain &&
        settled_change(bus, before, o, deadline))
      return Outcome::verified;
    return std::unexpected(signal.error());
  }
  switch (*signal) {
    // A positive answer needs no wait: one comparison decides between verified and performed. A
    // missing `before` simply gives performed.
    case Signal::applied:
      return before && changed_now(bus, *before, o, deadline) ? Outcome::verified
                                                              : Outcome::performed;
    case Signal::unsupported:
      return Outcome::not_applicable;
    case Signal::uninformative:
      if (settled_change(bus, before, o, deadline)) return Outcome::verified;
      return std::unexpected(no_verifiable_effect(step));
  }
  return Outcome::performed;
}

// ---- physical target ----

AdapterError physical(std::string message) {
  // The detail tells the caller that no pointer or key event went out, so this is for refusals
  // made ahead of the input.
  return AdapterError(ErrorCode::action_failed, std::move(message))
      .with_details(json::Value{{"physical_delivery_started", false}});
}

// A process id can be given to another process once its owner has exited. The instance token taken
// along with it lets the later checks notice that the id now belongs to someone else.
struct PhysicalTarget {
  pid_t pid = 0;
  std::string instance;
};

// Collects what the later checks compare against: the owner of the element's bus connection, that
// process's instance token, and proof that the same process holds the focused window. Synthetic
// input goes to whatever has the focus or lies under the pointer, so without this an event could
// reach another application.
Result<PhysicalTarget> prepare_target(ActContext& ctx, const ObjectRef& o,
                                      const Deadline& deadline) {
  auto pid = ctx.desktop.bus->pid_of(o.bus, deadline);
  if (!pid.ok() || pid.value <= 0)
    return std::unexpected(AdapterError(
        ErrorCode::stale_ref, "Physical input target no longer has an owning application"));
  auto token = process::token_for_pid(pid.value);
  if (!token) return std::unexpected(token.error());
  // The process ended between the reading of its id and the reading of its token, so the reference
  // is stale.
  if (!*token)
    return std::unexpected(AdapterError(
        ErrorCode::stale_ref, "Physical input target process exited before input preparation"));
  auto focused = windows::focused_window(ctx.desktop, deadline);
  if (!focused) return std::unexpected(focused.error());
  if (!*focused || static_cast<pid_t>((*focused)->pid) != pid.value)
    return std::unexpected(
        physical("The target application does not hold the focused window")
            .with_suggestion("Focus the application's window first (headed actions do)"));
  return PhysicalTarget{pid.value, **token};
}

// click_via_bounds hands this to the mouse synthesis as its check. It asks again for the focused
// window, as that can change after prepare_target, then has the point hit-tested against the
// element, and compares the process instance last. Each failed check ends in an error, so a click
// needs all three to pass.
Result<void> verify_at_point(ActContext& ctx, const PhysicalTarget& target, const ObjectRef& o,
                             drovik_core::Point point, const Deadline& deadline) {
  auto focused = windows::focused_window(ctx.desktop, deadline);
  if (!focused) return std::unexpected(focused.error());
  if (!*focused || static_cast<pid_t>((*focused)->pid) != target.pid)
    return std::unexpected(physical("The target application lost the focused window before input"));
  auto hit = live::hit_test(ctx.desktop, o, point, deadline);
  if (!hit) return std::unexpected(hit.error());
  switch (hit->kind) {
    case drovik_core::HitTestResult::Kind::target: {
      auto same = process::matches_instance(target.pid, target.instance);
      if (!same) return std::unexpected(same.error());
      if (!*same)
        return std::unexpected(
            AdapterError(ErrorCode::stale_ref,
                         "Physical input target process instance changed at input delivery")
                .with_details(json::Value{{"physical_delivery_started", false}}));
      return {};
    }
    // The role and name of the element in the way go into the details, as null when they are
    // unknown, so a caller can tell what covers the target.
    case drovik_core::HitTestResult::Kind::occluded:
      return std::unexpected(
          AdapterError(ErrorCode::action_failed,
                       "Physical input point is intercepted by another accessibility element")
              .with_details(json::Value{
                  {"physical_delivery_started", false},
                  {"occluder_role", hit->role ? json::Value(*hit->role) : json::Value()},
                  {"occluder_name", hit->name ? json::Value(*hit->name) : json::Value()}}));
    // A hit test without a clear answer is handled as a refusal: the click needs proof that the
    // point belongs to the element.
    case drovik_core::HitTestResult::Kind::unknown:
      break;
  }
  return std::unexpected(
      physical("Physical input target could not be proven at the final input point"));
}

Result<input::XInput*> require_input(ActContext& ctx) {
  if (!ctx.input)
    return std::unexpected(drovik_core::errors::not_supported("synthetic input (XTEST)"));
  return ctx.input;
}

Result<void> click_via_bounds(ActContext& ctx, const ObjectRef& o,
                              std::optional<drovik_core::Point> requested, std::uint32_t count,
                              drovik_core::MouseButton button, bool focus_ok, bool cursor_ok,
                              const Deadline& deadline) {
  // Policy comes before any read or input, and both permissions are needed, because a click moves
  // the pointer and can change the focus.
  if (!focus_ok || !cursor_ok)
    return std::unexpected(drovik_core::errors::policy_denied_for_policy(
        "Physical click fallback is disabled by the current interaction policy", focus_ok,
        cursor_ok));
  input::XInput* in = VOK_TRY(require_input(ctx));
  const PhysicalTarget target = VOK_TRY(prepare_target(ctx, o, deadline));
  auto bounds = live::bounds(ctx.desktop, o, deadline);
  if (!bounds) return std::unexpected(bounds.error());
  if (!*bounds)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Element has no readable bounds"));
  const drovik_core::Rect b = **bounds;
  if (b.width <= 0 || b.height <= 0)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Element has zero-size bounds")
            .with_suggestion("Element may be hidden or off-screen. Try 'scroll-to' first."));
  // Without a requested point the centre is used: bounds at x 100, y 50 with width 40 and height
  // 20 give (120, 60).
  const drovik_core::Point p =
      requested.value_or(drovik_core::Point{b.x + b.width * 0.5, b.y + b.height * 0.5});
  // The bounds were just read, while a requested point was chosen earlier, and the element may
  // have moved since. The edges count as inside: for x 100 and width 40, 140 passes and 141 is
  // stale.
  if (p.x < b.x || p.x > b.x + b.width || p.y < b.y || p.y > b.y + b.height)
    return std::unexpected(drovik_core::errors::stale_ref_because(
        "Actionability-verified input point is outside the target's live bounds"));
  VOK_TRY(input::validate_point(p));
  drovik_core::MouseEvent event;
  event.kind.type = drovik_core::MouseEventKind::Type::click;
  event.kind.click_count = count;
  event.point = p;
  event.button = button;
  return input::synthesize_mouse(*in, event, deadline, [&](const Deadline& d) {
    return verify_at_point(ctx, target, o, p, d);
  });
}

// Focuses the element and waits (500 ms, every 5 ms) until it reports the keyboard focus;
// then the keys typed next reach it.
Result<PhysicalTarget> prepare_keyboard(ActContext& ctx, const ObjectRef& o, bool focus_ok,
                                        bool cursor_ok, const Deadline& deadline,
                                        std::uint64_t& posted) {
  // `posted` belongs to the caller and counts what has already been done to the application, the
  // focus change included. It lets an error that comes later say whether something may have been
  // delivered.
  if (!focus_ok)
    return std::unexpected(drovik_core::errors::policy_denied_for_policy(
        "Physical keyboard fallback requires focus permission", focus_ok, cursor_ok));
  // The result is dropped, as this is just a check: with no input device the call must fail before
  // the focus is moved.
  VOK_TRY(require_input(ctx));
  const PhysicalTarget target = VOK_TRY(prepare_target(ctx, o, deadline));
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto s = states_of(bus, o, deadline);
  // An element that already has the focus is left alone, and `posted` stays as it was. Unreadable
  // states count as unfocused, so the focus is then requested.
  if (!s || !s->has(State::focused)) {
    auto grabbed = bus.component().grab_focus(o, deadline);
    auto signal = signal_or_error("AXFocused", grabbed, deadline);
    if (!signal) return std::unexpected(signal.error());
    if (*signal == Signal::unsupported)
      return std::unexpected(AdapterError(ErrorCode::action_not_supported,
                                          "Target element could not be focused for keyboard input")
                                 .with_delivery(DeliveryDisposition::not_delivered));
    // Counted before the wait, because the request may have moved the focus even if the element
    // does not report it in time. The timeout below then goes out with a count of at least one.
    ++posted;
    const bool focused = watch(deadline, 500ms, [&] {
      const auto now = states_of(bus, o, deadline);
      return now && now->has(State::focused);
    });
    if (!focused)
      return std::unexpected(input::with_delivery_rule(
          AdapterError(ErrorCode::timeout,
                       "Target element did not become focused before keyboard delivery")
              .with_suggestion("The target application may be busy or unresponsive"),
          posted));
  }
  return target;
}

// Keys go to whatever has the focus, so three things must hold right before they are sent: the
// process is still the same instance, it owns the focused window, and the element itself reports
// the focus. States that can't be read count as lost focus.
Result<void> verify_keyboard_target(ActContext& ctx, const PhysicalTarget& target,
                                    const ObjectRef& o, const Deadline& deadline) {
  auto same = process::matches_instance(target.pid, target.instance);
  if (!same) return std::unexpected(same.error());
  if (!*same)
    return std::unexpected(
        AdapterError(ErrorCode::stale_ref,
                     "Keyboard target process instance changed before physical input delivery")
            .with_delivery(DeliveryDisposition::not_delivered));
  auto focused = windows::focused_window(ctx.desktop, deadline);
  if (!focused) return std::unexpected(focused.error());
  const auto s = states_of(*ctx.desktop.bus, o, deadline);
  if (!*focused || static_cast<pid_t>((*focused)->pid) != target.pid || !s ||
      !s->has(State::focused))
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Target element lost focus before keyboard delivery")
            .with_delivery(DeliveryDisposition::not_delivered));
  return {};
}

// `posted` runs through the whole sequence. Clearing an unfocused field sends ctrl+a and then
// delete: the focus request makes it 1, ctrl+a makes it 2, and if delete then fails, the error is
// built with 2, so it tells of a sequence that stopped part way.
Result<void> press_sequence(ActContext& ctx, const ObjectRef& o,
                            std::span<const drovik_core::KeyCombo> combos, bool focus_ok,
                            bool cursor_ok, const Deadline& deadline) {
  std::uint64_t posted = 0;
  auto target = prepare_keyboard(ctx, o, focus_ok, cursor_ok, deadline, posted);
  if (!target) return std::unexpected(input::with_delivery_rule(target.error(), posted));
  for (const auto& combo : combos) {
    // Checked again before every combination, since the previous one may itself have moved the
    // focus, as Tab does. The next key would otherwise land in another element.
    if (auto ok = verify_keyboard_target(ctx, *target, o, deadline); !ok)
      return std::unexpected(input::with_delivery_rule(ok.error(), posted));
    if (auto ok = input::synthesize_key(*ctx.input, combo, deadline); !ok)
      return std::unexpected(input::with_delivery_rule(ok.error(), posted));
    ++posted;
  }
  return {};
}

// ---- chains ----

struct Step {
  enum class Kind : std::uint8_t { action, routine, click, keyboard_clear };
  Kind kind = Kind::action;
  // For an action step this is also the name looked up in kAliases, so a label missing from that
  // table makes the step not_applicable. For the other kinds it is just the name in the step
  // record.
  std::string_view label;
  // Must be set when the kind is routine, because run_step calls it without a test and calling an
  // empty std::function throws.
  std::function<Result<Outcome>(ActContext&, const ObjectRef&, const Deadline&)> routine = {};
  drovik_core::MouseButton button = drovik_core::MouseButton::left;
  // execute_chain passes over such steps when the policy forbids physical input, and records those
  // that ran as physical_synthetic.
  bool physical() const { return kind == Kind::click || kind == Kind::keyboard_clear; }
};

struct Chain {
  std::vector<Step> steps;
  std::string_view hint;
  // When true, a step that was performed but not confirmed does not end the chain. The right click
  // uses this: if no new menu is seen, show_menu is tried as well. Running past the last step ends
  // in the "exhausted" error even if steps were performed.
  bool continue_after_unconfirmed = false;
};

struct StepContext {
  std::optional<std::string> value;
  // The click point asked for by the caller; unset means the centre of the element's live bounds.
  std::optional<drovik_core::Point> point;
};

// Whether the process shows an open menu within 600 ms (every 25 ms); read failures count as
// no menu yet.
bool wait_for_new_menu(ActContext& ctx, pid_t pid, const Deadline& deadline) {
  // Two limits apply, the 600 ms counted from here and the caller's deadline. This reports any
  // open menu of the process, so whether the menu is new rests on the caller having looked before
  // the click, as run_step does.
  const auto limit = drovik_core::clock::now() + 600ms;
  while (true) {
    auto open = surfaces::menu_for_pid(ctx.desktop, pid, deadline);
    if (open && open->has_value()) return true;
    if (deadline.is_expired() || drovik_core::clock::now() >= limit) return false;
    auto slice = deadline.remaining_slice(25ms);
    if (!slice) return false;
    drovik_core::clock::sleep_for(std::min<drovik_core::clock::Duration>(25ms, *slice));
  }
}

Result<Outcome> run_step(ActContext& ctx, const ObjectRef& o, const Step& step,
                         const StepContext& sc, bool physical_ok, const Deadline& deadline) {
  if (deadline.is_expired()) return std::unexpected(timeout(deadline));
  switch (step.kind) {
    case Step::Kind::action:
      return perform_observed(ctx, o, step.label, deadline);
    case Step::Kind::routine:
      return step.routine(ctx, o, deadline);
    case Step::Kind::click: {
      // execute_chain already leaves out physical steps that aren't allowed; this keeps the rule
      // for run_step by itself too.
      if (!physical_ok) return Outcome::not_applicable;
      // A right click's effect is its menu: one that was not open before and opens within
      // 600 ms confirms it.
      const bool menu_click = step.button == drovik_core::MouseButton::right;
      std::optional<pid_t> pid;
      bool menu_before = false;
      if (menu_click) {
        auto owner = ctx.desktop.bus->pid_of(o.bus, deadline);
        // Without a known owner there is no process whose menus could be watched, so the click can
        // end as performed but not as verified.
        if (owner.ok() && owner.value > 0) {
          pid = owner.value;
          auto open = surfaces::menu_for_pid(ctx.desktop, *pid, deadline);
          menu_before = open && open->has_value();
        }
      }
      VOK_TRY(click_via_bounds(ctx, o, sc.point, 1, step.button, true, true, deadline));
      // A menu that was already open before the click proves nothing, so the wait is skipped and
      // the step stays unconfirmed.
      if (pid && !menu_before && wait_for_new_menu(ctx, *pid, deadline)) return Outcome::verified;
      return Outcome::performed;
    }
    case Step::Kind::keyboard_clear: {
      if (!physical_ok) return Outcome::not_applicable;
      // ctrl+a selects the whole content and delete removes it. The order matters, as delete alone
      // would take away one character or the current selection. The field isn't read back, hence
      // performed and not verified.
      const drovik_core::KeyCombo combos[] = {{"a", {drovik_core::Modifier::ctrl}}, {"delete", {}}};
      VOK_TRY(press_sequence(ctx, o, combos, true, true, deadline));
      return Outcome::performed;
    }
  }
  return Outcome::not_applicable;
}

Result<std::vector<ActionStep>> execute_chain(ActContext& ctx, const ObjectRef& o,
                                              const Chain& chain, const StepContext& sc,
                                              bool focus_ok, bool cursor_ok,
                                              const Deadline& deadline) {
  const bool physical_ok = focus_ok && cursor_ok;
  std::vector<ActionStep> steps;
  // An error raised after a step that succeeded must not claim that nothing was delivered, so the
  // rule gets a count of 1 as soon as the record holds such a step, and 0 otherwise.
  const auto raise = [&](AdapterError e) {
    const bool any = std::ranges::any_of(steps, [](const ActionStep& s) {
      return s.outcome == drovik_core::ActionStepOutcome::succeeded;
    });
    return input::with_delivery_rule(std::move(e), any ? 1 : 0);
  };
  for (const Step& step : chain.steps) {
    if (deadline.is_expired()) return std::unexpected(raise(timeout(deadline)));
    // A physical step that policy forbids leaves no trace in the record, while one that turned out
    // not to apply is recorded as skipped.
    if (step.physical() && !physical_ok) continue;
    auto outcome = run_step(ctx, o, step, sc, physical_ok, deadline);
    if (!outcome) return std::unexpected(raise(outcome.error()));
    const StepMechanism mechanism =
        step.physical() ? StepMechanism::physical_synthetic : StepMechanism::semantic_api;
    std::string label(step.label);
    // An example without physical input: a list item whose press is accepted but selects nothing
    // gives no_effect for AXPress, AXOpen and activate_descendant don't apply and are skipped, and
    // select_within_container confirms the selection. The record then holds an unverified success,
    // two skipped steps and a verified one.
    switch (*outcome) {
      case Outcome::not_applicable:
        steps.push_back(ActionStep::skipped(label));
        continue;
      // The wanted state was there already, so nothing was done and the step is recorded as
      // skipped, yet verified.
      case Outcome::already_satisfied:
        steps.push_back(ActionStep::skipped(label).verified_as(true));
        return steps;
      case Outcome::performed:
        steps.push_back(ActionStep::succeeded(label).by(mechanism).verified_as(false));
        if (chain.continue_after_unconfirmed) continue;
        return steps;
      // Recorded as succeeded because the call was made and may have had some effect, but the
      // chain goes on, since the effect it was made for did not show.
      case Outcome::no_effect:
        steps.push_back(ActionStep::succeeded(label).by(mechanism).verified_as(false));
        continue;
      case Outcome::verified:
        steps.push_back(ActionStep::succeeded(label).by(mechanism).verified_as(true));
        return steps;
    }
  }
  return std::unexpected(raise(AdapterError(ErrorCode::action_failed, "All chain steps exhausted")
                                   .with_suggestion(std::string(chain.hint))));
}

// The routines of the chains.

// AXPress, and for an element that activates by selection (a row, a tab, a list item, a tree
// item) a watch of 300 ms for its selection.
Result<Outcome> press_or_report_no_effect(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  const Outcome out = VOK_TRY(perform_observed(ctx, o, "AXPress", d));
  if (out != Outcome::performed) return out;
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto role = role_of(bus, o, d);
  // These roles report success through their selection, so an accepted press without one becomes
  // no_effect and the chain tries its other ways. For other roles performed stands and ends the
  // chain.
  if (!is(role,
          {Role::list_item, Role::page_tab, Role::table_row, Role::tree_item, Role::table_cell}))
    return out;
  const bool selected = watch(d, 300ms, [&] {
    const auto s = states_of(bus, o, d);
    return s && s->has(State::selected);
  });
  return selected ? Outcome::verified : Outcome::no_effect;
}

// Covers elements that can't be activated themselves but hold a child that can. It tries the first
// 4 children with three steps each, at most 12 attempts, and stops at the first that acts. An
// error from one child ends the search, because that attempt may have had an effect.
Result<Outcome> activate_descendant(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  auto children = ctx.desktop.bus->tree().children(o, d);
  if (!children.ok()) return Outcome::not_applicable;
  for (std::size_t i = 0; i < children.value.size() && i < 4; ++i)
    for (const std::string_view step : {"AXPress", "AXOpen", "AXConfirm"}) {
      const Outcome out = VOK_TRY(perform_observed(ctx, children.value[i], step, d));
      if (out != Outcome::not_applicable && out != Outcome::no_effect) return out;
    }
  return Outcome::not_applicable;
}

// Selects the element through its container's Selection interface.
Result<Outcome> select_within_container(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto s = states_of(bus, o, d);
  if (!s || !s->has(State::selectable)) return Outcome::not_applicable;
  // Selecting again is avoided, since the wanted state holds already.
  if (s->has(State::selected)) return Outcome::already_satisfied;
  auto parent = bus.tree().parent(o, d);
  auto index = bus.tree().index_in_parent(o, d);
  // The selection call goes to the parent with the child's index, so both are needed. Failing to
  // read them is no error here: the chain can still try its next step.
  if (!parent.ok() || !index.ok()) return Outcome::not_applicable;
  auto answer = bus.selection().select_child(parent.value, index.value, d);
  const Signal signal = VOK_TRY(signal_or_error("select_within_container", answer, d));
  if (signal == Signal::unsupported) return Outcome::not_applicable;
  // An uninformative answer is watched as well as an applied one, because the selected state
  // decides the outcome and not the answer of the call.
  const bool selected = watch(d, 300ms, [&] {
    const auto now = states_of(bus, o, d);
    return now && now->has(State::selected);
  });
  return selected ? Outcome::verified : Outcome::no_effect;
}

Result<Outcome> focus_verified(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto s = states_of(bus, o, d);
  if (s && s->has(State::focused)) return Outcome::already_satisfied;
  // With unreadable states neither this test nor the one above applies, and the focus is requested
  // anyway; the watch afterwards decides.
  if (s && !s->has(State::focusable)) return Outcome::not_applicable;
  auto answer = bus.component().grab_focus(o, d);
  const Signal signal = VOK_TRY(signal_or_error("AXFocused", answer, d));
  if (signal == Signal::unsupported) return Outcome::not_applicable;
  const bool focused = watch(d, 500ms, [&] {
    const auto now = states_of(bus, o, d);
    return now && now->has(State::focused);
  });
  return focused ? Outcome::verified : Outcome::no_effect;
}

// The whole text must be a finite number: "1e3" gives 1000, while "12px", "nan" and "1e999" give
// none.
std::optional<double> parse_number(std::string_view text) {
  std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// AXValue: the text of editable text, or the number of a value.
Result<Outcome> write_value(ActContext& ctx, const ObjectRef& o, const std::string& text,
                            const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  auto ifaces = bus.interfaces(o, d);
  if (!ifaces.ok()) return Outcome::not_applicable;
  const auto has = [&](std::string_view name) {
    return std::ranges::find(ifaces.value, name) != ifaces.value.end();
  };
  const auto s = states_of(bus, o, d);
  // A spin button or a slider is a number first (its text follows its value).
  const bool numeric = has("org.a11y.atspi.Value") &&
                       is(role_of(bus, o, d), {Role::spin_button, Role::slider, Role::scroll_bar});
  // The text route needs both the interface and the editable state. If the states can't be read it
  // is not taken, and a value interface gets its chance below.
  if (!numeric && has("org.a11y.atspi.EditableText") && s && s->has(State::editable)) {
    auto answer = bus.text().set_text_contents(o, text, d);
    const Signal signal = VOK_TRY(signal_or_error("AXValue", answer, d));
    if (signal == Signal::unsupported) return Outcome::not_applicable;
    // The content must read back exactly as written. A field that reformats its input, say by
    // adding separators, gives no_effect, and the chain goes on to its next step.
    const bool written = watch(d, 400ms, [&] {
      auto now = bus.text().text(o, 1'000'000, d);
      return now.ok() && now.value == text;
    });
    return written ? Outcome::verified : Outcome::no_effect;
  }
  if (has("org.a11y.atspi.Value")) {
    const auto number = parse_number(text);
    // This is an error and not not_applicable, so it ends the chain: stepping toward something
    // that is no number makes no sense either.
    if (!number)
      return std::unexpected(
          AdapterError(ErrorCode::invalid_args,
                       "The requested value (" +
                           std::to_string(vok_core::text::scalar_count(text)) +
                           " chars) is not a number; this control holds a numeric value")
              .with_suggestion("Pass a numeric value"));
    if (s && s->has(State::read_only)) return Outcome::not_applicable;
    auto answer = bus.value().set_current_value(o, *number, d);
    const Signal signal = VOK_TRY(signal_or_error("AXValue", answer, d));
    if (signal == Signal::unsupported) return Outcome::not_applicable;
    const bool written = watch(d, 400ms, [&] {
      auto now = bus.value().current_value(o, d);
      // A control that snaps to its own steps fails this test: writing 0.3 where 0.25 is kept
      // leaves a difference of 0.05, so the outcome is no_effect and the chain tries the increment
      // actions.
      return now.ok() && std::abs(now.value - *number) < 1e-9;
    });
    return written ? Outcome::verified : Outcome::no_effect;
  }
  return Outcome::not_applicable;
}

// IncrementToDynamic: the increment and decrement actions, one at a time, toward the number
// (at most 200 steps), until the value equals it.
Result<Outcome> increment_to_value(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                   const Deadline& d) {
  const auto target = parse_number(text);
  if (!target) return Outcome::not_applicable;
  atspi::Bus& bus = *ctx.desktop.bus;
  auto names = bus.action().action_names(o, d);
  if (!names.ok()) return Outcome::not_applicable;
  const auto up = toolkit_action_index("AXIncrement", names.value);
  const auto down = toolkit_action_index("AXDecrement", names.value);
  // Both directions are required up front, so that the loop can choose by comparison and turn
  // round if a step goes past the target.
  if (!up || !down) return Outcome::not_applicable;
  // From 3 to 5 with steps of 1 the rounds read 3, 4 and 5 and send two increments, and the third
  // read gives verified. The bound ends a walk that can't land on its target: with steps of 10
  // from 0 toward 15 the value would swing between 10 and 20.
  for (int i = 0; i < 200; ++i) {
    auto now = bus.value().current_value(o, d);
    if (!now.ok()) return Outcome::no_effect;
    if (std::abs(now.value - *target) < 1e-9)
      return i == 0 ? Outcome::already_satisfied : Outcome::verified;
    auto answer = bus.action().do_action(o, now.value < *target ? *up : *down, d);
    // Just errors matter here. Whether the step moved the value shows in the next round's read, so
    // the signal itself is dropped.
    VOK_TRY(signal_or_error("IncrementToDynamic", answer, d));
    // At least one step has gone out by now, so the timeout says delivered_unverified.
    if (d.is_expired())
      return std::unexpected(timeout(d).with_delivery(DeliveryDisposition::delivered_unverified));
  }
  return Outcome::no_effect;
}

// expand_verified / collapse_verified: the disclosure action, then the expanded state.
Result<Outcome> disclose(ActContext& ctx, const ObjectRef& o, bool expand, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto s = states_of(bus, o, d);
  if (!s) return Outcome::not_applicable;
  const auto expanded = [&] {
    const auto now = states_of(bus, o, d);
    return now && now->has(State::expanded);
  };
  // This test comes first because the disclosure action may be a toggle: performed on an element
  // that is already as wanted, it would turn it the other way. Collapsing an element that isn't
  // expanded is satisfied even when it isn't expandable at all.
  if (s->has(State::expanded) == expand && (s->has(State::expandable) || expand == false))
    return Outcome::already_satisfied;
  Outcome out = VOK_TRY(perform_observed(ctx, o, "AXDisclose", d));
  // A plain press is tried just when no disclosure action was available, since a press after a
  // disclosure that did run could undo it.
  if (out == Outcome::not_applicable) out = VOK_TRY(perform_observed(ctx, o, "AXPress", d));
  if (out == Outcome::not_applicable) return out;
  const bool reached = watch(d, 400ms, [&] { return expanded() == expand; });
  return reached ? Outcome::verified : Outcome::no_effect;
}

Result<Outcome> show_menu(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  return perform_observed(ctx, o, "AXShowMenu", d);
}

Result<Outcome> scroll_to_verified(ActContext& ctx, const ObjectRef& o, const Deadline& d) {
  atspi::Bus& bus = *ctx.desktop.bus;
  auto state = live::live_state(ctx.desktop, o, d);
  // `offscreen` must be known to be false. If it is unknown or the state can't be read, the scroll
  // is requested and the watch decides.
  if (state && state->offscreen == false) return Outcome::already_satisfied;
  auto answer = bus.component().scroll_to(o, 4, d);
  const Signal signal = VOK_TRY(signal_or_error("scroll_to_visible_verified", answer, d));
  if (signal == Signal::unsupported) return Outcome::not_applicable;
  const bool visible = watch(d, 400ms, [&] {
    auto now = live::live_state(ctx.desktop, o, d);
    return now && now->offscreen == false;
  });
  return visible ? Outcome::verified : Outcome::no_effect;
}

Step action(std::string_view label) {
  return Step{Step::Kind::action, label};
}
Step routine(std::string_view label,
             std::function<Result<Outcome>(ActContext&, const ObjectRef&, const Deadline&)> r) {
  return Step{Step::Kind::routine, label, std::move(r)};
}
Step click(drovik_core::MouseButton b) {
  Step s{Step::Kind::click, "XTestClick"};
  s.button = b;
  return s;
}

// With physical input allowed the first step settles the matter: the left click either counts as
// performed and ends the chain, or fails with an error that does so too. The steps after it serve
// the case where the policy forbids the click. The chain is built once, on the first call.
const Chain& click_chain() {
  static const Chain c{
      {click(drovik_core::MouseButton::left), routine("AXPress", press_or_report_no_effect),
       action("AXOpen"), routine("activate_descendant", activate_descendant),
       routine("select_within_container", select_within_container), action("AXConfirm")},
      "Target an element that advertises Click or use an explicit point click.",
      false};
  return c;
}

// A single step with no pointer click to fall back on. perform_action takes it for a menu bar when
// physical input is allowed; without that permission the click chain leaves out its pointer click
// anyway.
const Chain& menubar_click_chain() {
  static const Chain c{{action("AXPress")},
                       "Refresh the menu-bar snapshot and target an item that supports AXPress.",
                       false};
  return c;
}

// The one chain that continues after an unconfirmed step: a right click after which no new menu is
// seen is followed by the element's own menu action.
const Chain& right_click_chain() {
  static const Chain c{{click(drovik_core::MouseButton::right), routine("show_menu", show_menu)},
                       "Use a right-click at the element's point with physical input allowed.",
                       true};
  return c;
}

// Runs one value-bound routine with the step context's text.
Step with_value(std::string_view label,
                Result<Outcome> (*r)(ActContext&, const ObjectRef&, const std::string&,
                                     const Deadline&),
                std::string value) {
  // The lambda holds its own copy of the text, because the step is stored in a chain and run after
  // this function has returned.
  return routine(label, [r, value](ActContext& c, const ObjectRef& o, const Deadline& d) {
    return r(c, o, value, d);
  });
}

// ---- handlers ----

Result<ActionStep> execute_type(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                bool focus_ok, bool cursor_ok, const Deadline& deadline) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto role = role_of(bus, o, deadline);
  // Tested before the role, so that a read cut off by the deadline is reported as a timeout and
  // not as an unreadable role.
  if (deadline.is_expired()) return std::unexpected(timeout(deadline));
  if (!role)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "Could not read keyboard target role"));
  if (!is_text_role(role))
    return std::unexpected(
        AdapterError(ErrorCode::action_not_supported,
                     "Type requires a text field, secure text field, or combo box"));
  if (focus_ok && cursor_ok) {
    // The text is checked before the focus is touched, so a text that is refused leaves the
    // application as it was.
    VOK_TRY(input::preflight_text(text, deadline));
    std::uint64_t posted = 0;
    auto target = prepare_keyboard(ctx, o, focus_ok, cursor_ok, deadline, posted);
    if (!target) return std::unexpected(input::with_delivery_rule(target.error(), posted));
    auto typed = input::synthesize_text(*ctx.input, text, deadline, [&](const Deadline& d) {
      return verify_keyboard_target(ctx, *target, o, d);
    });
    // One more than `posted`, since typing may have stopped part way with some characters already
    // in the field.
    if (!typed) return std::unexpected(input::with_delivery_rule(typed.error(), posted + 1));
    return ActionStep::succeeded("XTestText")
        .by(StepMechanism::physical_synthetic)
        .verified_as(false);
  }
  // Headless: the text replaces the selection, or goes in at the caret.
  std::int32_t at = 0;
  auto selections = bus.text().selection_count(o, deadline);
  if (selections.ok() && selections.value > 0) {
    auto range = bus.text().selection(o, 0, deadline);
    // An empty range is left alone. With 2 to 5 selected in "abcdefg" the letters "cde" are
    // deleted and the new text goes in at offset 2, which is what typing over a selection does.
    // The deletion has to come first, or the inserted text would shift the range.
    if (range.ok() && range.value.second > range.value.first) {
      auto deleted = bus.text().delete_text(o, range.value.first, range.value.second, deadline);
      const Signal s = VOK_TRY(signal_or_error("AXSelectedText", deleted, deadline));
      if (s == Signal::unsupported)
        return std::unexpected(AdapterError(ErrorCode::action_failed,
                                            "AXSetAttributeValue(AXSelectedText) is unsupported")
                                   .with_delivery(DeliveryDisposition::not_delivered));
      at = range.value.first;
    }
  } else {
    auto caret = bus.text().caret_offset(o, deadline);
    if (caret.ok() && caret.value >= 0) at = caret.value;
  }
  if (selections.ok() && selections.value == 0) {
    auto caret = bus.text().caret_offset(o, deadline);
    if (caret.ok() && caret.value >= 0) at = caret.value;
  }
  auto inserted = bus.text().insert_text(o, at, text, deadline);
  const Signal s = VOK_TRY(signal_or_error("AXSelectedText", inserted, deadline));
  if (s != Signal::applied)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "AXSetAttributeValue(AXSelectedText) is unsupported")
            .with_suggestion("Attribute may be read-only. Try 'click' or 'type' instead.")
            .with_delivery(DeliveryDisposition::not_delivered));
  // The text is in the field by now, so the timeout is marked delivered_unverified; repeating the
  // call would insert it twice.
  if (deadline.is_expired())
    return std::unexpected(deadline.timeout_error()
                               .with_details(json::Value{{"operation", "AXSelectedText"}})
                               .with_delivery(DeliveryDisposition::delivered_unverified));
  return ActionStep::succeeded("AXSelectedText").by(StepMechanism::semantic_api).verified_as(false);
}

// check, uncheck, toggle: the click chain (semantic without physical input), verified by the
// checked state turning as asked within 400 ms.
Result<std::vector<ActionStep>> set_checked(ActContext& ctx, const ObjectRef& o,
                                            std::optional<bool> wanted, bool focus_ok,
                                            bool cursor_ok, const Deadline& deadline) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto s = states_of(bus, o, deadline);
  if (!s)
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "Live element evidence was incomplete"));
  // Either state counts as "on", so elements that report checked and elements that report pressed
  // are both handled.
  const bool was = s->has(State::checked) || s->has(State::pressed);
  const bool target = wanted.value_or(!was);
  // Needed because the click chain toggles: clicking a box that is already checked would uncheck
  // it. A plain toggle has no wanted state, so its target is the opposite of the present one and
  // it goes on to the click.
  if (wanted && was == target)
    return std::vector<ActionStep>{
        ActionStep::skipped(target ? "Check" : "Uncheck").verified_as(true)};
  // The empty step context means that a click goes to the centre of the element. An error in the
  // chain returns from here, so the final Check or Uncheck record is added after a chain that ran.
  std::vector<ActionStep> steps =
      VOK_TRY(execute_chain(ctx, o, click_chain(), {}, focus_ok, cursor_ok, deadline));
  const bool turned = watch(deadline, 400ms, [&] {
    const auto now = states_of(bus, o, deadline);
    return now && (now->has(State::checked) || now->has(State::pressed)) == target;
  });
  // A state that did not turn in time is no error: the step is recorded as succeeded but
  // unverified, and the caller must look at that mark.
  steps.push_back(turned ? ActionStep::succeeded(target ? "Check" : "Uncheck")
                               .by(StepMechanism::semantic_api)
                               .verified_as(true)
                         : ActionStep::succeeded(target ? "Check" : "Uncheck")
                               .by(StepMechanism::semantic_api)
                               .verified_as(false));
  return steps;
}

// select: a child (or a menu item of a combo box's menu) whose name is the text, selected or
// activated, verified by its selection or by the combo box naming it.
Result<std::vector<ActionStep>> select_value(ActContext& ctx, const ObjectRef& o,
                                             const std::string& text, const Deadline& deadline) {
  atspi::Bus& bus = *ctx.desktop.bus;
  const auto role = role_of(bus, o, deadline);
  std::vector<ObjectRef> frontier{o};
  std::optional<ObjectRef> found;
  std::size_t visited = 0;
  // The search goes level by level through three levels, so of several options with the same name
  // the one nearest to the element wins, and within a level the first. The name must match
  // exactly, case included. A node whose children can't be read is passed over.
  for (int depth = 0; depth < 3 && !found; ++depth) {
    std::vector<ObjectRef> next;
    for (const ObjectRef& node : frontier) {
      auto children = bus.tree().children(node, deadline);
      if (!children.ok()) continue;
      for (const ObjectRef& c : children.value) {
        // The count runs over all levels together. Once it is past 2000, each remaining node stops
        // at its first child and the search runs out.
        if (++visited > 2000) break;
        auto name = bus.name(c, deadline);
        if (name.ok() && name.value == text) {
          found = c;
          break;
        }
        next.push_back(c);
      }
      if (found) break;
    }
    frontier = std::move(next);
  }
  if (!found)
    return std::unexpected(drovik_core::errors::element_not_found("option '" + text + "'")
                               .with_details(json::Value{{"kind", "select_option_missing"}}));
  if (is(role, {Role::combo_box})) {
    const Outcome out = VOK_TRY(perform_observed(ctx, *found, "AXPress", deadline));
    if (out == Outcome::not_applicable)
      return std::unexpected(
          AdapterError(ErrorCode::action_failed, "The combo box option cannot be chosen"));
    // A combo box shows its choice by taking the option's name, so that is what is watched. If the
    // name does not follow in time, the step is still recorded, with verified false.
    const bool shown = watch(deadline, 400ms, [&] {
      auto name = bus.name(o, deadline);
      return name.ok() && name.value == text;
    });
    return std::vector<ActionStep>{
        ActionStep::succeeded("Select").by(StepMechanism::semantic_api).verified_as(shown)};
  }
  const Outcome out = VOK_TRY(select_within_container(ctx, *found, deadline));
  // no_effect isn't refused here: the selection was requested, so the step is recorded as
  // succeeded but unverified.
  if (out == Outcome::not_applicable)
    return std::unexpected(AdapterError(ErrorCode::action_failed, "The option cannot be selected"));
  return std::vector<ActionStep>{
      ActionStep::succeeded("Select")
          .by(StepMechanism::semantic_api)
          .verified_as(out == Outcome::verified || out == Outcome::already_satisfied)};
}

// scroll: wheel lines at the element's centre with physical input, else the scroll bar's
// value of the element (or of its first scrolling descendant) moved by the amount's steps.
// The wheel sends one line a step: a wheel stopped part way says how many steps it sent.
Result<ActionStep> scroll_element(ActContext& ctx, const ObjectRef& o,
                                  const drovik_core::ScrollAmount& amount, bool focus_ok,
                                  bool cursor_ok, const Deadline& deadline) {
  using D = drovik_core::ScrollDirection;
  const std::uint32_t steps = VOK_TRY(drovik_core::checks::scroll_amount(amount.amount));
  const bool vertical = amount.direction == D::up || amount.direction == D::down;
  const double sign = amount.direction == D::up || amount.direction == D::left ? -1 : 1;
  if (focus_ok && cursor_ok) {
    input::XInput* in = VOK_TRY(require_input(ctx));
    // Called for its checks alone: the application must exist and hold the focused window before
    // the wheel is turned.
    const PhysicalTarget target = VOK_TRY(prepare_target(ctx, o, deadline));
    (void)target;
    auto bounds = live::bounds(ctx.desktop, o, deadline);
    if (!bounds) return std::unexpected(bounds.error());
    if (!*bounds)
      return std::unexpected(
          AdapterError(ErrorCode::action_failed, "Element has no readable bounds"));
    const drovik_core::Point p{(*bounds)->x + (*bounds)->width * 0.5,
                               (*bounds)->y + (*bounds)->height * 0.5};
    // The sign is turned round for the wheel: scrolling down 3 has sign 1 and sends -3 lines,
    // scrolling up 3 has sign -1 and sends 3.
    const auto lines = static_cast<std::int32_t>(steps);
    std::uint32_t sent = 0;
    // Wheel lines: positive scrolls up (left), as the pointer's wheel does.
    auto wheeled = input::scroll_at(*in, vertical ? static_cast<std::int32_t>(-sign) * lines : 0,
                                    vertical ? 0 : static_cast<std::int32_t>(-sign) * lines, p,
                                    deadline, &sent);
    // Three cases by the number of lines sent. With none, the error passes through as it is; with
    // 2 of 5, the error tells how far the wheel got, so a retry need not scroll twice; with all
    // sent, the failure came afterwards and the scroll counts as delivered_unverified.
    if (!wheeled) {
      if (sent == 0) return std::unexpected(wheeled.error());
      if (sent < steps)
        return std::unexpected(
            drovik_core::checks::partial_scroll_error("XTestWheel", sent, steps, &wheeled.error()));
      AdapterError e = wheeled.error();
      return std::unexpected(std::move(e).with_delivery(DeliveryDisposition::delivered_unverified));
    }
    return ActionStep::succeeded("Scroll").by(StepMechanism::physical_synthetic).verified_as(false);
  }
  atspi::Bus& bus = *ctx.desktop.bus;
  // The scroll bar of that axis among the element's first descendants.
  std::vector<ObjectRef> frontier{o};
  std::optional<ObjectRef> bar;
  for (int depth = 0; depth < 3 && !bar; ++depth) {
    std::vector<ObjectRef> next;
    for (const ObjectRef& node : frontier) {
      auto children = bus.tree().children(node, deadline);
      if (!children.ok()) continue;
      for (const ObjectRef& c : children.value) {
        // Keeps a level of the search small: once 65 nodes are waiting for the next level, no
        // further children are looked at on this one.
        if (next.size() > 64) break;
        if (is(role_of(bus, c, deadline), {Role::scroll_bar})) {
          const auto s = states_of(bus, c, deadline);
          // The orientation must fit the direction asked for. A bar of the other axis, or one with
          // unreadable states, is treated like an ordinary node and searched below.
          if (s && s->has(vertical ? State::vertical : State::horizontal)) {
            bar = c;
            break;
          }
        }
        next.push_back(c);
      }
      if (bar) break;
    }
    frontier = std::move(next);
  }
  if (!bar)
    return std::unexpected(
        AdapterError(ErrorCode::action_not_supported,
                     "The element has no scroll bar to move without physical input")
            .with_suggestion("Allow physical input to scroll with the wheel"));
  auto now = bus.value().current_value(*bar, deadline);
  auto step = bus.value().minimum_increment(*bar, deadline);
  auto lo = bus.value().minimum_value(*bar, deadline);
  auto hi = bus.value().maximum_value(*bar, deadline);
  if (!now.ok() || !lo.ok() || !hi.ok())
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive, "The scroll bar's value could not be read"));
  // A bar that gives no positive increment is moved by 40 a step. From 100 in a range of 0 to 500,
  // 3 steps down give 100 + 3 * 40 = 220; 3 steps up would give -20, which is clamped to 0.
  const double unit = step.ok() && step.value > 0 ? step.value : 40;
  const double wanted =
      std::clamp(now.value + sign * unit * static_cast<double>(steps), lo.value, hi.value);
  // True at the end of the range, where the clamp gives back the present value. There is nothing
  // left to scroll, so the step is skipped and counts as verified.
  if (wanted == now.value) return ActionStep::skipped("Scroll").verified_as(true);
  auto answer = bus.value().set_current_value(*bar, wanted, deadline);
  VOK_TRY(signal_or_error("Scroll", answer, deadline));
  const bool moved = watch(deadline, 400ms, [&] {
    auto v = bus.value().current_value(*bar, deadline);
    return v.ok() && std::abs(v.value - wanted) < 1e-6;
  });
  return ActionStep::succeeded("Scroll").by(StepMechanism::semantic_api).verified_as(moved);
}

}  // namespace

std::span<const ActionAlias> action_aliases() {
  return kAliases;
}

// The alias order decides and not the element's: for AXDisclose an element listing {"toggle",
// "expand"} gives index 1, because "expand" is looked for before "toggle". Names are compared
// without regard to ASCII case, the step exactly.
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

// Each kind ends in one of three ways: a chain of alternatives, a direct physical action, or a
// handler that verifies its own result. The steps collected become the result; an error from any
// of them returns at once. The two permissions are passed down unchanged, so the place that would
// send the input is also the place that refuses it.
Result<ActionResult> perform_action(ActContext& ctx, const ObjectRef& o,
                                    const drovik_core::ActionRequest& request,
                                    const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  const bool focus_ok = request.allow_focus_change;
  const bool cursor_ok = request.allow_cursor_move;
  const drovik_core::Action& a = request.action;
  StepContext sc{std::nullopt, request.point};
  std::vector<ActionStep> steps;
  switch (a.kind) {
    case ActionKind::click: {
      const Chain* chain = &click_chain();
      if (focus_ok && cursor_ok && is(role_of(*ctx.desktop.bus, o, deadline), {Role::menu_bar}))
        chain = &menubar_click_chain();
      steps = VOK_TRY(execute_chain(ctx, o, *chain, sc, focus_ok, cursor_ok, deadline));
      break;
    }
    case ActionKind::double_click:
    case ActionKind::triple_click: {
      // A double or triple click has no accessibility action to stand in for it, so it goes
      // straight to the pointer, and a policy that forbids it is an error rather than a skipped
      // step.
      const std::uint32_t count = a.kind == ActionKind::double_click ? 2 : 3;
      VOK_TRY(click_via_bounds(ctx, o, request.point, count, drovik_core::MouseButton::left,
                               focus_ok, cursor_ok, deadline));
      steps.push_back(ActionStep::succeeded("XTestClick").by(StepMechanism::physical_synthetic));
      break;
    }
    case ActionKind::right_click:
      steps =
          VOK_TRY(execute_chain(ctx, o, right_click_chain(), sc, focus_ok, cursor_ok, deadline));
      break;
    case ActionKind::set_value: {
      // Built anew for each call, unlike the click chains, because its steps carry the text of
      // this request. The value is written directly first; stepping toward it comes after, for
      // controls that refuse or don't keep the written value.
      const Chain chain{{with_value("AXValue", write_value, a.text),
                         with_value("IncrementToDynamic", increment_to_value, a.text)},
                        "Target an element with a settable value or native increment/decrement "
                        "actions.",
                        false};
      steps = VOK_TRY(execute_chain(ctx, o, chain, sc, focus_ok, cursor_ok, deadline));
      break;
    }
    case ActionKind::focus: {
      const Chain chain{{routine("AXFocused", focus_verified)},
                        "Target an element that can take the keyboard focus.",
                        false};
      steps = VOK_TRY(execute_chain(ctx, o, chain, sc, focus_ok, cursor_ok, deadline));
      break;
    }
    case ActionKind::expand:
    case ActionKind::collapse: {
      const bool expand = a.kind == ActionKind::expand;
      const Chain chain{{routine(expand ? "expand_verified" : "collapse_verified",
                                 [expand](ActContext& c, const ObjectRef& e, const Deadline& d) {
                                   return disclose(c, e, expand, d);
                                 })},
                        "Target a control with a readable expandable state.",
                        false};
      steps = VOK_TRY(execute_chain(ctx, o, chain, sc, focus_ok, cursor_ok, deadline));
      break;
    }
    case ActionKind::scroll_to: {
      const Chain chain{{routine("scroll_to_visible_verified", scroll_to_verified)},
                        "Target an element inside a scroll view.",
                        false};
      steps = VOK_TRY(execute_chain(ctx, o, chain, sc, focus_ok, cursor_ok, deadline));
      break;
    }
    case ActionKind::clear: {
      // The keyboard way is first where physical input is allowed; otherwise it is passed over and
      // the value is written through the accessibility interface.
      const Chain chain{{Step{Step::Kind::keyboard_clear, "FocusThenClearByKeyboard"},
                         with_value("AXValue", write_value, "")},
                        "Target an editable control or allow the verified keyboard fallback.",
                        false};
      steps = VOK_TRY(execute_chain(ctx, o, chain, sc, focus_ok, cursor_ok, deadline));
      break;
    }
    case ActionKind::select:
      steps = VOK_TRY(select_value(ctx, o, a.text, deadline));
      break;
    case ActionKind::toggle:
      steps = VOK_TRY(set_checked(ctx, o, std::nullopt, focus_ok, cursor_ok, deadline));
      break;
    case ActionKind::check:
    case ActionKind::uncheck:
      steps =
          VOK_TRY(set_checked(ctx, o, a.kind == ActionKind::check, focus_ok, cursor_ok, deadline));
      break;
    case ActionKind::scroll:
      steps.push_back(VOK_TRY(scroll_element(ctx, o, a.scroll, focus_ok, cursor_ok, deadline)));
      break;
    case ActionKind::press: {
      const drovik_core::KeyCombo combos[] = {a.key};
      VOK_TRY(press_sequence(ctx, o, combos, focus_ok, cursor_ok, deadline));
      steps.push_back(ActionStep::succeeded("PressKey")
                          .by(StepMechanism::physical_synthetic)
                          .verified_as(false));
      break;
    }
    case ActionKind::type:
      steps.push_back(VOK_TRY(execute_type(ctx, o, a.text, focus_ok, cursor_ok, deadline)));
      break;
    // These need no element or span several calls, so they are refused here before any input is
    // sent.
    case ActionKind::key_down:
    case ActionKind::key_up:
    case ActionKind::hover:
    case ActionKind::drag:
      return std::unexpected(
          AdapterError(
              ErrorCode::action_not_supported,
              std::string(a.name()) + " requires adapter-level handling, not element action")
              .with_suggestion("Use the top-level command (e.g. 'hover', 'drag', 'press') instead "
                               "of targeting an element."));
  }
  return ActionResult::from_execution(a.name(), std::move(steps));
}

Result<void> scroll_into_view(ActContext& ctx, const ObjectRef& o, const Deadline& deadline) {
  auto out = scroll_to_verified(ctx, o, deadline);
  if (!out) return std::unexpected(out.error());
  // already_satisfied and verified pass as success, so an element that is in view already costs no
  // scrolling and gives no error.
  if (*out == Outcome::not_applicable || *out == Outcome::no_effect)
    return std::unexpected(
        AdapterError(ErrorCode::action_failed, "The element could not be scrolled into view")
            .with_suggestion("Target an element inside a scroll view."));
  return {};
}

namespace {

// The element that has the keyboard focus in the process's active window (its first frame
// when none is active), found by a walk of at most 4096 elements; none when no element has it.
Result<std::optional<ObjectRef>> focused_element(atspi::Bus& bus, pid_t pid,
                                                 const Deadline& deadline) {
  auto frames = VOK_TRY(atspi::frames_of(bus, pid, deadline));
  if (frames.empty()) return std::optional<ObjectRef>();
  // The first frame is the fallback and the first active one replaces it, so the search runs in a
  // single window even when the process has several.
  const atspi::Frame* chosen = &frames.front();
  for (const auto& f : frames)
    if (f.states.has(atspi::State::active)) {
      chosen = &f;
      break;
    }
  std::deque<ObjectRef> queue{chosen->ref};
  std::size_t seen = 0;
  // `seen` counts the elements taken from the queue. Reaching the limit gives none, the same as a
  // window without a focused element.
  while (!queue.empty() && seen < 4096) {
    VOK_TRY(deadline.ensure_remaining());
    ++seen;
    ObjectRef o = std::move(queue.front());
    queue.pop_front();
    auto states = bus.states(o, deadline);
    // An exhausted deadline ends the search with an error, while another failed read drops just
    // that element and what is below it.
    if (states.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!states.ok()) continue;
    // Children of an element that isn't showing are not queued, which leaves out hidden pages and
    // closed menus and keeps the walk short.
    if (!states.value.has(atspi::State::showing)) continue;
    if (states.value.has(atspi::State::focused)) return std::optional<ObjectRef>(std::move(o));
    auto kids = bus.tree().children(o, deadline);
    if (kids.deadline_exhausted) return std::unexpected(deadline.timeout_error());
    if (!kids.ok()) continue;
    for (auto& k : kids.value) queue.push_back(std::move(k));
  }
  return std::optional<ObjectRef>();
}

}  // namespace

Result<ActionStep> press_for_app(ActContext& ctx, const drovik_core::ProcessIdentity& app,
                                 const drovik_core::KeyCombo& combo,
                                 const drovik_core::KeyPressOptions& options,
                                 const Deadline& deadline) {
  auto not_delivered = [](AdapterError e) {
    e.raise_delivery_to_not_delivered();
    return e;
  };
  if (!options.allow_focus_change)
    return std::unexpected(drovik_core::errors::policy_denied_for_policy(
        "Physical keyboard fallback requires focus permission", options.allow_focus_change,
        options.allow_cursor_move));
  // The process must still be the one the caller identified. The same check is repeated after each
  // route that acts and before the physical key, since the process can exit or be replaced at any
  // time in between.
  auto live = process::require_core(app);
  if (!live) return std::unexpected(not_delivered(live.error()));
  // Just a combination with modifiers can be a menu shortcut. It is tried first, because pressing
  // the menu item works without the keyboard focus.
  if (!combo.modifiers.empty()) {
    auto frames = atspi::frames_of(*ctx.desktop.bus, static_cast<pid_t>(app.pid), deadline);
    if (!frames) return std::unexpected(not_delivered(frames.error()));
    std::vector<ObjectRef> roots;
    for (const auto& f : *frames) roots.push_back(f.ref);
    auto pressed = key_dispatch::try_menu_bar_shortcut(*ctx.desktop.bus, roots, combo, deadline);
    if (pressed && *pressed) {
      // The item has been pressed by now, so a process that is gone or replaced gives
      // delivered_unverified and not a plain failure.
      if (auto after = process::require_core(app); !after) {
        AdapterError e = after.error();
        e = std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
        return std::unexpected(std::move(e));
      }
      return ActionStep::succeeded("AXPress menu item")
          .by(StepMechanism::semantic_api)
          .verified_as(false);
    }
    // A menu search that hit its bounds proves nothing about the shortcut, so the key is sent
    // physically instead. Other errors end the call here.
    if (!pressed && !key_dispatch::is_bounded_menu_incomplete(pressed.error()))
      return std::unexpected(not_delivered(pressed.error()));
  }
  // A bare Return or Escape is the focused element's own confirm or cancel where it has one.
  const std::string_view bare =
      !combo.modifiers.empty()                        ? std::string_view()
      : combo.key == "enter" || combo.key == "return" ? std::string_view("AXConfirm")
      : combo.key == "esc" || combo.key == "escape"   ? std::string_view("AXCancel")
                                                      : std::string_view();
  if (!bare.empty()) {
    auto element = focused_element(*ctx.desktop.bus, static_cast<pid_t>(app.pid), deadline);
    if (!element) return std::unexpected(not_delivered(element.error()));
    if (*element) {
      auto names = ctx.desktop.bus->action().action_names(**element, deadline);
      // An unreadable action list, or one without the step, leads on to the physical key.
      const auto index = names.ok() ? toolkit_action_index(bare, names.value) : std::nullopt;
      if (index) {
        auto done = ctx.desktop.bus->action().do_action(**element, *index, deadline);
        if (!done.ok() && done.status != atspi::CallStatus::unsupported)
          return std::unexpected(not_delivered(AdapterError(
              ErrorCode::action_failed,
              "The focused element's " + std::string(bare) + " could not be performed")));
        // An unsupported call or an answer of false falls through to the physical key, since the
        // element did not report that it performed the action.
        if (done.ok() && done.value) {
          if (auto after = process::require_core(app); !after) {
            AdapterError e = after.error();
            e = std::move(e).with_delivery(DeliveryDisposition::delivered_unverified);
            return std::unexpected(std::move(e));
          }
          return ActionStep::succeeded(std::string(bare))
              .by(StepMechanism::semantic_api)
              .verified_as(false);
        }
      }
    }
  }
  input::XInput* in = VOK_TRY(require_input(ctx));
  // The menu search and the walk for the focused element take time, so the process is checked once
  // more before a key goes out.
  if (auto again = process::require_core(app); !again)
    return std::unexpected(not_delivered(again.error()));
  auto focused = windows::focused_window(ctx.desktop, deadline);
  if (!focused) return std::unexpected(not_delivered(focused.error()));
  // XTEST sends the key to whatever window has the focus, so the focused window must belong to
  // this very process: both the id and the instance must match, and a window with an unknown
  // instance is refused.
  if (!*focused || (*focused)->pid != app.pid ||
      (*focused)->process_instance != std::optional<std::string>(app.instance))
    return std::unexpected(
        drovik_core::errors::not_supported("keyboard input to a window without focus")
            .with_details(json::Value{{"physical_delivery_started", false}}));
  VOK_TRY(input::synthesize_key(*in, combo, deadline));
  return ActionStep::succeeded("XTestKey").by(StepMechanism::physical_synthetic);
}

}  // namespace drovik_macos::actions
