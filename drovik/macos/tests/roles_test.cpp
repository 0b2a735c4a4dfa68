// The AT-SPI role table, row by row: each role number (named by libatspi's own constant) has
// libatspi's own name and the token the engine uses for it.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "drovik_core/tree/role.hpp"
#include "drovik_macos/atspi/roles.hpp"

namespace roles_test {

using drovik_macos::atspi::clips_descendants;
using drovik_macos::atspi::is_window_role;
using drovik_macos::atspi::kRoleTableSize;
using drovik_macos::atspi::reads_numeric_value;
using drovik_macos::atspi::reads_text_value;
using drovik_macos::atspi::role_and_xml_role_token;
using drovik_macos::atspi::role_name;
using drovik_macos::atspi::role_token;

// Holds the engine's role table against libatspi at run time. Each Expected row pairs a libatspi
// enum value with the engine's token; the rows feed the parameterized RoleRow test, which compares
// name and token and sends the token through the core vocabulary and back. The plain tests cover
// what rows cannot: the table's size, numbers past its end, the refinement of a role by web
// content, and the questions about clipping, value sources and windows.
struct Expected {
  AtspiRole role;
  const char* token;
};

// The expected token of every row, keyed by libatspi's enum.
const Expected kExpected[] = {
    {ATSPI_ROLE_INVALID, "unknown"},
    {ATSPI_ROLE_ACCELERATOR_LABEL, "statictext"},
    {ATSPI_ROLE_ALERT, "alert"},
    {ATSPI_ROLE_ANIMATION, "image"},
    {ATSPI_ROLE_ARROW, "image"},
    {ATSPI_ROLE_CALENDAR, "grid"},
    {ATSPI_ROLE_CANVAS, "group"},
    {ATSPI_ROLE_CHECK_BOX, "checkbox"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_COLOR_CHOOSER, "colorwell"},
    {ATSPI_ROLE_COLUMN_HEADER, "cell"},
    {ATSPI_ROLE_COMBO_BOX, "combobox"},
    {ATSPI_ROLE_DATE_EDITOR, "datefield"},
    {ATSPI_ROLE_DESKTOP_ICON, "image"},
    {ATSPI_ROLE_DESKTOP_FRAME, "group"},
    {ATSPI_ROLE_DIAL, "slider"},
    {ATSPI_ROLE_DIALOG, "dialog"},
    {ATSPI_ROLE_DIRECTORY_PANE, "group"},
    {ATSPI_ROLE_DRAWING_AREA, "group"},
    {ATSPI_ROLE_FILE_CHOOSER, "dialog"},
    {ATSPI_ROLE_FILLER, "group"},
    {ATSPI_ROLE_FOCUS_TRAVERSABLE, "group"},
    {ATSPI_ROLE_FONT_CHOOSER, "dialog"},
    {ATSPI_ROLE_FRAME, "window"},
    {ATSPI_ROLE_GLASS_PANE, "group"},
    {ATSPI_ROLE_HTML_CONTAINER, "group"},
    {ATSPI_ROLE_ICON, "image"},
    {ATSPI_ROLE_IMAGE, "image"},
    {ATSPI_ROLE_INTERNAL_FRAME, "group"},
    {ATSPI_ROLE_LABEL, "statictext"},
    {ATSPI_ROLE_LAYERED_PANE, "group"},
    {ATSPI_ROLE_LIST, "list"},
    {ATSPI_ROLE_LIST_ITEM, "row"},
    {ATSPI_ROLE_MENU, "menu"},
    {ATSPI_ROLE_MENU_BAR, "menu"},
    {ATSPI_ROLE_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_OPTION_PANE, "group"},
    {ATSPI_ROLE_PAGE_TAB, "tab"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "tablist"},
    {ATSPI_ROLE_PANEL, "group"},
    {ATSPI_ROLE_PASSWORD_TEXT, "textfield"},
    {ATSPI_ROLE_POPUP_MENU, "menu"},
    {ATSPI_ROLE_PROGRESS_BAR, "progressbar"},
    {ATSPI_ROLE_PUSH_BUTTON, "button"},
    {ATSPI_ROLE_RADIO_BUTTON, "radiobutton"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_ROOT_PANE, "group"},
    {ATSPI_ROLE_ROW_HEADER, "cell"},
    {ATSPI_ROLE_SCROLL_BAR, "scrollbar"},
    {ATSPI_ROLE_SCROLL_PANE, "scrollarea"},
    {ATSPI_ROLE_SEPARATOR, "separator"},
    {ATSPI_ROLE_SLIDER, "slider"},
    {ATSPI_ROLE_SPIN_BUTTON, "incrementor"},
    {ATSPI_ROLE_SPLIT_PANE, "splitter"},
    {ATSPI_ROLE_STATUS_BAR, "status"},
    {ATSPI_ROLE_TABLE, "table"},
    {ATSPI_ROLE_TABLE_CELL, "cell"},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, "cell"},
    {ATSPI_ROLE_TABLE_ROW_HEADER, "cell"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "menuitem"},
    {ATSPI_ROLE_TERMINAL, "textfield"},
    {ATSPI_ROLE_TEXT, "textfield"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "button"},
    {ATSPI_ROLE_TOOL_BAR, "toolbar"},
    {ATSPI_ROLE_TOOL_TIP, "tooltip"},
    {ATSPI_ROLE_TREE, "outline"},
    {ATSPI_ROLE_TREE_TABLE, "table"},
    {ATSPI_ROLE_UNKNOWN, "unknown"},
    {ATSPI_ROLE_VIEWPORT, "group"},
    {ATSPI_ROLE_WINDOW, "window"},
    {ATSPI_ROLE_EXTENDED, "unknown"},
    {ATSPI_ROLE_HEADER, "group"},
    {ATSPI_ROLE_FOOTER, "group"},
    {ATSPI_ROLE_PARAGRAPH, "paragraph"},
    {ATSPI_ROLE_RULER, "ruler"},
    {ATSPI_ROLE_APPLICATION, "application"},
    {ATSPI_ROLE_AUTOCOMPLETE, "combobox"},
    {ATSPI_ROLE_EDITBAR, "textfield"},
    {ATSPI_ROLE_EMBEDDED, "group"},
    {ATSPI_ROLE_ENTRY, "textfield"},
    {ATSPI_ROLE_CHART, "image"},
    {ATSPI_ROLE_CAPTION, "statictext"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "document"},
    {ATSPI_ROLE_HEADING, "heading"},
    {ATSPI_ROLE_PAGE, "page"},
    {ATSPI_ROLE_SECTION, "group"},
    {ATSPI_ROLE_REDUNDANT_OBJECT, "group"},
    {ATSPI_ROLE_FORM, "form"},
    {ATSPI_ROLE_LINK, "link"},
    {ATSPI_ROLE_INPUT_METHOD_WINDOW, "window"},
    {ATSPI_ROLE_TABLE_ROW, "row"},
    {ATSPI_ROLE_TREE_ITEM, "treeitem"},
    {ATSPI_ROLE_DOCUMENT_SPREADSHEET, "document"},
    {ATSPI_ROLE_DOCUMENT_PRESENTATION, "document"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "document"},
    {ATSPI_ROLE_DOCUMENT_WEB, "webarea"},
    {ATSPI_ROLE_DOCUMENT_EMAIL, "document"},
    {ATSPI_ROLE_COMMENT, "note"},
    {ATSPI_ROLE_LIST_BOX, "listbox"},
    {ATSPI_ROLE_GROUPING, "group"},
    {ATSPI_ROLE_IMAGE_MAP, "image"},
    {ATSPI_ROLE_NOTIFICATION, "alert"},
    {ATSPI_ROLE_INFO_BAR, "status"},
    {ATSPI_ROLE_LEVEL_BAR, "levelindicator"},
    {ATSPI_ROLE_TITLE_BAR, "group"},
    {ATSPI_ROLE_BLOCK_QUOTE, "group"},
    {ATSPI_ROLE_AUDIO, "group"},
    {ATSPI_ROLE_VIDEO, "group"},
    {ATSPI_ROLE_DEFINITION, "definition"},
    {ATSPI_ROLE_ARTICLE, "article"},
    {ATSPI_ROLE_LANDMARK, "region"},
    {ATSPI_ROLE_LOG, "log"},
    {ATSPI_ROLE_MARQUEE, "marquee"},
    {ATSPI_ROLE_MATH, "math"},
    {ATSPI_ROLE_RATING, "levelindicator"},
    {ATSPI_ROLE_TIMER, "timer"},
    {ATSPI_ROLE_STATIC, "statictext"},
    {ATSPI_ROLE_MATH_FRACTION, "math"},
    {ATSPI_ROLE_MATH_ROOT, "math"},
    {ATSPI_ROLE_SUBSCRIPT, "group"},
    {ATSPI_ROLE_SUPERSCRIPT, "group"},
    {ATSPI_ROLE_DESCRIPTION_LIST, "list"},
    {ATSPI_ROLE_DESCRIPTION_TERM, "term"},
    {ATSPI_ROLE_DESCRIPTION_VALUE, "definition"},
    {ATSPI_ROLE_FOOTNOTE, "note"},
    {ATSPI_ROLE_CONTENT_DELETION, "group"},
    {ATSPI_ROLE_CONTENT_INSERTION, "group"},
    {ATSPI_ROLE_MARK, "group"},
    {ATSPI_ROLE_SUGGESTION, "group"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "menubutton"},
};

