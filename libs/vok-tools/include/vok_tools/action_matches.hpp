// The action-name rules shared by registries and agents' tool lists.
#pragma once

#include <string_view>

namespace vok_tools {

// The adapter name of an action name: the text before its first "." (the whole name when
// it holds none; empty for an empty name).
std::string_view adapter_name_of(std::string_view action);

// Whether a tool pattern of an agent admits an action. The pattern is trimmed of Unicode
// white space, the action name is not. "*" admits everything; a pattern equal to the
// name admits it; a pattern "<adapter>.*" admits every action whose adapter name is
// <adapter> (and the bare name <adapter>). Nothing else: a "*" elsewhere is a plain
// character.
bool action_matches(std::string_view pattern, std::string_view action);

}  // namespace vok_tools
