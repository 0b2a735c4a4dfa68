// AT-SPI roles and the engine's role tokens. An AT-SPI object reports its role as a number
// (GetRole); the numbers are fixed by the AT-SPI specification (at-spi2-core's AtspiRole),
// and each has a name (GetRoleName: "push button"). Web content refines the role with the
// ARIA role it was written with, in the object attribute "xml-roles" (for example
// "navigation"): that refinement plays the part a subrole plays elsewhere.
//
//   role_token                  the token of a role number alone ("unknown" for a number
//                               outside the table)
//   role_and_xml_role_token     the same, refined by a known ARIA role: a landmark or a
//                               document structure role wins over the platform role, except
//                               that "switch" refines only a check box or toggle button
//   role_name                   AT-SPI's name of a role number (empty outside the table)
//   clips_descendants           roles whose objects clip what they contain: windows,
//                               dialogs, scroll panes, viewports, web documents
//
// All are pure functions over static tables: no allocation, no call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace drovik_macos::atspi {

// The AT-SPI role numbers the mapping names (at-spi2-core AtspiRole; 130 is the switch role
// of newer toolkits).
enum class Role : std::uint32_t {
  invalid = 0,
  accelerator_label = 1,
  alert = 2,
  animation = 3,
  arrow = 4,
  calendar = 5,
  canvas = 6,
  check_box = 7,
  check_menu_item = 8,
  color_chooser = 9,
  column_header = 10,
  combo_box = 11,
  date_editor = 12,
  desktop_icon = 13,
  desktop_frame = 14,
  dial = 15,
  dialog = 16,
  directory_pane = 17,
  drawing_area = 18,
  file_chooser = 19,
  filler = 20,
  focus_traversable = 21,
  font_chooser = 22,
  frame = 23,
  glass_pane = 24,
  html_container = 25,
  icon = 26,
  image = 27,
  internal_frame = 28,
  label = 29,
  layered_pane = 30,
  list = 31,
  list_item = 32,
  menu = 33,
  menu_bar = 34,
  menu_item = 35,
  option_pane = 36,
  page_tab = 37,
  page_tab_list = 38,
  panel = 39,
  password_text = 40,
  popup_menu = 41,
  progress_bar = 42,
  push_button = 43,
  radio_button = 44,
  radio_menu_item = 45,
  root_pane = 46,
  row_header = 47,
  scroll_bar = 48,
  scroll_pane = 49,
  separator = 50,
  slider = 51,
  spin_button = 52,
  split_pane = 53,
  status_bar = 54,
  table = 55,
  table_cell = 56,
  table_column_header = 57,
  table_row_header = 58,
  tearoff_menu_item = 59,
  terminal = 60,
  text = 61,
  toggle_button = 62,
  tool_bar = 63,
  tool_tip = 64,
  tree = 65,
  tree_table = 66,
  unknown = 67,
  viewport = 68,
  window = 69,
  extended = 70,
  header = 71,
  footer = 72,
  paragraph = 73,
  ruler = 74,
  application = 75,
  autocomplete = 76,
  editbar = 77,
  embedded = 78,
  entry = 79,
  chart = 80,
  caption = 81,
  document_frame = 82,
  heading = 83,
  page = 84,
  section = 85,
  redundant_object = 86,
  form = 87,
  link = 88,
  input_method_window = 89,
  table_row = 90,
  tree_item = 91,
  document_spreadsheet = 92,
  document_presentation = 93,
  document_text = 94,
  document_web = 95,
  document_email = 96,
  comment = 97,
  list_box = 98,
  grouping = 99,
  image_map = 100,
  notification = 101,
  info_bar = 102,
  level_bar = 103,
  title_bar = 104,
  block_quote = 105,
  audio = 106,
  video = 107,
  definition = 108,
  article = 109,
  landmark = 110,
  log = 111,
  marquee = 112,
  math = 113,
  rating = 114,
  timer = 115,
  static_text = 116,
  math_fraction = 117,
  math_root = 118,
  subscript = 119,
  superscript = 120,
  description_list = 121,
  description_term = 122,
  description_value = 123,
  footnote = 124,
  content_deletion = 125,
  content_insertion = 126,
  mark = 127,
  suggestion = 128,
  push_button_menu = 129,
  switch_ = 130,
};

// One more than the largest role number in the table.
inline constexpr std::uint32_t kRoleTableSize = 131;

std::string_view role_token(std::uint32_t role);
inline std::string_view role_token(Role role) {
  return role_token(static_cast<std::uint32_t>(role));
}
// `xml_role` is the first word of the object's "xml-roles" attribute, when it has one.
std::string_view role_and_xml_role_token(std::uint32_t role,
                                         std::optional<std::string_view> xml_role);
std::string_view role_name(std::uint32_t role);
bool clips_descendants(std::uint32_t role);

// Roles whose text is read as the element's value (editable and read-only text fields);
// never the password role, whose text is secret.
bool reads_text_value(std::uint32_t role);
// Roles whose value is the number of their Value interface.
bool reads_numeric_value(std::uint32_t role);
// Window-like roles: the top-level children of an application.
bool is_window_role(std::uint32_t role);

}  // namespace drovik_macos::atspi
