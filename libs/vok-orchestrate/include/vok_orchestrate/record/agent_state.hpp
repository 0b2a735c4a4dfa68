// AgentState: the life state of one orchestrated agent, in this order:
//
//   idle        live, none of its running tasks is active (every new agent)
//   running     at least one active task is not waiting
//   waiting     every active task waits (on its children or an approval)
//   suspended   paused by the person
//   terminated  ended for good; only re-creating the agent leaves it
//
// The first three are live states, the last two stopped ones. Apart from the two control
// states the state is derived from the agent's tasks (`derive_agent_state`).
//
// JSON: the word as a string; reading also takes {"idle":null}; any other word fails listing
// the five. Inside an event the state is read more widely (event/orch_event.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/record/task_state.hpp"

namespace vok_orchestrate::record {

enum class AgentState : std::uint8_t { Idle, Running, Waiting, Suspended, Terminated };

std::string_view as_str(AgentState state);

constexpr bool is_live(AgentState s) {
  return s < AgentState::Suspended;
}

// The state an agent in `current` takes from the states of its running tasks (those still in
// the live task table): a terminated agent, and a suspended one unless `may_leave_suspended`,
// keeps its state; otherwise no active task gives idle, active tasks that all wait give
// waiting, any other mix running.
AgentState derive_agent_state(AgentState current, std::span<const TaskState> running,
                              bool may_leave_suspended);

VOK_JSON_CODEC(AgentState);

}  // namespace vok_orchestrate::record