// The fixture has no state of its own. Each row runs as a separate test, so a wrong entry fails
// under its own name and does not hide the others.
class RoleRow : public testing::TestWithParam<Expected> {};

TEST_P(RoleRow, HasLibatspisNameAndItsToken) {
  const auto row = GetParam();
  // The engine's lookups take the plain role number, not libatspi's enum type.
  const auto n = static_cast<std::uint32_t>(row.role);
  // libatspi returns a newly allocated string that the caller has to release with g_free.
  gchar* name = atspi_role_get_name(row.role);
  // Building a std::string from a null pointer is undefined, so a missing name has to stop the
  // test before the comparison.
  ASSERT_NE(name, nullptr);
  // An EXPECT and not an ASSERT: after a mismatch the test goes on and still reaches g_free.
  EXPECT_EQ(role_name(n), std::string(name));
  g_free(name);
  // Many roles share one token, so a token cannot be turned back into a role number.
  // ATSPI_ROLE_CHECK_MENU_ITEM and ATSPI_ROLE_RADIO_MENU_ITEM, for example, are both menuitem.
  EXPECT_EQ(role_token(n), row.token);
  // Every token belongs to the engine's vocabulary.
  EXPECT_EQ(drovik_core::role_as_str(drovik_core::role_from_token(role_token(n))), role_token(n));
}

