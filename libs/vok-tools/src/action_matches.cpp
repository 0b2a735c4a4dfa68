// The action-name rules: the adapter name of an action and the agents' tool patterns.
#include "vok_tools/action_matches.hpp"

#include "vok_core/text/unicode.hpp"

namespace vok_tools {

std::string_view adapter_name_of(std::string_view action) {
  return action.substr(0, action.find('.'));
}

bool action_matches(std::string_view pattern, std::string_view action) {
  std::string_view p =
      vok_core::text::trim_end_white_space(vok_core::text::trim_start_white_space(pattern));
  if (p == "*" || p == action) return true;
  if (p.size() < 2 || !p.ends_with(".*")) return false;
  return p.substr(0, p.size() - 2) == adapter_name_of(action);
}

}  // namespace vok_tools
