// Role classes as bit masks over the member positions, and the query aliases.
#include "drovik_core/tree/roles.hpp"

#include <array>
#include <bitset>
#include <initializer_list>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"

namespace drovik_core::roles {

namespace {

using Mask = std::bitset<kRoleCount>;

Mask mask_of(std::initializer_list<Role> roles) {
  Mask m;
  for (const Role r : roles) m.set(static_cast<std::size_t>(r));
  return m;
}

const Mask& expandable() {
  static const Mask m =
      mask_of({Role::combobox, Role::disclosure, Role::menubutton, Role::treeitem});
  return m;
}

const Mask& toggleable() {
  static const Mask m = mask_of({Role::checkbox, Role::radiobutton, Role::switch_});
  return m;
}

const Mask& interactive() {
  static const Mask m = mask_of(
      {Role::button, Role::cell, Role::checkbox, Role::colorwell, Role::combobox, Role::dockitem,
       Role::incrementor, Role::link, Role::listbox, Role::menubutton, Role::menuitem, Role::option,
       Role::radiobutton, Role::slider, Role::switch_, Role::tab, Role::textfield, Role::treeitem});
  return m;
}

const Mask& value_carrying() {
  static const Mask m =
      mask_of({Role::checkbox, Role::combobox, Role::handle, Role::incrementor, Role::listbox,
               Role::radiobutton, Role::scrollbar, Role::slider, Role::switch_, Role::textfield});
  return m;
}

bool in(const Mask& m, std::string_view token) {
  return m.test(static_cast<std::size_t>(role_from_token(token)));
}

struct Alias {
  std::string_view text;
  Role role;
};

constexpr std::array<Alias, 10> kAliases = {{
    {"img", Role::image},
    {"tree", Role::outline},
    {"radio", Role::radiobutton},
    {"textbox", Role::textfield},
    {"textarea", Role::textfield},
    {"searchbox", Role::textfield},
    {"searchfield", Role::textfield},
    {"gridcell", Role::cell},
    {"spinbutton", Role::incrementor},
    {"togglebutton", Role::button},
}};

std::string trimmed_lower(std::string_view query) {
  return vok_core::text::ascii_lower(vok_core::text::trim_white_space(query));
}

}  // namespace

bool is_expandable_role(std::string_view token) {
  return in(expandable(), token);
}
bool is_toggleable_role(std::string_view token) {
  return in(toggleable(), token);
}
bool is_interactive_role(std::string_view token) {
  return in(interactive(), token);
}
bool is_value_carrying_role(std::string_view token) {
  return in(value_carrying(), token);
}
bool is_value_carrying(Role role) {
  return value_carrying().test(static_cast<std::size_t>(role));
}

std::optional<Role> role_query_alias(std::string_view query) {
  for (const Alias& a : kAliases)
    if (a.text == query) return a.role;
  return std::nullopt;
}

bool is_valid_role_query(std::string_view query) {
  const std::string q = trimmed_lower(query);
  if (role_query_alias(q)) return true;
  if (q == "unknown") return false;
  return role_from_token(q) != Role::unknown;
}

std::string normalize_role_query(std::string_view query) {
  const std::string q = trimmed_lower(query);
  if (const auto alias = role_query_alias(q)) return std::string(role_as_str(*alias));
  return std::string(role_as_str(role_from_token(q)));
}

}  // namespace drovik_core::roles