INSTANTIATE_TEST_SUITE_P(AllRows, RoleRow, testing::ValuesIn(kExpected),
                         [](const testing::TestParamInfo<Expected>& info) {
                           // The generator names each test after its role, so a failure can be
                           // read without looking up a row index. GoogleTest requires the names to
                           // be unique within the suite.
                           gchar* name = atspi_role_get_name(info.param.role);
                           // A null name falls back to a fixed word; g_free accepts null, so the
                           // next line needs no check.
                           std::string s = name ? name : "row";
                           g_free(name);
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, while libatspi separates words with spaces: "check menu item"
                           // becomes check_menu_item.
                           for (char& c : s)
                             if (c == ' ') c = '_';
                           return s;
                         });

TEST(Roles, TheTableCoversEveryRoleOfLibatspiAndTheNewerSwitch) {
  // kExpected has 130 rows, for the numbers 0 to 129, and the table has one more, number 130. A
  // role added to the table without a row here breaks this sum.
  EXPECT_EQ(std::size(kExpected) + 1, kRoleTableSize);
  // The switch role is addressed by number because kExpected has no row for it, so RoleRow does
  // not cover it.
  EXPECT_EQ(role_token(130), "switch");
  EXPECT_EQ(role_name(130), "switch");
}

TEST(Roles, NumbersOutsideTheTableAreUnknown) {
  // 131 is the first number past the table. Any larger number must also be answered without
  // reading beyond the end.
  EXPECT_EQ(role_token(131), "unknown");
  EXPECT_EQ(role_token(99999), "unknown");
  // The two lookups differ outside the table: the token is "unknown", while the name is empty.
  EXPECT_EQ(role_name(131), "");
}

