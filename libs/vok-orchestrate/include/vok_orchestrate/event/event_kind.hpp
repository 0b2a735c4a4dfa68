// EventKind: what one orchestrator event reports, with its payload: 28 kinds in a fixed order
// (the order is the variant index a reader also accepts in place of the tag). Each kind is a
// plain record; its keys follow the envelope's "type" in declaration order, every key always
// written (absent optionals as null) except `thread` of "message", left out when absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/rules/rule_set.hpp"
#include "vok_model/session/session_event.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/question.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/record/usage.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/session/post.hpp"

namespace vok_orchestrate::event {

namespace kind {

struct Automation {  // 0 "automation": a definition or one of its runs changed
  std::string automation;
  std::optional<std::string> run;
};
struct AgentSpawned {  // 1 "agent_spawned"
  std::string agent;
  std::optional<std::string> parent;
  std::string model;
};
struct AgentState {  // 2 "agent_state"
  std::string agent;
  record::AgentState state = record::AgentState::Idle;
};
struct TaskCreated {  // 3 "task_created"
  std::string task;
  std::string owner;
  record::Origin origin;
  std::optional<std::string> parent;
  std::string objective;
  std::vector<std::string> after;
};
struct TaskQueued {  // 4 "task_queued": the task waits, and why
  std::string task;
  std::string reason;
};
struct TaskStarted {  // 5 "task_started"
  std::string task;
  std::string agent;
  std::uint32_t attempt = 0;
  std::string model;
  std::uint32_t brief_tokens = 0;
};
struct Delegated {  // 6 "delegated"
  std::string from_agent;
  std::string from_task;
  std::string to_agent;
  std::string task;
};
struct TaskWaiting {  // 7 "task_waiting": child task ids, "@answer" for a person's answer
  std::string task;
  std::vector<std::string> on;
};
struct TaskResumed {  // 8 "task_resumed"
  std::string task;
};
struct Asked {  // 9 "asked"
  std::string task;
  std::string agent;
  std::string question;
  std::string preview;
};
struct Answered {  // 10 "answered"
  std::string task;
  std::string question;
  record::ApprovalDecision decision = record::ApprovalDecision::Deny;
};
struct Message {  // 11 "message"
  std::string from;
  std::string to;
  std::optional<std::string> task;
  std::string text;
  bool delivered = false;
  std::optional<std::string> thread;  // left out when absent

  // The event of a handed-over message: its text with credentials replaced by "[redacted]"
  // and clipped to 1000 characters, so no secret of a message reaches the log or a view.
  static Message of(std::string from, std::string to, std::optional<std::string> task,
                    std::string_view text, bool delivered, std::optional<std::string> thread);
};
struct RulesApplied {  // 12 "rules_applied"
  std::string task;
  std::vector<vok_core::rules::RuleRef> applied;
  std::uint64_t held_back = 0;
};
struct Agent {  // 13 "agent": one turn event of the agent working on a task
  std::string task;
  std::string agent;
  vok_runtime::events::HarnessEvent event;
};
struct Session {  // 14 "session": one event of the agent's managed model session
  std::string agent;
  vok_model::session::SessionEvent event;
};
struct ArtifactProduced {  // 15 "artifact_produced"
  std::string task;
  std::string agent;
  record::ArtifactRef artifact;
};
struct TaskRetry {  // 16 "task_retry"
  std::string task;
  std::uint32_t attempt = 0;
  std::string error;
  std::uint64_t delay_ms = 0;
};
struct BudgetExceeded {  // 17 "budget_exceeded"
  std::string task;
  std::string limit;
};
// The most characters of a task's result its "task_finished" event carries (`clip`).
inline constexpr std::size_t kFinishedResult = 2000;
struct TaskFinished {  // 18 "task_finished": the result clipped to kFinishedResult
  std::string task;
  record::TaskState state = record::TaskState::Done;
  std::optional<std::string> result;
  std::optional<std::string> error;
  record::Usage usage;
  std::uint64_t run_ms = 0;
};
struct Scheduled {  // 19 "scheduled"
  std::string schedule;
  std::string agent;
  std::string objective;
  std::string says;
};
struct Work {  // 20 "work": an item created or changed, whole
  board::WorkItem item;
  std::string by;
};
struct WorkRemoved {  // 21 "work_removed"
  std::string item;
  std::string title;
};
struct Board {  // 22 "board"
  board::Board board;
  std::string by;
};
struct BoardRemoved {  // 23 "board_removed"
  std::string board;
  std::string goal;
};
struct Posted {  // 24 "posted"
  std::string session;
  std::string task;
  vok_runtime::session::Post post;
};
struct ScheduleChanged {  // 25 "schedule_changed"
  std::string schedule;
  std::string agent;
  std::string says;
  bool paused = false;
};
struct Group {  // 26 "group": live only, never stored
  std::string group;
};
struct Unscheduled {  // 27 "unscheduled"
  std::string schedule;
  std::string agent;   // "" when absent
  std::string says{};  // "" when absent
};

}  // namespace kind

using EventKind =
    std::variant<kind::Automation, kind::AgentSpawned, kind::AgentState, kind::TaskCreated,
                 kind::TaskQueued, kind::TaskStarted, kind::Delegated, kind::TaskWaiting,
                 kind::TaskResumed, kind::Asked, kind::Answered, kind::Message, kind::RulesApplied,
                 kind::Agent, kind::Session, kind::ArtifactProduced, kind::TaskRetry,
                 kind::BudgetExceeded, kind::TaskFinished, kind::Scheduled, kind::Work,
                 kind::WorkRemoved, kind::Board, kind::BoardRemoved, kind::Posted,
                 kind::ScheduleChanged, kind::Group, kind::Unscheduled>;

}  // namespace vok_orchestrate::event
