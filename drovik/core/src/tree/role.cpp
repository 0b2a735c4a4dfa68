// The role table and its lookup. Tokens are ASCII letters only and at most 18 bytes, so a
// folded copy fits a small stack buffer and the lookup is a binary search over the tokens in
// byte order (the member order is nearly, not exactly, alphabetical: "tabpanel" comes before
// "table"): no allocation, no hashing.
#include "drovik_core/tree/role.hpp"

#include <algorithm>

#include "vok_core/text/unicode.hpp"

namespace drovik_core {

namespace {

constexpr std::array<std::string_view, kRoleCount> kTokens = {"alert",
                                                              "alertdialog",
                                                              "application",
                                                              "article",
                                                              "banner",
                                                              "browser",
                                                              "button",
                                                              "cell",
                                                              "checkbox",
                                                              "colorwell",
                                                              "column",
                                                              "combobox",
                                                              "complementary",
                                                              "contentinfo",
                                                              "datefield",
                                                              "definition",
                                                              "dialog",
                                                              "disclosure",
                                                              "dockitem",
                                                              "document",
                                                              "drawer",
                                                              "form",
                                                              "grid",
                                                              "group",
                                                              "handle",
                                                              "heading",
                                                              "helptag",
                                                              "image",
                                                              "incrementor",
                                                              "layoutitem",
                                                              "levelindicator",
                                                              "link",
                                                              "list",
                                                              "listbox",
                                                              "log",
                                                              "main",
                                                              "marquee",
                                                              "matte",
                                                              "math",
                                                              "menu",
                                                              "menubutton",
                                                              "menuitem",
                                                              "navigation",
                                                              "note",
                                                              "option",
                                                              "outline",
                                                              "page",
                                                              "paragraph",
                                                              "popover",
                                                              "progressbar",
                                                              "radiobutton",
                                                              "radiogroup",
                                                              "region",
                                                              "relevanceindicator",
                                                              "row",
                                                              "ruler",
                                                              "rulermarker",
                                                              "scrollarea",
                                                              "scrollbar",
                                                              "search",
                                                              "separator",
                                                              "sheet",
                                                              "slider",
                                                              "splitter",
                                                              "statictext",
                                                              "status",
                                                              "switch",
                                                              "tab",
                                                              "tablist",
                                                              "tabpanel",
                                                              "table",
                                                              "textfield",
                                                              "term",
                                                              "timefield",
                                                              "timer",
                                                              "toolbar",
                                                              "tooltip",
                                                              "treeitem",
                                                              "webarea",
                                                              "window",
                                                              "unknown"};

// The folded form of `text` into `buf`, or an empty view when it cannot be a token (longer
// than the longest, or empty after trimming).
std::string_view fold(std::string_view text, std::array<char, 24>& buf) {
  const std::string_view t = vok_core::text::trim_white_space(text);
  if (t.empty() || t.size() > buf.size()) return {};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {buf.data(), t.size()};
}

struct Entry {
  std::string_view token;
  Role role;
};

// Members 0 to 79 sorted by token.
const std::array<Entry, kRoleCount - 1>& sorted_tokens() {
  static const auto table = [] {
    std::array<Entry, kRoleCount - 1> t{};
    for (std::size_t i = 0; i + 1 < kRoleCount; ++i) t[i] = {kTokens[i], static_cast<Role>(i)};
    std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.token < b.token; });
    return t;
  }();
  return table;
}

Role lookup(std::string_view folded) {
  if (folded.empty()) return Role::unknown;
  const auto& table = sorted_tokens();
  const auto it = std::lower_bound(table.begin(), table.end(), folded,
                                   [](const Entry& e, std::string_view t) { return e.token < t; });
  if (it != table.end() && it->token == folded) return it->role;
  return Role::unknown;
}

}  // namespace

Role role_from_token(std::string_view text) {
  std::array<char, 24> buf;
  return lookup(fold(text, buf));
}

std::string_view role_as_str(Role role) {
  return kTokens[static_cast<std::size_t>(role)];
}

bool role_is_canonical(std::string_view text) {
  std::array<char, 24> buf;
  const std::string_view folded = fold(text, buf);
  if (folded == "unknown") return true;
  return lookup(folded) != Role::unknown;
}

}  // namespace drovik_core