TEST(Roles, WebContentsAriaRoleRefinesThePlatformRole) {
  const auto section = static_cast<std::uint32_t>(ATSPI_ROLE_SECTION);
  const auto landmark = static_cast<std::uint32_t>(ATSPI_ROLE_LANDMARK);
  // The landmark alone would be "region"; the more exact role given by the web content takes its
  // place.
  EXPECT_EQ(role_and_xml_role_token(landmark, "navigation"), "navigation");
  EXPECT_EQ(role_and_xml_role_token(section, "main"), "main");
  EXPECT_EQ(role_and_xml_role_token(section, "alertdialog"), "alertdialog");
  // An absent web role is not an error and leaves the token of the platform role.
  EXPECT_EQ(role_and_xml_role_token(landmark, std::nullopt), "region");
  // Unknown and empty refinements leave the platform role.
  EXPECT_EQ(role_and_xml_role_token(section, "presentation"), "group");
  EXPECT_EQ(role_and_xml_role_token(section, ""), "group");
  // Case matters.
  EXPECT_EQ(role_and_xml_role_token(section, "Main"), "group");
}

TEST(Roles, SwitchRefinesOnlyTwoStateControls) {
  EXPECT_EQ(role_and_xml_role_token(ATSPI_ROLE_CHECK_BOX, "switch"), "switch");
  EXPECT_EQ(role_and_xml_role_token(ATSPI_ROLE_TOGGLE_BUTTON, "switch"), "switch");
  // Push button and toggle button both have the token "button", yet only the toggle button becomes
  // a switch. The decision therefore has to be made on the role number, not on the token.
  EXPECT_EQ(role_and_xml_role_token(ATSPI_ROLE_PUSH_BUTTON, "switch"), "button");
  EXPECT_EQ(role_and_xml_role_token(ATSPI_ROLE_SECTION, "switch"), "group");
}

TEST(Roles, ClippingRoles) {
  // A viewport clips although its token is "group", the same as that of a panel, which does not.
  // Clipping therefore cannot be derived from the token.
  for (const auto r : {ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW, ATSPI_ROLE_DIALOG, ATSPI_ROLE_ALERT,
                       ATSPI_ROLE_SCROLL_PANE, ATSPI_ROLE_VIEWPORT, ATSPI_ROLE_DOCUMENT_WEB,
                       ATSPI_ROLE_DOCUMENT_FRAME})
    EXPECT_TRUE(clips_descendants(r)) << r;
  // Containers such as lists and tables do not clip by themselves, so their descendants are not
  // cut to the container's bounds on account of the role.
  for (const auto r : {ATSPI_ROLE_PANEL, ATSPI_ROLE_FILLER, ATSPI_ROLE_LIST, ATSPI_ROLE_TABLE,
                       ATSPI_ROLE_PUSH_BUTTON})
    EXPECT_FALSE(clips_descendants(r)) << r;
}

TEST(Roles, ValueSources) {
  EXPECT_TRUE(reads_text_value(ATSPI_ROLE_ENTRY));
  EXPECT_TRUE(reads_text_value(ATSPI_ROLE_TEXT));
  // Entry, text and password text share the token "textfield", but the password role is left out
  // as a source of text values. A check on the token instead of the role would let it in.
  EXPECT_FALSE(reads_text_value(ATSPI_ROLE_PASSWORD_TEXT));
  EXPECT_FALSE(reads_text_value(ATSPI_ROLE_LABEL));
  EXPECT_TRUE(reads_numeric_value(ATSPI_ROLE_SLIDER));
  EXPECT_TRUE(reads_numeric_value(ATSPI_ROLE_SPIN_BUTTON));
  // A check box has a state but is not read as a number.
  EXPECT_FALSE(reads_numeric_value(ATSPI_ROLE_CHECK_BOX));
  EXPECT_TRUE(is_window_role(ATSPI_ROLE_FRAME));
  // A dialog counts as a window although its token is "dialog" and not "window".
  EXPECT_TRUE(is_window_role(ATSPI_ROLE_DIALOG));
  EXPECT_FALSE(is_window_role(ATSPI_ROLE_PANEL));
}

}  // namespace roles_test
