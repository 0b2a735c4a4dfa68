// Element actions over AT-SPI, with synthesised XTEST input where the interaction policy
// allows it: each action kind is a handler or a fallback chain, a fixed list of steps that
// each reach the same effect another way; the chain stops at the first step whose effect is
// established and records every step it ran (`ActionStep`s of the result).
//
// The accessibility steps keep the engine's step names ("AXPress", "AXOpen", "AXConfirm",
// "AXShowMenu", "AXValue", "AXFocused", ...). An AT-SPI element has no fixed action names:
// each toolkit names its actions, so a step that performs an action finds it by the first of
// the toolkit names its row lists (compared without ASCII case), in the one table below:
//
//   AXPress       click, press, activate, jump
//   AXOpen        open
//   AXConfirm     confirm
//   AXShowMenu    showmenu, show menu, menu, context menu, popup
//   AXExpand      expand, expand or contract
//   AXCollapse    collapse, expand or contract
//   AXIncrement   increase, increment
//   AXDecrement   decrease, decrement
//   AXCancel      cancel
//
// An element whose action list cannot be read is still pressed: "AXPress" is then the
// toolkit's default action, its first (index 0); no other step has an index to call.
//
// A mutation's answer is classified (accepted; refused as unsupported; no useful answer; the
// element gone, the bus refusing, the arguments refused, a failure or no answer in time, the
// last two "outcome uncertain"), and where the answer says nothing the element is watched
// for 400 ms (every 40 ms) for an effect: focus reaching it or an element below it, it
// becoming selected, its menu opening. The attributes the steps read and write map onto
// AT-SPI as src/actions/act.hpp lists.
//
// The physical steps ("XTestClick", "FocusThenClearByKeyboard") and the keyboard routes run
// only when the policy allows them, with the target proven first: the process instance
// owning the element, the application holding the active X window (_NET_ACTIVE_WINDOW) and
// the element's window being that window, and before each press the point still hitting the
// element. A key for an element is sent only once the element holds the keyboard focus.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "drovik_core/actions/action_result.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/atspi/object_ref.hpp"
#include "drovik_macos/input/x_input.hpp"
#include "drovik_macos/system/windows.hpp"

namespace drovik_macos::actions {

using drovik_core::Result;

struct ActionAlias {
  std::string_view step;
  std::span<const std::string_view> toolkit_names;
};
// The table above, in its order.
std::span<const ActionAlias> action_aliases();
// The index of the element's action that a step stands for, among its action names (none
// when no listed name is there).
std::optional<std::int32_t> toolkit_action_index(std::string_view step,
                                                 const std::vector<std::string>& action_names);

// What the platform needs to act: the connections and the synthetic input (null where the X
// server offers no XTEST: physical steps then answer "synthetic input (XTEST)" not
// supported).
struct ActContext {
  Desktop& desktop;
  input::XInput* input;
};

// One element action (every kind but key-down, key-up, hover and drag, which answer
// ACTION_NOT_SUPPORTED "{} requires adapter-level handling, not element action").
Result<drovik_core::ActionResult> perform_action(ActContext& ctx, const atspi::ObjectRef& element,
                                                 const drovik_core::ActionRequest& request,
                                                 const drovik_core::Deadline& deadline);

// Scrolls the element into view: the application's Component.ScrollTo (watched 800 ms for the
// element to show), else its nearest scroll area one step at a time toward it (10 at most),
// each step read back; success once its frame lies in its viewport, not clipped away.
Result<void> scroll_into_view(ActContext& ctx, const atspi::ObjectRef& element,
                              const drovik_core::Deadline& deadline);

// A key combination for an application whose instance is proven: a menu item of its menu
// bars whose shortcut is the combination, with the physical interaction permission and a
// modifier ("AXPress menu item"; a lookup cut short at its bounds falls back to the key);
// a bare Return or Escape as the focused element's "AXConfirm" or "AXCancel" where it offers
// one; else, once the application shows a focused element (500 ms at most: ACTION_FAILED
// "Application has no verified focused element for keyboard delivery"), the key to its
// window ("XTestKey"), which must hold the focus (X11 sends keys to the focused window only:
// PLATFORM_NOT_SUPPORTED "keyboard input to a window without focus"; with the permission,
// ACTION_FAILED "Target application lost focus before physical input delivery"). Every
// failure is at least "not_delivered".
Result<drovik_core::ActionResult> press_for_app(ActContext& ctx,
                                                const drovik_core::ProcessIdentity& app,
                                                const drovik_core::KeyCombo& combo,
                                                const drovik_core::KeyPressOptions& options,
                                                const drovik_core::Deadline& deadline);
// The result of a delivered key once the instance is checked again: "press_key" with the
// step, delivered_unverified; the instance gone or replaced is that failure, delivered
// unverified, never a success.
Result<drovik_core::ActionResult> post_delivery_result(const drovik_core::ProcessIdentity& app,
                                                       drovik_core::ActionStep step);

}  // namespace drovik_macos::actions
