// Rules built on the role vocabulary: which roles count as expandable, toggleable,
// interactive or value-carrying, and how a role given in a locator query is checked and
// normalised through a fixed table of aliases ("textbox" is "textfield").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drovik_core/tree/role.hpp"

namespace drovik_core::roles {

bool is_expandable_role(std::string_view token);
bool is_toggleable_role(std::string_view token);
bool is_interactive_role(std::string_view token);
// "checkbox", "combobox", "handle", "incrementor", "listbox", "radiobutton", "scrollbar",
// "slider", "switch", "textfield": roles whose value changes with use.
bool is_value_carrying_role(std::string_view token);
bool is_value_carrying(Role role);

// The alias's role; `query` must already be trimmed and lower-cased.
std::optional<Role> role_query_alias(std::string_view query);
// Valid: an alias, or a known role token other than "unknown".
bool is_valid_role_query(std::string_view query);
// The canonical token of a query ("unknown" when nothing matches).
std::string normalize_role_query(std::string_view query);

}  // namespace drovik_core::roles
