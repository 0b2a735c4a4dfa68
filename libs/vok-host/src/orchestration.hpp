// Orchestration forwarding: the events of the orchestrator the window follows (the current
// project's) as feed events, and the wording of one orchestrator event as the page shows it.
//
// Each event of the orchestrator becomes one feed event:
//   a lag of n events      {"kind": "orch_lagged", "missed": n}
//   "posted"               {"kind": "post", "session", "post"}
//   an agent's text piece  {"kind": "orch_text", "project", "task", "agent", "text"}, handed
//                          to the receivers open now (`Feed::pass`): no `seq`, in no backlog
//                          or turn log, so however much agents write it pushes no numbered
//                          event out of the backlog; a page that attaches later never sees it
//   anything else          {"kind": "orch", "event", "line", "tone", "activity"} (`orch_event`)
//
// The activity line of a finished call an agent made on a task carries the call's card when its
// action has one (`vok_turn::activity::with_card`), read from the task's stored invocation
// (`TaskCalls`), as the chat's own result lines do.
//
// The forwarder runs on a thread of its own ("vok-orch-feed") that `Following::follow`
// (following.hpp) starts and stops; it holds the feed and the labelers, never the
// registry, and ends when the orchestrator's broadcast closes or its stop token fires.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vok_core/invocation.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host::orchestration {

// The project whose store holds the invocations of `task`'s calls: its execution scope, else its
// agent's scope, else the orchestrator's project.
std::string task_calls_project(vok_interact::interaction::Orchestrator& orchestrator,
                               const vok_orchestrate::record::TaskRecord& task);

// Reads the calls the agents of one orchestrator made on its tasks, for their cards. It holds the
// orchestrator weakly; a default one reads nothing, so no line gets a card.
class TaskCalls {
 public:
  TaskCalls() = default;
  TaskCalls(std::shared_ptr<const vok_store::Store> store,
            std::weak_ptr<vok_interact::interaction::Orchestrator> orchestrator);
  // The stored invocation `invocation` of task `task`, its work the task's ("task:{id}") when
  // it names none; none when the orchestrator is gone or the task or the invocation cannot be
  // read.
  std::optional<vok_core::Invocation> invocation(std::string_view task,
                                                 std::string_view invocation) const;

 private:
  std::shared_ptr<const vok_store::Store> store_;
  std::weak_ptr<vok_interact::interaction::Orchestrator> orchestrator_;
};

// The "orch" feed event of one orchestrator event (its JSON form): its line and tone from
// the orchestration's wording (null without one) and, for an agent's turn event, the
// activity line `labels` and `names` make of it (null otherwise), with its card read through
// `calls`. An event this program cannot read is sent as it came, its line, tone and activity
// null.
Value orch_event(const vok_turn::labels::Labels& labels,
                 const vok_turn::activity::ArtifactNames& names, const TaskCalls& calls,
                 Value event);
// The same as its record, for a copy that adds members of its own.
events::Orch orch_record(const vok_turn::labels::Labels& labels,
                         const vok_turn::activity::ArtifactNames& names, const TaskCalls& calls,
                         Value event);

// The same of an event already read: `read` is `event` decoded and `said` its line, so a
// listing of many events words each once.
events::Orch orch_record_of(const vok_turn::labels::Labels& labels,
                            const vok_turn::activity::ArtifactNames& names, const TaskCalls& calls,
                            const vok_orchestrate::event::OrchEvent& read,
                            const std::optional<vok_interact::orchestration::EventLine>& said,
                            Value event);

// Whether an orchestrator event (its JSON form) is an agent's streamed text piece.
bool is_text_piece(const Value& event);

// Forwards the events of `events` into `feed` until the broadcast closes or `stop` fires; the
// cards of the tasks' calls are read through `calls`.
void forward(vok_turn::labels::Labels labels, TaskCalls calls, std::shared_ptr<Feed> feed,
             vok_interact::interaction::OrchEvents::Receiver events,
             const vok_os::sync::CancelToken& stop);

}  // namespace vok_host::orchestration
