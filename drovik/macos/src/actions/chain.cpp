// The dispatch of element actions and the fallback chains: each action kind maps to a handler
// or a fixed chain of steps; the chain executor tries the steps in order, records what each
// did and stops at the first whose effect is established.
#include <algorithm>

#include "act.hpp"
#include "drovik_core/wait/clock.hpp"
#include "drovik_macos/atspi/states.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "vok_os/log.hpp"

namespace drovik_macos::actions {

using detail::Chain;
using detail::Outcome;
using detail::Step;
using detail::StepContext;
using drovik_core::ActionKind;
using drovik_core::ActionResult;
using drovik_core::ActionStep;
using drovik_core::ActionStepOutcome;
using drovik_core::AdapterError;
using drovik_core::Deadline;
using drovik_core::ErrorCode;
using drovik_core::StepMechanism;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "drovik_macos::actions";

// Skips the write when debug logging is off for this target, but callers have already built the
// message string by then.
void debug(const std::string& message) {
  if (vok_os::log::enabled(kLog, vok_os::log::Level::debug)) vok_os::log::debug(kLog, message);
}

// AXPress, and for an element that activates by selection a watch of 300 ms (25 ms polls)
// for its selection: a press that selects a row is confirmed, one that leaves it
// unselected has no effect.
Result<Outcome> press_or_report_no_effect(ActContext& ctx, const detail::ObjectRef& o,
                                          const Deadline& d) {
  // A failure to send the press leaves the routine as an error, which ends the whole chain instead
  // of moving on to AXOpen.
  const Outcome out = VOK_TRY(detail::perform_observed_action(ctx, o, "AXPress", d));
  // Only a bare performed is worth watching: an outcome that is already verified, or one that says
  // the press did not apply, goes back unchanged.
  if (out != Outcome::performed || !detail::element_activates_by_selection(ctx, o, d)) return out;
  // The watch is cut from the caller's deadline, so it can end sooner than 300 ms when less time
  // is left.
  const Deadline window = d.capped(300ms);
  for (;;) {
    auto selected = detail::read_selected(ctx, o, d);
    // A selection that can't be read proves nothing either way, so the press stays performed. In
    // the click chain that ends the search, as a second activation could act twice.
    if (!selected || !*selected) return Outcome::performed;
    if (**selected) return Outcome::verified;
    // Tested after the read, so the selection is read at least once even with no time left. The
    // no_effect outcome sends the chain on to its next step.
    if (window.is_expired()) return Outcome::no_effect;
    detail::pause(window, 25ms);
  }
}

// The first 4 children, each with AXPress, AXOpen, then AXConfirm.
Result<Outcome> activate_descendant(ActContext& ctx, const detail::ObjectRef& o,
                                    const Deadline& d) {
  auto children = ctx.desktop.bus->tree().children(o, d);
  // Unreadable children make the step inapplicable, not failed, so the later steps still get their
  // turn. If the deadline was the cause, execute_chain reports it before the next step.
  if (!children.ok()) return Outcome::not_applicable;
  // At most 4 x 3 = 12 attempts. All three actions are tried on one child before the next child is
  // looked at.
  for (std::size_t i = 0; i < children.value.size() && i < 4; ++i)
    for (const std::string_view action : {"AXPress", "AXOpen", "AXConfirm"}) {
      const Outcome out =
          VOK_TRY(detail::perform_observed_action(ctx, children.value[i], action, d));
      // Stops at the first child that reacted, even unconfirmed, so that no sibling is activated
      // as well.
      if (out != Outcome::not_applicable && out != Outcome::no_effect) return out;
    }
  return Outcome::not_applicable;
}

Result<Outcome> select_step(ActContext& ctx, const detail::ObjectRef& o, const Deadline& d) {
  return detail::select_within_container(ctx, o, d);
}

// The label is both the name in the step report and the action that execute_step asks the element
// to perform, so changing it changes behaviour.
constexpr Step action(std::string_view label) {
  return Step{Step::Kind::action, label};
}
// Here the label is only for reports and logs; the function pointer decides what runs.
constexpr Step routine(std::string_view label, detail::Routine r) {
  return Step{Step::Kind::routine, label, r};
}
// The routine stays null: execute_step handles this kind by itself and reads only the button.
constexpr Step click(drovik_core::MouseButton b) {
  return Step{Step::Kind::click, "XTestClick", nullptr, b};
}

// With both permissions the pointer click settles the chain: a left click returns performed or an
// error, and either one ends it. The accessibility steps below therefore serve requests that lack
// a permission, where AXPress comes first.
constexpr Step kClickSteps[] = {
    click(drovik_core::MouseButton::left),
    routine("AXPress", press_or_report_no_effect),
    action("AXOpen"),
    routine("activate_descendant", activate_descendant),
    routine("select_within_container", select_step),
    action("AXConfirm"),
};
// A single step with no pointer click, although dispatch picks this chain only when the pointer
// may be used.
constexpr Step kMenubarSteps[] = {action("AXPress")};
// The click steps without the pointer, and with a plain AXPress: there is no watch for a selection
// here, so a performed press ends the chain at once.
constexpr Step kSemanticClickSteps[] = {
    action("AXPress"),
    action("AXOpen"),
    routine("activate_descendant", activate_descendant),
    routine("select_within_container", select_step),
    action("AXConfirm"),
};
// Goes from the most direct way to the most remote. The menu steps on the element, its children
// and its ancestors decline while a menu of the process is open, so a late menu is not opened
// twice.
constexpr Step kRightClickSteps[] = {
    click(drovik_core::MouseButton::right),
    routine("show_menu", detail::show_menu),
    routine("select_then_show_menu", detail::select_then_show_menu),
    routine("selected_items_menu", detail::select_then_selected_items_menu),
    routine("child_show_menu", detail::show_menu_on_children),
    routine("ancestor_show_menu", detail::show_menu_on_ancestors),
};
// The increment step is reached only when the value is not settable or the write reports no
// effect; a write that fails with an error ends the chain before it.
constexpr Step kSetValueSteps[] = {Step{Step::Kind::value_write, "AXValue"},
                                   Step{Step::Kind::increment, "IncrementToDynamic"}};
constexpr Step kFocusSteps[] = {Step{Step::Kind::bool_write, "AXFocused"}};
constexpr Step kExpandSteps[] = {routine("expand_verified", detail::press_to_expand)};
constexpr Step kCollapseSteps[] = {routine("collapse_verified", detail::press_to_collapse)};
constexpr Step kScrollToSteps[] = {
    routine("scroll_to_visible_verified", detail::scroll_to_visible_verified)};
// With both permissions the keyboard step ends the chain as performed. Without them it is passed
// over and the empty value is written through AXValue instead.
constexpr Step kClearSteps[] = {Step{Step::Kind::keyboard_clear, "FocusThenClearByKeyboard"},
                                Step{Step::Kind::value_write, "AXValue"}};

// The text is the suggestion given when all steps are exhausted. The last field is
// continue_after_unconfirmed: false means that one performed step is enough, even unverified.
const Chain kClickChain{
    kClickSteps, "Target an element that advertises Click or use an explicit point click.", false};
const Chain kMenubarClickChain{
    kMenubarSteps, "Refresh the menu-bar snapshot and target an item that supports AXPress.",
    false};
const Chain kSemanticClickChain{kSemanticClickSteps, "Target an element that advertises Click.",
                                false};
// The one chain here that goes on after an unconfirmed step: a right click that showed no menu is
// followed by the accessibility ways to open one.
const Chain kRightClickChain{kRightClickSteps, "Try 'mouse-click --button right --xy X,Y'.", true};
const Chain kSetValueChain{
    kSetValueSteps,
    "Target an element with a settable value or native increment/decrement actions.", false};
const Chain kFocusChain{kFocusSteps, "Target an element whose AXFocused attribute is settable.",
                        false};
const Chain kExpandChain{kExpandSteps, "Target a control with a readable expandable state.", false};
const Chain kCollapseChain{kCollapseSteps, "Target a control with a readable expandable state.",
                           false};
const Chain kScrollToChain{kScrollToSteps, "Target an element that advertises AXScrollToVisible.",
                           false};
const Chain kClearChain{
    kClearSteps, "Target an editable control or allow the verified keyboard fallback.", false};

// A right click's effect is its menu: one that was not open before and opens within 600 ms
// confirms it (the chain's menu steps would each find it open and do nothing).
Result<Outcome> synthesised_click(ActContext& ctx, const detail::ObjectRef& o, const Step& step,
                                  const StepContext& sc, const Deadline& d) {
  if (d.is_expired()) return std::unexpected(d.timeout_error());
  // Stays empty for any other button and for an element whose process can't be found; the menu
  // check is then left out.
  std::optional<pid_t> pid;
  bool menu_before = false;
  if (step.button == drovik_core::MouseButton::right) {
    pid = detail::owner_pid(ctx, o, d);
    // Has to be read before the click: afterwards an old menu could not be told from the one the
    // click opened.
    if (pid) menu_before = detail::menu_open_now(ctx, *pid, d);
  }
  // One click, with both permissions passed as true because execute_step has already refused the
  // step without them.
  VOK_TRY(detail::click_via_bounds(ctx, o, sc.point, 1, step.button, true, true, d));
  if (pid && !menu_before) {
    auto opened = detail::wait_for_new_menu(ctx, *pid, d);
    // An error while waiting is not passed on: the click has gone out, so the step counts as
    // performed but unconfirmed.
    if (opened && *opened) return Outcome::verified;
  }
  return Outcome::performed;
}

// Runs one step and reports what it did. An Outcome lets the chain decide whether to go on, while
// an error ends it, so a step that merely does not fit the element returns not_applicable.
Result<Outcome> execute_step(ActContext& ctx, const detail::ObjectRef& o, const Step& step,
                             const StepContext& sc, bool physical_ok, const Deadline& d) {
  if (d.is_expired()) return std::unexpected(d.timeout_error());
  switch (step.kind) {
    case Step::Kind::action:
      return detail::perform_observed_action(ctx, o, step.label, d);
    case Step::Kind::bool_write: {
      // The bool_write kind is tied to the focused attribute and to true, whatever label the step
      // carries.
      if (!VOK_TRY(detail::is_attr_settable(ctx, o, detail::Attribute::focused, d)))
        return Outcome::not_applicable;
      return detail::set_bool_verified(ctx, o, detail::Attribute::focused, true, d);
    }
    case Step::Kind::value_write: {
      // Only set_value and clear put a value in the context; in any other chain this kind would do
      // nothing.
      if (!sc.value) return Outcome::not_applicable;
      if (!VOK_TRY(detail::is_attr_settable(ctx, o, detail::Attribute::value, d)))
        return Outcome::not_applicable;
      return detail::set_dynamic_verified(ctx, o, *sc.value, d);
    }
    case Step::Kind::increment:
      if (!sc.value) return Outcome::not_applicable;
      return detail::increment_to_value(ctx, o, *sc.value, d);
    case Step::Kind::keyboard_clear: {
      if (!physical_ok) return Outcome::not_applicable;
      // Select all, then delete: the order matters, as delete alone would remove at most a
      // character or the current selection.
      const drovik_core::KeyCombo combos[] = {{"a", {drovik_core::Modifier::ctrl}}, {"delete", {}}};
      VOK_TRY(detail::press_sequence(ctx, o, combos, true, true, d));
      // The field is not read back here, so the result is performed, not verified.
      return Outcome::performed;
    }
    case Step::Kind::routine:
      return step.routine(ctx, o, d);
    case Step::Kind::click:
      if (!physical_ok) return Outcome::not_applicable;
      return synthesised_click(ctx, o, step, sc, d);
  }
  return Outcome::not_applicable;
}

// A menu bar's item (GTK gives a menu bar's title the menu role): its parent is the bar.
Result<bool> is_menu_bar_item(ActContext& ctx, const detail::ObjectRef& o, const Deadline& d) {
  // The role is read first for its error alone. An unresponsive application counts as "not a menu
  // bar item" and the click takes the ordinary chain; other errors are returned.
  auto role = detail::element_role(ctx, o, d);
  if (!role) {
    if (role.error().code() == ErrorCode::app_unresponsive) return false;
    return std::unexpected(role.error());
  }
  const auto own = detail::role_of(*ctx.desktop.bus, o, d);
  if (!detail::role_is(own, {atspi::Role::menu, atspi::Role::menu_item})) return false;
  auto parent = ctx.desktop.bus->tree().parent(o, d);
  // Without a readable parent the item can't be shown to sit in a bar, so the ordinary click chain
  // is used.
  if (!parent.ok()) return false;
  return detail::role_is(detail::role_of(*ctx.desktop.bus, parent.value, d),
                         {atspi::Role::menu_bar});
}

// A step each for "select", "scroll", "press" and "type", and the chains of the rest.
Result<std::vector<ActionStep>> dispatch(ActContext& ctx, const detail::ObjectRef& o,
                                         const drovik_core::ActionRequest& request,
                                         const Deadline& d) {
  const bool focus_ok = request.allow_focus_change;
  const bool cursor_ok = request.allow_cursor_move;
  const drovik_core::Action& a = request.action;
  // The value starts absent, which the value steps read as "nothing to write"; the point is the
  // one the request gives, if any.
  StepContext sc{std::nullopt, request.point};
  // Captures sc by reference, so a value assigned in a case below, before the call, is seen by the
  // steps.
  const auto run = [&](const Chain& chain) {
    return detail::execute_chain(ctx, o, chain, sc, focus_ok, cursor_ok, d);
  };
  switch (a.kind) {
    case ActionKind::click: {
      bool menubar = false;
      // Asked only when the pointer may be used. Without that permission the ordinary chain passes
      // over its click and starts with AXPress anyway, so the extra reads are saved.
      if (focus_ok && cursor_ok) menubar = VOK_TRY(is_menu_bar_item(ctx, o, d));
      return run(menubar ? kMenubarClickChain : kClickChain);
    }
    case ActionKind::double_click:
    case ActionKind::triple_click: {
      const std::uint32_t count = a.kind == ActionKind::double_click ? 2 : 3;
      // No fallback follows: accessibility actions have no click count, so a failed pointer click
      // is the final error.
      VOK_TRY(detail::click_via_bounds(ctx, o, request.point, count, drovik_core::MouseButton::left,
                                       focus_ok, cursor_ok, d));
      return std::vector<ActionStep>{
          ActionStep::succeeded("XTestClick").by(StepMechanism::physical_synthetic)};
    }
    case ActionKind::right_click:
      return run(kRightClickChain);
    case ActionKind::set_value:
      sc.value = a.text;
      return run(kSetValueChain);
    case ActionKind::focus:
      return run(kFocusChain);
    case ActionKind::expand:
      return run(kExpandChain);
    case ActionKind::collapse:
      return run(kCollapseChain);
    case ActionKind::scroll_to:
      return run(kScrollToChain);
    case ActionKind::clear:
      // An empty string that is present, unlike the absent value: with none, the AXValue step
      // would decline and nothing would be cleared.
      sc.value = std::string();
      return run(kClearChain);
    case ActionKind::select: {
      const bool verified = VOK_TRY(detail::select_value(ctx, o, a.text, d));
      return std::vector<ActionStep>{
          ActionStep::succeeded("Select").by(StepMechanism::semantic_api).verified_as(verified)};
    }
    case ActionKind::toggle:
      return detail::toggle(ctx, o, focus_ok, cursor_ok, d);
    case ActionKind::check:
    case ActionKind::uncheck:
      // Both kinds share one routine; the flag is true for check and false for uncheck.
      return detail::check_uncheck(ctx, o, a.kind == ActionKind::check, focus_ok, cursor_ok, d);
    case ActionKind::scroll: {
      const detail::Scrolled s =
          VOK_TRY(detail::ax_scroll(ctx, o, a.scroll, focus_ok, cursor_ok, d));
      return std::vector<ActionStep>{
          ActionStep::succeeded("Scroll").by(s.mechanism).verified_as(s.verified)};
    }
    case ActionKind::press: {
      const drovik_core::KeyCombo combos[] = {a.key};
      VOK_TRY(detail::press_sequence(ctx, o, combos, focus_ok, cursor_ok, d));
      return std::vector<ActionStep>{ActionStep::succeeded("PressKey")
                                         .by(StepMechanism::physical_synthetic)
                                         .verified_as(false)};
    }
    case ActionKind::type:
      return std::vector<ActionStep>{
          VOK_TRY(detail::execute_type(ctx, o, a.text, focus_ok, cursor_ok, d))};
    // These kinds leave the switch for the error below, which names the action and points to the
    // top-level command.
    case ActionKind::key_down:
    case ActionKind::key_up:
    case ActionKind::hover:
    case ActionKind::drag:
      break;
  }
  return std::unexpected(
      AdapterError(ErrorCode::action_not_supported,
                   std::string(a.name()) + " requires adapter-level handling, not element action")
          .with_suggestion("Use the top-level command (e.g. 'hover', 'drag', 'press') instead of "
                           "targeting an element."));
}

}  // namespace

