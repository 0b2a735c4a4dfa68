// The element actions' own vocabulary, shared by their sources (private to the component):
// the outcome of one chain step, the classification of a mutation's answer, the reads the
// steps share, and each module's entry points. Every function takes the action's context,
// the element and the operation's deadline; none keeps state between calls.
//
// How the accessibility attributes the steps name are read and written over AT-SPI:
//
//   AXRole               Accessible.GetRole, as the engine's role token
//   AXParent/AXChildren  Accessible.Parent / GetChildren
//   AXWindow             the nearest ancestor of a window role (frame, dialog, window, ...)
//   AXValue (read)       the value the engine reads (a toggle's "1", "0" or "2" from its
//                        states, a number from Value, text from Text)
//   AXValue (settable)   EditableText on an EDITABLE element, or Value without READ_ONLY
//   AXSelected           the SELECTED state of a SELECTABLE element; written through the
//                        parent's Selection (SelectChild or DeselectChild of its index)
//   AXFocused            the FOCUSED state; written with Component.GrabFocus (FOCUSABLE)
//   AXExpanded           the EXPANDED state of an EXPANDABLE element; never settable
//   AXScrollToVisible    Component.ScrollTo (an answer of false: not supported)
//   AXScrollArea         the scroll pane role; its scroll bars are its scroll bar children
//                        with the VERTICAL or HORIZONTAL state
//   actions              the toolkit's action found through the alias table (perform.hpp)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atspi/signal.hpp"
#include "drovik_core/actions/action.hpp"
#include "drovik_core/input/input.hpp"
#include "drovik_macos/actions/perform.hpp"
#include "drovik_macos/atspi/bus.hpp"
#include "drovik_macos/atspi/roles.hpp"

