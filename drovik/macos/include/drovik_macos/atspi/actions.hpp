// The actions an element offers, in the engine's vocabulary ("Click", "Toggle",
// "RightClick", "ScrollTo", "Scroll", "SetValue", "Select", "SetFocus", "TypeText",
// "Expand", "Collapse", each at most once and in that order), from three sources: the
// action names the element's Action interface lists (toolkits name them freely: GTK says
// "click" and "activate", web engines "press" and "jump", Qt "Press" and "ShowMenu";
// compared without regard to ASCII case), the element's states and the interfaces it
// implements, and its role token.
//
//   Click       an action named click, press, activate, jump, open or confirm; for a row,
//               tab, cell, option or tree item also a SELECTABLE state
//   Toggle      an action named toggle, or Click on a check box, radio button or switch
//   RightClick  an action named showmenu, show menu, menu or context menu, unless the role
//               is a menu button or combo box
//   ScrollTo    Component.ScrollTo where the object's toolkit answers it
//   Scroll      a scroll area, or an action named scroll
//   SetValue    an action named increase, decrease, increment or decrement; or a value role
//               (slider, incrementor, scroll bar, switch, check box, radio button, combo
//               box, colour well) that is not READ_ONLY and implements Value; or an EDITABLE
//               text field or combo box
//   Select      a list, list box, table or outline implementing Selection; a combo box whose
//               value can be set
//   SetFocus    FOCUSABLE, for interactive roles and the containers that take focus
//   TypeText    an EDITABLE text field or combo box
//   Expand,     EXPANDABLE, or an action named expand, collapse or "expand or contract"
//   Collapse
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_macos/atspi/states.hpp"

namespace drovik_macos::atspi {

// The interfaces an object implements, as GetInterfaces names them.
struct Interfaces {
  bool action = false;
  bool component = false;
  bool selection = false;
  bool text = false;
  bool editable_text = false;
  bool value = false;
  // Component.ScrollTo does something: the object implements Component and its toolkit
  // answers the call (GTK 3 answers false for every widget).
  bool scroll_to = false;

  static Interfaces from_names(const std::vector<std::string>& names);
};

// Whether an element of the role (its token) is activated by being selected: a row, a tab, a
// cell, an option, a tree item, a list item.
bool activates_by_selection(std::string_view token);

std::vector<std::string> available_actions(std::string_view token, StateSet states,
                                           const Interfaces& interfaces,
                                           const std::vector<std::string>& action_names);

}  // namespace drovik_macos::atspi