namespace detail {

// Gives the other action files the input layer's rule for how an error states its delivery; posted
// is the number of inputs that have already gone out.
AdapterError with_delivery_rule(AdapterError error, std::uint64_t posted) {
  return input::with_delivery_rule(std::move(error), posted);
}

// Raises an error to "delivered, unverified" but never lowers it: one that already says delivered,
// verified or not, is returned as it is.
AdapterError delivered_unverified(AdapterError error) {
  const auto d = error.delivery();
  if (d == drovik_core::DeliveryDisposition::delivered_unverified ||
      d == drovik_core::DeliveryDisposition::delivered_verified)
    return error;
  return std::move(error).with_delivery(drovik_core::DeliveryDisposition::delivered_unverified);
}

const Chain& semantic_click_chain() {
  return kSemanticClickChain;
}

// Returns the step records when a step ends the chain, and otherwise an error. Each step falls
// into one of three groups: it ends the chain, it is recorded and the next one is tried, or it is
// passed over for lack of permission.
Result<std::vector<ActionStep>> execute_chain(ActContext& ctx, const ObjectRef& o,
                                              const Chain& chain, const StepContext& sc,
                                              bool focus_ok, bool cursor_ok, const Deadline& d) {
  const bool physical_ok = focus_ok && cursor_ok;
  const std::size_t n = chain.steps.size();
  std::vector<ActionStep> steps;
  // Every error leaves through here, so that it tells whether something was already sent. For
  // example, a right click that was performed followed by a show_menu error gives 1; if the
  // earlier steps were all skipped it gives 0.
  const auto raise = [&](AdapterError e) {
    const bool any = std::ranges::any_of(
        steps, [](const ActionStep& s) { return s.outcome == ActionStepOutcome::succeeded; });
    return with_delivery_rule(std::move(e), any ? 1 : 0);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Step& step = chain.steps[i];
    if (d.is_expired()) return std::unexpected(raise(d.timeout_error()));
    // Leaves no record, yet keeps its place in the count: a click without permissions logs AXPress
    // as [2/6].
    if (step.physical() && !physical_ok) continue;
    auto outcome = execute_step(ctx, o, step, sc, physical_ok, d);
    if (!outcome) return std::unexpected(raise(outcome.error()));
    const StepMechanism mechanism =
        step.physical() ? StepMechanism::physical_synthetic : StepMechanism::semantic_api;
    std::string label(step.label);
    bool ends = false;
    switch (*outcome) {
      case Outcome::not_applicable:
        steps.push_back(ActionStep::skipped(label).by(mechanism));
        break;
      // Recorded as skipped because nothing was sent, but verified because the wanted state was
      // already there.
      case Outcome::already_satisfied:
        steps.push_back(ActionStep::skipped(label).by(mechanism).verified_as(true));
        ends = true;
        break;
      case Outcome::performed:
        steps.push_back(ActionStep::succeeded(label).by(mechanism).verified_as(false));
        ends = !chain.continue_after_unconfirmed;
        break;
      // Recorded as succeeded since the action did go out, which also makes a later error count as
      // delivered. It never ends the chain.
      case Outcome::no_effect:
        steps.push_back(ActionStep::succeeded(label).by(mechanism).verified_as(false));
        break;
      case Outcome::verified:
        steps.push_back(ActionStep::succeeded(label).by(mechanism).verified_as(true));
        ends = true;
        break;
    }
    const std::string position =
        "chain: [" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " + label;
    if (ends) {
      debug(position + " -> success");
      return steps;
    }
    // Also logged for a step that was performed but did not end the chain.
    debug(position + " -> skip");
  }
  debug("chain: all " + std::to_string(n) + " steps exhausted");
  // Reached even after performed steps when the chain asks for confirmation; the error then still
  // carries their delivery.
  return std::unexpected(raise(AdapterError(ErrorCode::action_failed, "All chain steps exhausted")
                                   .with_suggestion(std::string(chain.hint))));
}

}  // namespace detail

Result<ActionResult> perform_action(ActContext& ctx, const atspi::ObjectRef& o,
                                    const drovik_core::ActionRequest& request,
                                    const Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  debug("action: perform " + std::string(request.action.name()));
  // An error from dispatch is returned as it stands, so a caller sees the steps only on success.
  std::vector<ActionStep> steps = VOK_TRY(dispatch(ctx, o, request, deadline));
  return ActionResult::from_execution(request.action.name(), std::move(steps));
}

Result<void> scroll_into_view(ActContext& ctx, const atspi::ObjectRef& o,
                              const Deadline& deadline) {
  // Only an error matters to this caller; which outcome was reached is dropped.
  VOK_TRY(detail::scroll_into_view_outcome(ctx, o, deadline));
  return {};
}

}  // namespace drovik_macos::actions