namespace drovik_macos::actions::detail {

using atspi::CallStatus;
using atspi::ObjectRef;
using drovik_core::ActionStep;
using drovik_core::AdapterError;
using drovik_core::Deadline;

// The answer of one chain step (and of the routines steps call).
enum class Outcome : std::uint8_t {
  not_applicable,
  already_satisfied,
  performed,
  no_effect,
  verified
};

// The non-error answer of a classified mutation (atspi/signal.hpp).
using atspi::Signal;

// ---- reads (mutation.cpp) ----

std::optional<std::uint32_t> role_of(atspi::Bus& bus, const ObjectRef& o, const Deadline& d);
std::optional<atspi::StateSet> states_of(atspi::Bus& bus, const ObjectRef& o, const Deadline& d);
bool role_is(std::optional<std::uint32_t> role, std::initializer_list<atspi::Role> roles);

// The code of a failed read by what the call answered: PERM_DENIED (the bus refused),
// STALE_REF (the element gone), TIMEOUT (no answer in time), else ACTION_FAILED.
drovik_core::ErrorCode read_error_code(CallStatus status);
// "Accessibility read failed for {attribute}": STALE_REF (the element gone), APP_UNRESPONSIVE
// (no answer in time, retryable), PERM_DENIED (the bus refused), else ACTION_FAILED; details
// {"attribute", "atspi_status", "retryable"}; not_delivered.
AdapterError read_failure(std::string_view attribute, CallStatus status);
// The engine's role token of the element; none when it has no role. Read failures are
// read_failure("AXRole"); a deadline gone by after the read its timeout (not_delivered).
Result<std::optional<std::string>> element_role(ActContext& ctx, const ObjectRef& o,
                                                const Deadline& d);
// The token, "unknown" for none.
Result<std::string> role_token_or_unknown(ActContext& ctx, const ObjectRef& o, const Deadline& d);
// AXParent: none at the top; read_failure("AXParent") when unreadable.
Result<std::optional<ObjectRef>> parent_of(ActContext& ctx, const ObjectRef& o, const Deadline& d);
// AXChildren: read_failure("AXChildren") when unreadable.
Result<std::vector<ObjectRef>> children_of(ActContext& ctx, const ObjectRef& o, const Deadline& d);
// AXWindow: the element's window (atspi::window_of, 64 levels): an in-page dialog's window is
// the page's; read_failure("AXWindow") when a role or a parent on the way is unreadable.
Result<std::optional<ObjectRef>> window_of(ActContext& ctx, const ObjectRef& o, const Deadline& d);
// AXValue as typed text: none when the element has no value; the failed call's outcome
// otherwise.
struct ValueRead {
  CallStatus status = CallStatus::ok;
  bool deadline_exhausted = false;
  std::optional<std::string> text;
};
ValueRead read_value_text(ActContext& ctx, const ObjectRef& o, const Deadline& d);
// The same, a failure as read_failure("AXValue").
Result<std::optional<std::string>> value_text(ActContext& ctx, const ObjectRef& o,
                                              const Deadline& d);
// The element's frame; none when it has none, or when its toolkit gives it no position (GTK 3
// gives an element outside its view the coordinates G_MININT).
Result<std::optional<drovik_core::Rect>> element_bounds(ActContext& ctx, const ObjectRef& o,
                                                        const Deadline& d);
// The owning process, none when the bus no longer names one.
std::optional<pid_t> owner_pid(ActContext& ctx, const ObjectRef& o, const Deadline& d);

// ---- classification of one mutation (mutation.cpp) ----

// One call's answer classified (atspi/signal.hpp).
using atspi::no_verifiable_effect;
using atspi::signal_or_error;
// Whether the element offers the step's action: true, false, or none (its action list could
// not be read).
std::optional<bool> advertises_action(ActContext& ctx, const ObjectRef& o, std::string_view action,
                                      const Deadline& d);
// The action index a step performs: the listed name's index; none when the element does not
// offer it. An unreadable list leaves "AXPress" the toolkit's default action (index 0) and
// every other step without an index.
std::optional<std::int32_t> action_index(std::string_view action,
                                         const std::optional<std::vector<std::string>>& names);
Result<Outcome> perform_observed_action(ActContext& ctx, const ObjectRef& o,
                                        std::string_view action, const Deadline& d);
// False when the element does not offer the action, true once performed.
Result<bool> try_action(ActContext& ctx, const ObjectRef& o, std::string_view action,
                        const Deadline& d);

// The attributes a step writes.
enum class Attribute : std::uint8_t { value, selected, focused, expanded };
std::string_view attribute_name(Attribute a);
Result<bool> is_attr_settable(ActContext& ctx, const ObjectRef& o, Attribute a, const Deadline& d);
// A boolean write; true when applied.
Result<bool> set_bool(ActContext& ctx, const ObjectRef& o, Attribute a, bool value,
                      const Deadline& d);
// AXValue in the type the element holds now (a number for a Value, text otherwise).
Result<void> set_value_coerced(ActContext& ctx, const ObjectRef& o, const std::string& text,
                               const Deadline& d);
// AXSelected read back: true, false, or none (not a selectable element or unreadable).
Result<std::optional<bool>> read_selected(ActContext& ctx, const ObjectRef& o, const Deadline& d);

// ---- the evidence of an activation (mutation.cpp) ----

struct FocusState {
  std::optional<ObjectRef> focused;  // the focused element among the element and below it
  std::optional<bool> selected;
  std::optional<bool> menu_open;
};
std::optional<FocusState> focus_state(ActContext& ctx, const ObjectRef& o, const Deadline& d);
bool changed_now(ActContext& ctx, const std::optional<FocusState>& before, const ObjectRef& o,
                 const Deadline& d);
bool settled_change(ActContext& ctx, const std::optional<FocusState>& before, const ObjectRef& o,
                    const Deadline& d);

// Sleeps the smaller of `slice` and the time left (nothing once it has passed).
void pause(const Deadline& d, std::chrono::milliseconds slice);

// ---- chains (chain.cpp) ----

struct StepContext {
  std::optional<std::string> value;
  std::optional<drovik_core::Point> point;
};

using Routine = Result<Outcome> (*)(ActContext&, const ObjectRef&, const Deadline&);

struct Step {
  enum class Kind : std::uint8_t {
    action,
    bool_write,
    value_write,
    increment,
    keyboard_clear,
    routine,
    click,
  };
  Kind kind = Kind::action;
  std::string_view label;
  Routine routine = nullptr;
  drovik_core::MouseButton button = drovik_core::MouseButton::left;
  bool physical() const { return kind == Kind::click || kind == Kind::keyboard_clear; }
};

struct Chain {
  std::span<const Step> steps;
  std::string_view hint;
  bool continue_after_unconfirmed = false;
};

Result<std::vector<ActionStep>> execute_chain(ActContext& ctx, const ObjectRef& o,
                                              const Chain& chain, const StepContext& sc,
                                              bool focus_ok, bool cursor_ok, const Deadline& d);
const Chain& semantic_click_chain();
// The delivery rule for an error leaving an operation that posted `posted` inputs.
AdapterError with_delivery_rule(AdapterError error, std::uint64_t posted);
// The disposition raised to at least delivered_unverified (a stronger one stays).
AdapterError delivered_unverified(AdapterError error);

// ---- routines of the chains ----

// menu_steps.cpp
Result<Outcome> show_menu(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<Outcome> select_then_show_menu(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<Outcome> select_then_selected_items_menu(ActContext& ctx, const ObjectRef& o,
                                                const Deadline& d);
Result<Outcome> show_menu_on_children(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<Outcome> show_menu_on_ancestors(ActContext& ctx, const ObjectRef& o, const Deadline& d);
// True once the process shows an open menu, within 600 ms of the call.
Result<bool> wait_for_new_menu(ActContext& ctx, pid_t pid, const Deadline& d);
// Whether the process shows an open menu now (read failures: no).
bool menu_open_now(ActContext& ctx, pid_t pid, const Deadline& d);
AdapterError selected_items_node_limit();

// disclosure.cpp
Result<Outcome> press_to_expand(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<Outcome> press_to_collapse(ActContext& ctx, const ObjectRef& o, const Deadline& d);

// value_write.cpp
Result<Outcome> set_bool_verified(ActContext& ctx, const ObjectRef& o, Attribute a, bool value,
                                  const Deadline& d);
Result<Outcome> set_dynamic_verified(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                     const Deadline& d);
Result<Outcome> increment_to_value(ActContext& ctx, const ObjectRef& o, const std::string& target,
                                   const Deadline& d);
// The direction from one value text to another: "AXIncrement", "AXDecrement" or none.
std::optional<std::string_view> increment_action(std::string_view current, std::string_view target);
AdapterError increment_deadline_error(double before, double now, double target);
AdapterError increment_step_limit_error(double before, double now, double target);

// toggle.cpp
Result<std::vector<ActionStep>> toggle(ActContext& ctx, const ObjectRef& o, bool focus_ok,
                                       bool cursor_ok, const Deadline& d);
Result<std::vector<ActionStep>> check_uncheck(ActContext& ctx, const ObjectRef& o, bool target,
                                              bool focus_ok, bool cursor_ok, const Deadline& d);

// select.cpp
Result<Outcome> select_within_container(ActContext& ctx, const ObjectRef& o, const Deadline& d);
bool role_activates_by_selection(std::string_view token);
bool element_activates_by_selection(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<bool> select_value(ActContext& ctx, const ObjectRef& o, const std::string& text,
                          const Deadline& d);
// Whether a candidate's evidence names the value (the name or the description equal to it
// ignoring ASCII case, on an element offering Click).
struct Candidate {
  std::optional<std::vector<std::string>> actions;  // none: undetermined
  std::optional<std::optional<std::string>> name;   // outer none: undetermined
  std::optional<std::optional<std::string>> description;
};
Result<bool> evidence_matches(const Candidate& candidate, std::string_view value);
AdapterError selection_incomplete(std::string_view phase);
// The item a node of the collection search stands for (none when it does not match).
Result<std::optional<ObjectRef>> collection_target(ActContext& ctx, const ObjectRef& node,
                                                   const ObjectRef& container,
                                                   std::string_view value, const Deadline& d);
Result<bool> menu_candidate_matches(ActContext& ctx, const ObjectRef& node, std::string_view value,
                                    const Deadline& d);

// scroll.cpp
struct Scrolled {
  drovik_core::StepMechanism mechanism = drovik_core::StepMechanism::semantic_api;
  bool verified = false;
};
Result<Scrolled> ax_scroll(ActContext& ctx, const ObjectRef& o,
                           const drovik_core::ScrollAmount& amount, bool focus_ok, bool cursor_ok,
                           const Deadline& d);
Result<Outcome> scroll_into_view_outcome(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<Outcome> scroll_to_visible_verified(ActContext& ctx, const ObjectRef& o, const Deadline& d);

// physical.cpp
Result<void> click_via_bounds(ActContext& ctx, const ObjectRef& o,
                              std::optional<drovik_core::Point> point, std::uint32_t count,
                              drovik_core::MouseButton button, bool focus_ok, bool cursor_ok,
                              const Deadline& d);
Result<void> press_sequence(ActContext& ctx, const ObjectRef& o,
                            std::span<const drovik_core::KeyCombo> combos, bool focus_ok,
                            bool cursor_ok, const Deadline& d);
Result<ActionStep> execute_type(ActContext& ctx, const ObjectRef& o, const std::string& text,
                                bool focus_ok, bool cursor_ok, const Deadline& d);
// The proof a physical route holds from before its first input to its last.
struct PhysicalTarget {
  pid_t pid = 0;
  std::string instance;
  std::optional<ObjectRef> window;
};
Result<PhysicalTarget> prepare_physical(ActContext& ctx, const ObjectRef& o, const Deadline& d);
Result<void> verify_pointer(ActContext& ctx, const PhysicalTarget& target, const ObjectRef& o,
                            drovik_core::Point point, const Deadline& d);
// The target application holds the active X window / the window is the active one.
Result<void> verify_app_focused(ActContext& ctx, pid_t pid, const Deadline& d);
Result<void> verify_window_main(ActContext& ctx, pid_t pid, const ObjectRef& window,
                                const Deadline& d);
Result<input::XInput*> require_input(ActContext& ctx);

}  // namespace drovik_macos::actions::detail
