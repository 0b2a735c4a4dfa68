// The table that maps the engine's step names onto the toolkits' action names: every row,
// the order of its names, and ASCII case.
#include <gtest/gtest.h>

#include "drovik_macos/actions/perform.hpp"

namespace action_names_test {

using drovik_macos::actions::toolkit_action_index;

TEST(ActionNames, EveryRowFindsItsToolkitNamesInItsOrder) {
  struct Case {
    std::string_view step;
    std::vector<std::string> actions;
    std::optional<std::int32_t> index;
  };
  const Case cases[] = {
      {"AXPress", {"click"}, 0},              // GTK
      {"AXPress", {"activate", "press"}, 1},  // press ranks before activate
      {"AXPress", {"jump"}, 0},               // web links
      {"AXPress", {"Press", "ShowMenu"}, 0},  // Qt, in its own case
      {"AXOpen", {"click", "open"}, 1},
      {"AXConfirm", {"confirm"}, 0},
      {"AXConfirm", {"activate"}, std::nullopt},  // never a second press
      {"AXCancel", {"cancel"}, 0},
      {"AXCancel", {"activate", "Cancel"}, 1},
      {"AXShowMenu", {"click", "ShowMenu"}, 1},
      {"AXShowMenu", {"popup"}, 0},
      {"AXShowMenu", {"context menu"}, 0},
      {"AXExpand", {"expand or contract"}, 0},  // GTK tree rows
      {"AXCollapse", {"expand or contract"}, 0},
      {"AXExpand", {"collapse", "expand"}, 1},
      {"AXCollapse", {"collapse", "expand"}, 0},
      {"AXExpand", {"toggle"}, std::nullopt},  // a check box's, never a disclosure
      {"AXIncrement", {"decrease", "increase"}, 1},
      {"AXDecrement", {"decrease", "increase"}, 0},
      {"AXPress", {}, std::nullopt},
      {"AXUnknown", {"click"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolkit_action_index(c.step, c.actions), c.index) << c.step;
  }
  EXPECT_EQ(drovik_macos::actions::action_aliases().size(), 9u);
}

}  // namespace action_names_test
