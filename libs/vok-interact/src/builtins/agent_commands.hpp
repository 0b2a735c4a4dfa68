// The person's orchestration commands among the built-ins (agent_commands.cpp): /agent,
// /task, /board and /schedules, and the one step they share, `control_cmd`. Each run
// function has the table's signature (builtins.cpp). Without an orchestrator each answers
// only the muted "This app runs a single agent.", whatever its arguments.
#pragma once

#include <string>

#include "vok_interact/command/command.hpp"
#include "vok_interact/error.hpp"
#include "vok_interact/orchestration/control.hpp"
#include "vok_interact/orchestration/grammar.hpp"

namespace vok_interact::builtins::views {

inline constexpr std::string_view kSingleAgent = "This app runs a single agent.";

// Runs the parsed request with `control` on the conversation's orchestrator and words its
// outcome; a grammar message is the reply (tone warning), and a failure of `control` is the
// command's failure, unchanged.
Result<command::Reply> control_cmd(interaction::Interaction& ix, orchestration::Parsed parsed,
                                   orchestration::ControlLimits limits = {});

// /agent new|pause|resume|end|message …
Result<command::Reply> agent_cmd(interaction::Interaction& ix, std::string args);
// /task <agent> <objective> | cancel|retry <task> | answer <task> <question> <decision>
Result<command::Reply> task_cmd(interaction::Interaction& ix, std::string args);
// /board: the board report when blank, else one change.
Result<command::Reply> board(interaction::Interaction& ix, std::string args);
// /schedules: the schedules when blank, else run|pause|resume|stop <schedule>.
Result<command::Reply> schedules(interaction::Interaction& ix, std::string args);

}  // namespace vok_interact::builtins::views
