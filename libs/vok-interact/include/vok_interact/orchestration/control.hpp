// One orchestration request of the person (`Control`), what a request that succeeded did
// (`ControlOutcome`, with the report a command shows), and `control`, the one door through
// which the person's commands and the host's own requests change an orchestrator.
//
// `control` adds few rules of its own: a task needs an objective, a message needs text (a
// message with extra context is sent even without), an item given to an agent must exist, and
// a stopped schedule's agent is ended with it when the schedule made the agent, no other
// schedule names it and it is idle. Everything else is the orchestrator's, and its failures
// pass through with their own text. Nothing is changed before the own checks. A `Task` and a
// `GiveItem` are submitted to the orchestrator as they are (`TeamRole::submit`). `control`
// keeps no record of earlier requests and gives them no key: the same `Task` or `GiveItem`
// twice submits two tasks.
//
// The acting party of every change is "user": the sender of messages and the author of board
// changes.
//
// Waiting: `NewAgent` waits for the orchestrator's agent-creation lock, `End` (and a
// `StopSchedule` that ends its agent) for the termination, `RunSchedule` for the start of the
// run. `Cancel` waits until the task and every task below it have ended, but for at most
// `ControlLimits::cancel_wait`: the caller holds the conversation while it waits, so past the
// limit the outcome is `Stopping` and the cancellation goes on in the orchestrator.
//
// Thread safety: pure values; `control` may run on several threads at once against one
// orchestrator (all exclusion is the orchestrator's).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "vok_interact/error.hpp"
#include "vok_orchestrate/board/board.hpp"
#include "vok_orchestrate/board/work_change.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_runtime/approval/decision.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_interact::orchestration {

using vok_runtime::approval::ApprovalDecision;

// The request kinds, in their order. The grammar makes all but `ContextMessage`,
// `ChangeBoard` and `RemoveBoard`, which only the host builds.
namespace request {
struct NewAgent {
  vok_orchestrate::spec::AgentSpec spec;
  friend bool operator==(const NewAgent&, const NewAgent&) = default;
};
struct Task {
  vok_orchestrate::spec::TaskSpec spec;
  std::string agent;  // who is to run it
  friend bool operator==(const Task&, const Task&) = default;
};
struct Cancel {
  std::string task;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Retry {
  std::string task;
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct Pause {
  std::string agent;
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
  std::string agent;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct End {
  std::string agent;
  friend bool operator==(const End&, const End&) = default;
};
struct Message {
  std::string agent;
  std::string text;
  std::optional<std::string> thread;  // the conversation thread it belongs to
  friend bool operator==(const Message&, const Message&) = default;
};
struct ContextMessage {
  std::string agent;
  std::string text;
  std::string context;  // delivered with the message
  std::optional<std::string> thread;
  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};
struct StopSchedule {
  std::string schedule;
  friend bool operator==(const StopSchedule&, const StopSchedule&) = default;
};
struct PauseSchedule {
  std::string schedule;
  friend bool operator==(const PauseSchedule&, const PauseSchedule&) = default;
};
struct ResumeSchedule {
  std::string schedule;
  friend bool operator==(const ResumeSchedule&, const ResumeSchedule&) = default;
};
struct RunSchedule {
  std::string schedule;
  friend bool operator==(const RunSchedule&, const RunSchedule&) = default;
};
struct AddItem {
  std::string title;
  vok_orchestrate::board::WorkChange change;  // applied to the new item
  friend bool operator==(const AddItem&, const AddItem&) = default;
};
struct ChangeItem {
  std::string item;
  vok_orchestrate::board::WorkChange change;
  friend bool operator==(const ChangeItem&, const ChangeItem&) = default;
};
struct RemoveItem {
  std::string item;
  friend bool operator==(const RemoveItem&, const RemoveItem&) = default;
};
struct GiveItem {
  std::string item;
  std::string agent;
  friend bool operator==(const GiveItem&, const GiveItem&) = default;
};
struct ChangeBoard {
  std::string board;
  std::string goal;  // the new goal
  friend bool operator==(const ChangeBoard&, const ChangeBoard&) = default;
};
struct RemoveBoard {
  std::string board;
  friend bool operator==(const RemoveBoard&, const RemoveBoard&) = default;
};
// The answer to one pending question of a task, named by its id: an answer to a question
// that is no longer pending is refused, never given to a newer one.
struct Answer {
  std::string task;
  std::string question;
  ApprovalDecision decision = ApprovalDecision::Deny;
  friend bool operator==(const Answer&, const Answer&) = default;
};
}  // namespace request

using Control =
    std::variant<request::NewAgent, request::Task, request::Cancel, request::Retry, request::Pause,
                 request::Resume, request::End, request::Message, request::ContextMessage,
                 request::StopSchedule, request::PauseSchedule, request::ResumeSchedule,
                 request::RunSchedule, request::AddItem, request::ChangeItem, request::RemoveItem,
                 request::GiveItem, request::ChangeBoard, request::RemoveBoard, request::Answer>;

// What a request did, in its kinds' order. The report has no title and no data:
//   Agent      "{name} is ready"                                  success
//   Task       "started task {task}" success, "Follow it with /agents {task}" muted
//   Execution  "started execution {id}"                           success
//   Message    "sent into {agent}'s running task" (live) or "kept for {agent}'s next task"
//   Item       the item's line (`board::line`)                    success
//   Board      "{goal} · {id}"                                    success
//   Text       the text                                           success
//   Stopping   "{task} is still stopping"                         warning
struct ControlOutcome {
  struct Agent {
    vok_orchestrate::record::AgentRecord agent;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Task {
    std::string task;
    friend bool operator==(const Task&, const Task&) = default;
  };
  struct Execution {
    std::string id;
    std::string work;
    std::string conversation;
    friend bool operator==(const Execution&, const Execution&) = default;
  };
  struct Message {
    std::string agent;
    bool live = false;  // went into the task the agent runs now
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Item {
    vok_orchestrate::board::WorkItem item;
    friend bool operator==(const Item&, const Item&) = default;
  };
  struct Board {
    vok_orchestrate::board::Board board;
    friend bool operator==(const Board&, const Board&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // A cancelled task that had not ended when the wait's limit passed.
  struct Stopping {
    std::string task;
    friend bool operator==(const Stopping&, const Stopping&) = default;
  };
  using Kind = std::variant<Agent, Task, Execution, Message, Item, Board, Text, Stopping>;
  Kind kind;

  vok_turn::report::Report report() const;

  friend bool operator==(const ControlOutcome&, const ControlOutcome&) = default;
};

// How long `control` waits where a wait could last.
struct ControlLimits {
  std::chrono::milliseconds cancel_wait{30'000};
};

// Carries out `request` against `orchestrator`; see the header comment.
Result<ControlOutcome> control(vok_orchestrate::Orchestrator& orchestrator, Control request,
                               ControlLimits limits = {});

}  // namespace vok_interact::orchestration
