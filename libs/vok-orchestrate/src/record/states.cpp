// The vocabularies of the task and agent states and the derivation of an agent's state.
#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/task_state.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

// Maps task and agent states to their stored words, and derives an agent's state from the states
// of its tasks. The same tables serve as_str and the JSON codecs, so changing a word here changes
// the stored form as well.
constexpr auto kTaskState = json::vocabulary<TaskState>({
    {"pending", TaskState::Pending},
    {"queued", TaskState::Queued},
    {"running", TaskState::Running},
    {"waiting", TaskState::Waiting},
    {"suspended", TaskState::Suspended},
    {"done", TaskState::Done},
    {"failed", TaskState::Failed},
    {"cancelled", TaskState::Cancelled},
});

constexpr auto kAgentState = json::vocabulary<AgentState>({
    {"idle", AgentState::Idle},
    {"running", AgentState::Running},
    {"waiting", AgentState::Waiting},
    {"suspended", AgentState::Suspended},
    {"terminated", AgentState::Terminated},
});

// Indexed by the enumerator's numeric value in debug_name, so the order must follow the
// declaration of TaskState.
constexpr std::string_view kTaskNames[] = {"Pending",   "Queued", "Running", "Waiting",
                                           "Suspended", "Done",   "Failed",  "Cancelled"};

}  // namespace

VOK_JSON_CODEC_FROM(TaskState, kTaskState)
VOK_JSON_CODEC_FROM(AgentState, kAgentState)

std::string_view as_str(TaskState state) {
  return kTaskState.text(state);
}
std::string_view debug_name(TaskState state) {
  return kTaskNames[static_cast<std::size_t>(state)];
}
std::string_view as_str(AgentState state) {
  return kAgentState.text(state);
}

// Terminated is final, and Suspended holds unless the caller allows leaving it. Otherwise only
// active tasks count: none gives Idle, all of them waiting gives Waiting, and a single one in
// another active state gives Running.
AgentState derive_agent_state(AgentState current, std::span<const TaskState> running,
                              bool may_leave_suspended) {
  if (current == AgentState::Terminated) return current;
  if (current == AgentState::Suspended && !may_leave_suspended) return current;
  bool any = false;
  bool all_waiting = true;
  for (const TaskState s : running) {
    if (!is_active(s)) continue;
    any = true;
    all_waiting = all_waiting && s == TaskState::Waiting;
  }
  // all_waiting is still true when no active task was seen, so this check has to come first.
  if (!any) return AgentState::Idle;
  return all_waiting ? AgentState::Waiting : AgentState::Running;
}

}  // namespace vok_orchestrate::record
