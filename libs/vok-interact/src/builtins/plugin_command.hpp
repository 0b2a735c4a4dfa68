// The bodies of /plugin, /skills, /connect and /disconnect, each in a source file of its own
// (plugin_command.cpp, skills_command.cpp, connect_command.cpp), named by the built-in table.
#pragma once

#include <string>

#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"

namespace vok_interact::interaction {
class Interaction;
}  // namespace vok_interact::interaction

namespace vok_interact::builtins::views {

// /plugin [add <name> [KEY=VALUE…] <command> [args…] | remove <name> | restart <name>]
Result<command::Reply> plugin(interaction::Interaction& ix, std::string args);
// /skills [available | install <package> | remove <package>]
Result<command::Reply> skills(interaction::Interaction& ix, std::string args);
// /connect [capability]: the capability listing, or the sign-in that connects one.
Result<command::Reply> connect(interaction::Interaction& ix, std::string args);
// /disconnect <capability>
Result<command::Reply> disconnect(interaction::Interaction& ix, std::string args);

}  // namespace vok_interact::builtins::views
