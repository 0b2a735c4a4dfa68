// The operation kinds that look into a project's orchestrator: the graph with what each agent
// is doing, one task's raw trace, one task with its readable timeline and activity feed, one
// tool call of a task with its stored invocation, and a window of the orchestrator's event
// log. Each picks the orchestrator of the reference's chat first; its failure is the answer.
// None keeps anything of its own: the graph files the caller among the project's
// orchestration watchers (before it reads, so a failed read still leaves the watch).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "call_answer.hpp"
#include "context.hpp"
#include "orchestration.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/written.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/timeline.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_interact/orchestration/graph_report.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_host::resource {

namespace {

namespace json = vok_core::json;
using vok_orchestrate::event::OrchEvent;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;

// A task's feed keeps at most this many entries, the latest; a window of the event log at
// most kMostEvents, kEventsWindow when the caller names no limit.
constexpr std::size_t kFeedEntries = 2000;
constexpr std::uint64_t kMostEvents = 2000;
constexpr std::uint64_t kEventsWindow = 200;

Value orch_json_or_null(const auto& value) {
  auto written = json::to_value(value, json::InvalidUtf8::replace);
  return written ? std::move(*written) : Value();
}

Result<Value> fail_orch(const vok_orchestrate::OrchError& error) {
  return fail(error.message());
}

Result<TaskRecord> task_named(vok_orchestrate::Orchestrator& o, const std::string& id) {
  auto task = o.team().task(id);
  if (!task) return fail(fmt::format("no task `{}`", id));
  return std::move(*task);
}

// "task_trace", "task" and "task_call": the task, and the call in it; "orch_events": a window
// of at most "limit" events after the sequence "after".
struct TeamViewInput {
  std::string task;
  std::string call;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> after;
};
constexpr auto kTeamViewInput = params::record<TeamViewInput>(
    params::field("task", &TeamViewInput::task), params::field("call", &TeamViewInput::call),
    params::field("limit", &TeamViewInput::limit), params::field("after", &TeamViewInput::after));

Result<Value> graph_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  watch_orchestration(x, call);
  const vok_orchestrate::graph::Graph graph = o->reports().graph();
  Value out = VOK_TRY(answers::json_of(graph));
  // Each agent's node says what the agent is doing (the page record "AgentNode", agents.cpp).
  const vok_turn::labels::Labels labels(x.agents().labelers());
  Value& agents = out["agents"];
  const std::size_t n = std::min(agents.is_array() ? agents.size() : 0, graph.agents.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto doing = vok_interact::orchestration::doing(graph, graph.agents[i], labels);
    agents[i]["doing"] = doing ? Value(std::move(*doing)) : Value();
  }
  return out;
}

Result<Value> task_trace_kind(const Context& x, const Call& call, const TeamViewInput& input,
                              const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto trace = o->reports().task_trace(input.task);
  if (!trace) return fail_orch(trace.error());
  return answers::json_of(*trace);
}

// What "task" answers: the task's record, its timeline and its feed (each written as text, its
// events as logged), as the page reads them.
struct TaskView {
  Value task;
  Value timeline;
  Value feed;
};
constexpr auto kTaskView = answers::record<TaskView>(json::field("task", &TaskView::task),
                                                     json::field("timeline", &TaskView::timeline),
                                                     json::field("feed", &TaskView::feed));
constexpr auto kTaskViewTypes = std::to_array<answers::PageType>({
    {.member = "task", .type = "TaskRecord"},
    {.member = "timeline", .type = "TimelineEntry[]"},
    {.member = "feed", .type = "FeedRow[]"},
});

Result<Value> task_kind(const Context& x, const Call& call, const TeamViewInput& input,
                        const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string& id = input.task;
  const TaskRecord task = VOK_TRY(task_named(*o, id));
  auto trace = o->reports().logged_trace(id);
  if (!trace) return fail_orch(trace.error());
  const vok_turn::labels::Labels labels(x.agents().labelers());
  const vok_turn::activity::ArtifactNames names;
  const orchestration::TaskCalls calls(x.engine->store(), o);
  // Each event is worded once; the feed takes the latest events with a line or an activity.
  // Both show an event whole as the log holds it: its logged text, copied into the answer's
  // bytes, so no event is read into a value or written out again.
  std::vector<vok_orchestrate::event::LoggedEvent>& logged = *trace;
  std::vector<std::optional<vok_interact::orchestration::EventLine>> said(logged.size());
  std::vector<bool> in_feed(logged.size(), false);
  std::size_t feed_left = kFeedEntries;
  for (std::size_t i = logged.size(); i-- > 0;) {
    const OrchEvent& event = logged[i].event;
    said[i] = vok_interact::orchestration::event_line(event);
    if (feed_left == 0) continue;
    const auto* turn = std::get_if<vok_orchestrate::event::kind::Agent>(&event.kind);
    if (said[i] || (turn && vok_turn::activity::describe(labels, names, turn->event))) {
      in_feed[i] = true;
      --feed_left;
    }
  }
  // The timeline and the feed are written as text at once, each event's logged text copied
  // into them; the timeline straight into the bytes its written value takes as they are.
  // Each text is sized once for what goes in (an entry's own members are a few hundred bytes
  // beside its event), so neither is copied again as it grows.
  std::vector<std::uint8_t> timeline{'['};
  std::string feed = "[";
  std::size_t room = 2;
  std::size_t feed_room = 2;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    room += logged[i].text.size() + 160;
    if (in_feed[i]) feed_room += logged[i].text.size() + 400;
  }
  timeline.reserve(room);
  feed.reserve(feed_room);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    const OrchEvent& event = logged[i].event;
    // The event's logged text goes into the answer's bytes as it is.
    const std::string& shown = logged[i].text;
    if (said[i]) {
      if (timeline.size() > 1) timeline.push_back(',');
      append_timeline_entry(timeline, event, *said[i], shown);
    }
    if (!in_feed[i]) continue;
    // The feed entry is written by the feed's own emitter, with its event as logged.
    if (feed.size() > 1) feed.push_back(',');
    events::append_event_text(feed, orchestration::orch_record_of(labels, names, calls, event,
                                                                  said[i], json::written(shown)));
  }
  timeline.push_back(']');
  feed.push_back(']');
  return answers::of(kTaskView, TaskView{.task = VOK_TRY(answers::json_of(task)),
                                         .timeline = json::written(std::move(timeline)),
                                         .feed = json::written(feed)});
}

