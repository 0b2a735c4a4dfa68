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
//   AXDisclose    expand or contract, expand, collapse, toggle
//   AXIncrement   increase, increment
//   AXDecrement   decrease, decrement
//
// Attributes are written through their interfaces: "AXValue" is EditableText.SetTextContents
// on editable text and Value.CurrentValue on a value; "AXFocused" is Component.GrabFocus;
// "AXSelectedText" is EditableText.InsertText at the caret (the selection deleted first);
// selecting a child is the container's Selection.SelectChild; scrolling into view is
// Component.ScrollTo. A mutation's answer is classified (accepted; refused as unsupported;
// no useful answer; the element gone, the bus refusing, a failure or no answer in time, the
// last two "outcome uncertain"), and where the answer says nothing the element is watched for
// 400 ms (every 40 ms) for an effect: focus reaching it, it becoming selected, its menu
// opening.
//
// The physical steps ("XTestClick", "FocusThenClearByKeyboard") and the keyboard routes run
// only when both permissions of the policy are granted, with the target proven first: the
// process instance owning the element, its window holding the focus (_NET_ACTIVE_WINDOW), and
// before each press the point still hitting the element. Keys go to the focused window: a
// key for an element is sent only once the element holds the keyboard focus, and there is no
// way to send keys to a window without focus (the headless key route answers
// PLATFORM_NOT_SUPPORTED "keyboard input to a window without focus").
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

// Scrolls the element into its scroll view (Component.ScrollTo), verified by its bounds
// meeting the view.
Result<void> scroll_into_view(ActContext& ctx, const atspi::ObjectRef& element,
                              const drovik_core::Deadline& deadline);

// A key combination for an application whose instance is proven. With the physical
// interaction permission and at least one modifier, a menu item of its menu bars whose
// shortcut is the combination is pressed instead (key_dispatch.hpp; a lookup cut short at
// its bounds falls back to the key): the step "AXPress menu item". Otherwise the key goes to
// the application's focused window ("XTestKey"): POLICY_DENIED without the physical
// interaction permission; PLATFORM_NOT_SUPPORTED "keyboard input to a window without focus"
// when the application's window does not hold the focus.
Result<drovik_core::ActionStep> press_for_app(ActContext& ctx,
                                              const drovik_core::ProcessIdentity& app,
                                              const drovik_core::KeyCombo& combo,
                                              const drovik_core::KeyPressOptions& options,
                                              const drovik_core::Deadline& deadline);

}  // namespace drovik_macos::actions
