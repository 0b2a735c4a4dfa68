// State words and available actions from AT-SPI state sets, interfaces and action names.
#include <gtest/gtest.h>

#include "drovik_macos/atspi/actions.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "drovik_macos/atspi/states.hpp"

namespace states_actions_test {

using namespace drovik_macos::atspi;
using drovik_core::Rect;
using V = std::vector<std::string>;

constexpr auto kButton = static_cast<std::uint32_t>(Role::push_button);
constexpr auto kCheck = static_cast<std::uint32_t>(Role::check_box);
constexpr auto kEntry = static_cast<std::uint32_t>(Role::entry);
constexpr auto kPassword = static_cast<std::uint32_t>(Role::password_text);

StateSet usual(std::initializer_list<State> more = {}) {
  StateSet base = StateSet::of({State::enabled, State::sensitive, State::visible, State::showing});
  StateSet extra = StateSet::of(more);
  return StateSet::from_words(static_cast<std::uint32_t>(base.bits() | extra.bits()),
                              static_cast<std::uint32_t>((base.bits() | extra.bits()) >> 32));
}

TEST(StateSets, WordsFollowTheBitsOfBothHalves) {
  const auto s = StateSet::from_words(1u << 12, 1u << (33 - 32));
  EXPECT_TRUE(s.has(State::focused));
  EXPECT_TRUE(s.has(State::required));
  EXPECT_FALSE(s.has(State::enabled));
}

TEST(StateWords, AnEnabledVisibleButtonHasNone) {
  EXPECT_EQ(state_words(kButton, "button", usual(), {}), V{});
}

TEST(StateWords, InTheFixedOrder) {
  const auto s = usual({State::focused, State::expanded, State::selected, State::busy, State::modal,
                        State::required, State::read_only});
  EXPECT_EQ(state_words(kEntry, "textfield", s, {}),
            (V{"focused", "expanded", "selected", "busy", "modal", "required", "readonly"}));
}

TEST(StateWords, DisabledHiddenAndSecure) {
  const auto s = StateSet::of({State::sensitive, State::editable});
  EXPECT_EQ(state_words(kPassword, "textfield", s, {}), (V{"disabled", "secure", "hidden"}));
}

TEST(StateWords, CheckedOnlyForTwoStateControls) {
  EXPECT_EQ(state_words(kCheck, "checkbox", usual({State::checked}), {}), V{"checked"});
  EXPECT_EQ(state_words(kCheck, "checkbox", usual({State::indeterminate}), {}), V{"indeterminate"});
  // A checked menu item is not a toggleable role: no check word.
  EXPECT_EQ(state_words(static_cast<std::uint32_t>(Role::check_menu_item), "menuitem",
                        usual({State::checked}), {}),
            V{});
}

TEST(StateWords, APressedToggleButtonIsPressed) {
  const auto toggle = static_cast<std::uint32_t>(Role::toggle_button);
  EXPECT_EQ(state_words(toggle, "button", usual({State::pressed}), {}), V{"pressed"});
  EXPECT_EQ(state_words(toggle, "button", usual({State::checked}), {}), V{"pressed"});
}

TEST(StateWords, ATextFieldThatCannotBeEditedIsReadOnly) {
  EXPECT_EQ(state_words(kEntry, "textfield", usual(), {}), V{"readonly"});
  EXPECT_EQ(state_words(kEntry, "textfield", usual({State::editable}), {}), V{});
}

TEST(StateWords, OffscreenByTheViewport) {
  const Rect viewport{0, 0, 100, 100};
  StateContext inside{viewport, Rect{10, 10, 20, 20}};
  StateContext touching{viewport, Rect{100, 10, 20, 20}};
  StateContext overlapping{viewport, Rect{99, 10, 20, 20}};
  EXPECT_EQ(state_words(kButton, "button", usual(), inside), V{});
  EXPECT_EQ(state_words(kButton, "button", usual(), touching), V{"offscreen"});
  EXPECT_EQ(state_words(kButton, "button", usual(), overlapping), V{});
  StateContext empty_viewport{Rect{0, 0, 0, 100}, Rect{10, 10, 1, 1}};
  EXPECT_EQ(state_words(kButton, "button", usual(), empty_viewport), V{"offscreen"});
}

// Without the element's bounds or its viewport nothing says where it lies: a visible element
// that is not SHOWING (its window covered, or not mapped yet) is not claimed offscreen.
TEST(StateWords, NeverOffscreenWithoutBothBoundsAndViewport) {
  const auto s = StateSet::of({State::enabled, State::visible});
  EXPECT_EQ(state_words(kButton, "button", s, {}), V{});
  EXPECT_EQ(state_words(kButton, "button", s, {Rect{0, 0, 100, 100}, std::nullopt}), V{});
  EXPECT_EQ(state_words(kButton, "button", s, {std::nullopt, Rect{200, 200, 10, 10}}), V{});
}

TEST(ToggleValue, CheckedIndeterminateUnchecked) {
  EXPECT_EQ(toggle_value(usual({State::checked})), "1");
  EXPECT_EQ(toggle_value(usual({State::indeterminate})), "2");
  EXPECT_EQ(toggle_value(usual()), "0");
}

TEST(Actions, ClickFromTheToolkitsNamesInAnyCase) {
  Interfaces none;
  EXPECT_EQ(available_actions("button", usual(), none, {"click"}), V{"Click"});
  EXPECT_EQ(available_actions("link", usual(), none, {"Jump"}), V{"Click"});
  EXPECT_EQ(available_actions("button", usual(), none, {"Press", "ShowMenu"}),
            (V{"Click", "RightClick"}));
}

TEST(Actions, AMenuButtonHasNoRightClick) {
  EXPECT_EQ(available_actions("menubutton", usual(), {}, {"press", "showmenu"}), V{"Click"});
}

TEST(Actions, ACheckBoxTogglesAndTakesFocus) {
  Interfaces value;
  value.value = true;
  EXPECT_EQ(available_actions("checkbox", usual({State::focusable}), value, {"click"}),
            (V{"Click", "Toggle", "SetValue", "SetFocus"}));
}

TEST(Actions, ASelectableRowIsClickedBySelection) {
  EXPECT_EQ(available_actions("row", usual({State::selectable}), {}, {}), V{"Click"});
  EXPECT_EQ(available_actions("row", usual(), {}, {}), V{});
  // Every role whose elements a selection activates, and no other.
  for (const char* token : {"tab", "cell", "option", "treeitem", "listitem"})
    EXPECT_EQ(available_actions(token, usual({State::selectable}), {}, {}), V{"Click"}) << token;
  EXPECT_EQ(available_actions("label", usual({State::selectable}), {}, {}), V{});
}

TEST(Actions, AnEditableTextField) {
  EXPECT_EQ(
      available_actions("textfield", usual({State::editable, State::focusable}), {}, {"activate"}),
      (V{"Click", "SetValue", "SetFocus", "TypeText"}));
  EXPECT_EQ(available_actions("textfield", usual(), {}, {}), V{});
}

// ScrollTo where Component.ScrollTo does something (a toolkit that answers it), in its place
// in the order.
TEST(Actions, ScrollToWhereTheToolkitAnswersIt) {
  Interfaces component;
  component.component = true;
  EXPECT_EQ(available_actions("link", usual(), component, {"jump"}), V{"Click"});
  component.scroll_to = true;
  EXPECT_EQ(available_actions("link", usual(), component, {"jump", "showmenu"}),
            (V{"Click", "RightClick", "ScrollTo"}));
  EXPECT_EQ(available_actions("scrollarea", usual(), component, {}), (V{"ScrollTo", "Scroll"}));
  Interfaces flag_only;
  flag_only.scroll_to = true;
  EXPECT_EQ(available_actions("link", usual(), flag_only, {}), V{});
}

TEST(Actions, ScrollAreasScrollAndListsSelect) {
  Interfaces selection;
  selection.selection = true;
  EXPECT_EQ(available_actions("scrollarea", usual(), {}, {}), V{"Scroll"});
  EXPECT_EQ(available_actions("listbox", usual(), selection, {}), V{"Select"});
  EXPECT_EQ(available_actions("listbox", usual(), {}, {}), V{});
}

TEST(Actions, ExpandableElementsExpandAndCollapse) {
  EXPECT_EQ(available_actions("treeitem", usual({State::expandable}), {}, {}),
            (V{"Expand", "Collapse"}));
  EXPECT_EQ(available_actions("cell", usual(), {}, {"expand or contract"}),
            (V{"Expand", "Collapse"}));
}

TEST(Actions, AReadOnlySliderKeepsItsValue) {
  Interfaces value;
  value.value = true;
  EXPECT_EQ(available_actions("slider", usual({State::read_only}), value, {}), V{});
  EXPECT_EQ(available_actions("slider", usual(), value, {}), V{"SetValue"});
  EXPECT_EQ(available_actions("slider", usual({State::read_only}), value, {"increase"}),
            V{"SetValue"});
}

TEST(Interfaces, FromTheirBusNames) {
  const auto i = Interfaces::from_names(
      {"org.a11y.atspi.Accessible", "org.a11y.atspi.Action", "org.a11y.atspi.Value"});
  EXPECT_TRUE(i.action);
  EXPECT_TRUE(i.value);
  EXPECT_FALSE(i.selection);
  EXPECT_FALSE(i.component);
}

}  // namespace states_actions_test