// Whether a task in `state` may still change.
bool still_live(TaskState state) {
  return state == TaskState::Pending || state == TaskState::Queued || state == TaskState::Running ||
         state == TaskState::Waiting || state == TaskState::Suspended;
}

Result<Value> task_call_kind(const Context& x, const Call& call, const TeamViewInput& input,
                             const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string& id = input.task;
  const TaskRecord task = VOK_TRY(task_named(*o, id));
  const std::string& call_id = input.call;
  vok_turn::trace::TurnRecord record;
  record.input = task.objective;
  record.live = still_live(task.state);
  auto logged = o->reports().task_trace(id);
  if (!logged) return fail_orch(logged.error());
  // Offsets count from the trace's first event of any kind.
  const std::uint64_t start = logged->empty() ? 0 : logged->front().at_ms;
  for (OrchEvent& event : *logged)
    if (auto* turn = std::get_if<vok_orchestrate::event::kind::Agent>(&event.kind))
      record.push(event.at_ms > start ? event.at_ms - start : 0, std::move(turn->event));
  const vok_turn::trace::Trace trace = vok_turn::trace::interpret(record);
  const auto found = std::ranges::find(trace.calls, call_id, &vok_turn::trace::CallView::id);
  if (found == trace.calls.end())
    return fail(fmt::format("no call `{}` in task `{}`", call_id, id));
  Value invocation;
  if (found->invocation) {
    // The invocation lives where the task ran.
    auto stored = x.engine->store()->invocations().get(orchestration::task_calls_project(*o, task),
                                                       *found->invocation);
    if (!stored) return fail(stored.error().message());
    if (*stored) invocation = VOK_TRY(answers::json_of(**stored));
  }
  Value entries = Value::array();
  for (const auto& entry : trace.entries)
    if (entry.call == found->n) entries.push_back(VOK_TRY(answers::json_of(entry)));
  return answers::of(kCallAnswer, CallAnswer{.call = VOK_TRY(answers::json_of(*found)),
                                             .invocation = std::move(invocation),
                                             .entries = std::move(entries)});
}

Result<Value> orch_events_kind(const Context& x, const Call& call, const TeamViewInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::uint64_t limit = std::min(input.limit.value_or(kEventsWindow), kMostEvents);
  const std::uint64_t after = input.after.value_or(0);
  Value out = Value::array();
  if (limit == 0) return out;
  auto window = o->reports().events(after, limit);
  if (!window) return fail_orch(window.error());
  const vok_turn::labels::Labels labels(x.agents().labelers());
  const vok_turn::activity::ArtifactNames names;
  const orchestration::TaskCalls calls(x.engine->store(), o);
  for (const OrchEvent& event : *window)
    out.push_back(events::event_of(orchestration::orch_record_of(
        labels, names, calls, event, vok_interact::orchestration::event_line(event),
        orch_json_or_null(event))));
  return out;
}

}  // namespace

std::span<const KindRow> team_view_rows() {
  // A paired device reads what the page shows of the team.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Graph).device().by(inputs::none<&graph_kind>).returns_page("Graph"),
      kind_row(OperationKind::TaskTrace)
          .device()
          .by(inputs::reads<kTeamViewInput, &task_trace_kind>)
          .returns_page("OrchEvent[]"),
      kind_row(OperationKind::Task)
          .device()
          .by(inputs::reads<kTeamViewInput, &task_kind>)
          .returns(answers::typed_shape<kTaskView, kTaskViewTypes>),
      kind_row(OperationKind::TaskCall)
          .device()
          .by(inputs::reads<kTeamViewInput, &task_call_kind>)
          .returns(answers::typed_shape<kCallAnswer, kCallAnswerTypes>),
      kind_row(OperationKind::OrchEvents)
          .device()
          .by(inputs::reads<kTeamViewInput, &orch_events_kind>)
          .returns_page("FeedRow[]"),
  });
  return kRows;
}

}  // namespace vok_host::resource
