// The /agents command (agents_command.cpp): the agents and tasks of the current project's
// orchestrator, or one task's report with its trace.
#pragma once

#include <string>

#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"

namespace vok_interact::interaction {
class Interaction;
}  // namespace vok_interact::interaction

namespace vok_interact::builtins::views {

// No argument (or only blanks): the graph report; a task id: that task's report, or the
// orchestrator's error when its events cannot be read.
Result<command::Reply> agents_command(interaction::Interaction& ix, std::string args);

}  // namespace vok_interact::builtins::views
