// The built-in slash commands: `all` (27, for every conversation window) and `agents` (6, for
// windows whose application runs orchestrators), in their fixed order, with their names,
// aliases, usage and summaries. Every built-in is in the group "Session".
#pragma once

#include <vector>

#include "vok_interact/command/command_fwd.hpp"

namespace vok_interact::builtins {

// A new list of the 27 commands of every window.
std::vector<command::SharedCommand> all();
// A new list of the 6 orchestration commands.
std::vector<command::SharedCommand> agents();

}  // namespace vok_interact::builtins
