// The engine's role vocabulary: 81 lower-case tokens, independent of any platform. Members 0
// to 79 are in alphabetical order of their tokens and `unknown` (80) stands for every role
// without a token of its own. The byte value of a member is its position and never changes
// (role classes are bit masks over it). The platform layers map their own roles onto these
// tokens; query aliases ("textbox", "img") belong to roles.hpp, not here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace drovik_core {

enum class Role : std::uint8_t {
  alert,
  alertdialog,
  application,
  article,
  banner,
  browser,
  button,
  cell,
  checkbox,
  colorwell,
  column,
  combobox,
  complementary,
  contentinfo,
  datefield,
  definition,
  dialog,
  disclosure,
  dockitem,
  document,
  drawer,
  form,
  grid,
  group,
  handle,
  heading,
  helptag,
  image,
  incrementor,
  layoutitem,
  levelindicator,
  link,
  list,
  listbox,
  log,
  main,
  marquee,
  matte,
  math,
  menu,
  menubutton,
  menuitem,
  navigation,
  note,
  option,
  outline,
  page,
  paragraph,
  popover,
  progressbar,
  radiobutton,
  radiogroup,
  region,
  relevanceindicator,
  row,
  ruler,
  rulermarker,
  scrollarea,
  scrollbar,
  search,
  separator,
  sheet,
  slider,
  splitter,
  statictext,
  status,
  switch_,
  tab,
  tablist,
  tabpanel,
  table,
  textfield,
  term,
  timefield,
  timer,
  toolbar,
  tooltip,
  treeitem,
  webarea,
  window,
  unknown,
};

inline constexpr std::size_t kRoleCount = 81;

// Trims Unicode White_Space, folds ASCII capitals and maps the exact tokens; anything else,
// the empty text and "unknown" included, gives `unknown`. Never fails.
Role role_from_token(std::string_view text);
// The member's token.
std::string_view role_as_str(Role role);
// True for "unknown" and for any text role_from_token maps to another member (after the same
// trimming and folding); false for the empty text and unmatched words.
bool role_is_canonical(std::string_view text);

}  // namespace drovik_core
