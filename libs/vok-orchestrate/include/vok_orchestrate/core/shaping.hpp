// What models read of the orchestration tools' results: the JSON of a task that
// `agents.delegate` and `agents.wait` answer with, the result distiller of the agents tools
// (the summary text and the identifiers of each of their outputs), and the one-line roster of
// a project's agents.
//
// `result_json` of a task, keys in this order: task, agent, state (the state's word), result
// and error (null when none), artifacts (each {"id", "name", "kind"}), tokens (prompt and
// completion tokens together).
//
// The distiller answers only the agents tools' own actions (agents.wait, agents.delegate,
// agents.start, agents.create, agents.message, agents.schedule, agents.unschedule) and none
// for every other action. It reads its input leniently: a member that is not a string reads
// as the empty text, a flag is set only by the JSON value true. A task's result is put into
// the text clipped to 2400 characters, with a note that names the get-evidence path of the
// whole value when it is longer.
//
// Thread safety: pure functions; the distiller keeps no state and serves every turn at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_orchestrate::tools {

// The most characters of a task's result a summary shows, and of a schedule's objective.
inline constexpr std::size_t kResultChars = 2400;
inline constexpr std::size_t kObjectiveChars = 120;

vok_core::json::Value result_json(const record::TaskRecord& task);

// The summary and identifiers of an agents-tool action's output; none for other actions.
std::optional<vok_runtime::distill::Distilled> distill(std::string_view action,
                                                       const vok_core::json::Value& output);
// `distill` as the agent runtime's distiller.
vok_runtime::distill::Distiller distiller();

// "Agents: {name} ({role}); …." over the agents that are not terminated, in the order given
// (the name alone when the role is blank); "There are no agents yet; create one first." when
// none is left.
std::string roster(const std::vector<record::AgentLine>& agents);

}  // namespace vok_orchestrate::tools
