// The role table: one row per AT-SPI role number, its AT-SPI name and its token. Where the
// platform's roles are finer than the vocabulary, several rows share a token (every text
// entry role is "textfield", every plain container "group"); where they are coarser, the
// "xml-roles" refinement of web content picks the landmark.
#include "drovik_macos/atspi/roles.hpp"

#include <array>
#include <utility>

namespace drovik_macos::atspi {
namespace {

struct Row {
  std::string_view name;
  std::string_view token;
};

constexpr std::array<Row, kRoleTableSize> kRoles = {{
    {"invalid", "unknown"},                 // 0
    {"accelerator label", "statictext"},    // 1
    {"alert", "alert"},                     // 2
    {"animation", "image"},                 // 3
    {"arrow", "image"},                     // 4
    {"calendar", "grid"},                   // 5
    {"canvas", "group"},                    // 6
    {"check box", "checkbox"},              // 7
    {"check menu item", "menuitem"},        // 8
    {"color chooser", "colorwell"},         // 9
    {"column header", "cell"},              // 10
    {"combo box", "combobox"},              // 11
    {"date editor", "datefield"},           // 12
    {"desktop icon", "image"},              // 13
    {"desktop frame", "group"},             // 14
    {"dial", "slider"},                     // 15
    {"dialog", "dialog"},                   // 16
    {"directory pane", "group"},            // 17
    {"drawing area", "group"},              // 18
    {"file chooser", "dialog"},             // 19
    {"filler", "group"},                    // 20
    {"focus traversable", "group"},         // 21
    {"font chooser", "dialog"},             // 22
    {"frame", "window"},                    // 23
    {"glass pane", "group"},                // 24
    {"html container", "group"},            // 25
    {"icon", "image"},                      // 26
    {"image", "image"},                     // 27
    {"internal frame", "group"},            // 28
    {"label", "statictext"},                // 29
    {"layered pane", "group"},              // 30
    {"list", "list"},                       // 31
    {"list item", "row"},                   // 32
    {"menu", "menu"},                       // 33
    {"menu bar", "menu"},                   // 34
    {"menu item", "menuitem"},              // 35
    {"option pane", "group"},               // 36
    {"page tab", "tab"},                    // 37
    {"page tab list", "tablist"},           // 38
    {"panel", "group"},                     // 39
    {"password text", "textfield"},         // 40
    {"popup menu", "menu"},                 // 41
    {"progress bar", "progressbar"},        // 42
    {"push button", "button"},              // 43
    {"radio button", "radiobutton"},        // 44
    {"radio menu item", "menuitem"},        // 45
    {"root pane", "group"},                 // 46
    {"row header", "cell"},                 // 47
    {"scroll bar", "scrollbar"},            // 48
    {"scroll pane", "scrollarea"},          // 49
    {"separator", "separator"},             // 50
    {"slider", "slider"},                   // 51
    {"spin button", "incrementor"},         // 52
    {"split pane", "splitter"},             // 53
    {"status bar", "status"},               // 54
    {"table", "table"},                     // 55
    {"table cell", "cell"},                 // 56
    {"table column header", "cell"},        // 57
    {"table row header", "cell"},           // 58
    {"tearoff menu item", "menuitem"},      // 59
    {"terminal", "textfield"},              // 60
    {"text", "textfield"},                  // 61
    {"toggle button", "button"},            // 62
    {"tool bar", "toolbar"},                // 63
    {"tool tip", "tooltip"},                // 64
    {"tree", "outline"},                    // 65
    {"tree table", "table"},                // 66
    {"unknown", "unknown"},                 // 67
    {"viewport", "group"},                  // 68
    {"window", "window"},                   // 69
    {"extended", "unknown"},                // 70
    {"header", "group"},                    // 71
    {"footer", "group"},                    // 72
    {"paragraph", "paragraph"},             // 73
    {"ruler", "ruler"},                     // 74
    {"application", "application"},         // 75
    {"autocomplete", "combobox"},           // 76
    {"editbar", "textfield"},               // 77
    {"embedded", "group"},                  // 78
    {"entry", "textfield"},                 // 79
    {"chart", "image"},                     // 80
    {"caption", "statictext"},              // 81
    {"document frame", "document"},         // 82
    {"heading", "heading"},                 // 83
    {"page", "page"},                       // 84
    {"section", "group"},                   // 85
    {"redundant object", "group"},          // 86
    {"form", "form"},                       // 87
    {"link", "link"},                       // 88
    {"input method window", "window"},      // 89
    {"table row", "row"},                   // 90
    {"tree item", "treeitem"},              // 91
    {"document spreadsheet", "document"},   // 92
    {"document presentation", "document"},  // 93
    {"document text", "document"},          // 94
    {"document web", "webarea"},            // 95
    {"document email", "document"},         // 96
    {"comment", "note"},                    // 97
    {"list box", "listbox"},                // 98
    {"grouping", "group"},                  // 99
    {"image map", "image"},                 // 100
    {"notification", "alert"},              // 101
    {"info bar", "status"},                 // 102
    {"level bar", "levelindicator"},        // 103
    {"title bar", "group"},                 // 104
    {"block quote", "group"},               // 105
    {"audio", "group"},                     // 106
    {"video", "group"},                     // 107
    {"definition", "definition"},           // 108
    {"article", "article"},                 // 109
    {"landmark", "region"},                 // 110
    {"log", "log"},                         // 111
    {"marquee", "marquee"},                 // 112
    {"math", "math"},                       // 113
    {"rating", "levelindicator"},           // 114
    {"timer", "timer"},                     // 115
    {"static", "statictext"},               // 116
    {"math fraction", "math"},              // 117
    {"math root", "math"},                  // 118
    {"subscript", "group"},                 // 119
    {"superscript", "group"},               // 120
    {"description list", "list"},           // 121
    {"description term", "term"},           // 122
    {"description value", "definition"},    // 123
    {"footnote", "note"},                   // 124
    {"content deletion", "group"},          // 125
    {"content insertion", "group"},         // 126
    {"mark", "group"},                      // 127
    {"suggestion", "group"},                // 128
    {"push button menu", "menubutton"},     // 129
    {"switch", "switch"},                   // 130
}};

// ARIA roles that refine the platform role of web content (the "xml-roles" attribute).
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kXmlRoles = {{
    {"alert", "alert"},
    {"alertdialog", "alertdialog"},
    {"article", "article"},
    {"banner", "banner"},
    {"complementary", "complementary"},
    {"contentinfo", "contentinfo"},
    {"definition", "definition"},
    {"dialog", "dialog"},
    {"form", "form"},
    {"log", "log"},
    {"main", "main"},
    {"marquee", "marquee"},
    {"math", "math"},
    {"navigation", "navigation"},
    {"note", "note"},
    {"region", "region"},
    {"search", "search"},
    {"status", "status"},
    {"tabpanel", "tabpanel"},
    {"term", "term"},
    {"timer", "timer"},
    {"tooltip", "tooltip"},
}};

}  // namespace

std::string_view role_token(std::uint32_t role) {
  return role < kRoleTableSize ? kRoles[role].token : std::string_view("unknown");
}

std::string_view role_and_xml_role_token(std::uint32_t role,
                                         std::optional<std::string_view> xml_role) {
  if (xml_role && !xml_role->empty()) {
    if (*xml_role == "switch") {
      // A switch refines a two-state control only; anything else keeps its own role.
      const auto own = static_cast<Role>(role);
      if (own == Role::check_box || own == Role::toggle_button || own == Role::switch_)
        return "switch";
      return role_token(role);
    }
    for (const auto& [aria, token] : kXmlRoles)
      if (aria == *xml_role) return token;
  }
  return role_token(role);
}

std::string_view role_name(std::uint32_t role) {
  return role < kRoleTableSize ? kRoles[role].name : std::string_view();
}

bool clips_descendants(std::uint32_t role) {
  switch (static_cast<Role>(role)) {
    case Role::frame:
    case Role::window:
    case Role::dialog:
    case Role::file_chooser:
    case Role::color_chooser:
    case Role::font_chooser:
    case Role::alert:
    case Role::internal_frame:
    case Role::scroll_pane:
    case Role::viewport:
    case Role::document_web:
    case Role::document_frame:
      return true;
    default:
      return false;
  }
}

bool reads_text_value(std::uint32_t role) {
  switch (static_cast<Role>(role)) {
    case Role::text:
    case Role::entry:
    case Role::terminal:
    case Role::editbar:
    case Role::autocomplete:
    case Role::combo_box:
    case Role::date_editor:
      return true;
    default:
      return false;
  }
}

bool reads_numeric_value(std::uint32_t role) {
  switch (static_cast<Role>(role)) {
    case Role::slider:
    case Role::spin_button:
    case Role::scroll_bar:
    case Role::progress_bar:
    case Role::level_bar:
    case Role::dial:
    case Role::rating:
      return true;
    default:
      return false;
  }
}

bool is_window_role(std::uint32_t role) {
  switch (static_cast<Role>(role)) {
    case Role::frame:
    case Role::window:
    case Role::dialog:
    case Role::alert:
    case Role::file_chooser:
    case Role::color_chooser:
    case Role::font_chooser:
    case Role::input_method_window:
      return true;
    default:
      return false;
  }
}

}  // namespace drovik_macos::atspi
