// The task report; see task_report.hpp.
#include "vok_interact/orchestration/task_report.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_interact/orchestration/graph_report.hpp"
#include "vok_interact/orchestration/wording.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {

namespace {

namespace event = vok_orchestrate::event;
namespace graph = vok_orchestrate::graph;
namespace json = vok_core::json;
using vok_turn::fmt::clip;
using vok_turn::fmt::tokens;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Table;
using vok_turn::report::Tone;

// Builds the report for one orchestration task: its fields, its error and result when there are
// any, a trace of its events, and the same content as JSON data. `task_report_with_workers` looks
// the task up in the graph, then hands the node to `add_fields` and the events to `trace_table`,
// which takes the words of each row from `event_line` and `actor`. The events are not filtered by
// task here, so the caller's choice and order of events decide what the trace shows.
std::string counted(std::uint64_t n, std::string_view one) {
  return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s");
}

std::string names(const std::vector<vok_orchestrate::record::ArtifactRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.name);
  return fmt::format("{}", fmt::join(out, ", "));
}

// Who acted in the event, as the trace shows it; empty for the kinds without one.
std::string actor(const event::OrchEvent& e) {
  // The member is picked at compile time, since the kinds name their actor differently: `agent`,
  // `owner`, `from_agent` or `from`. A kind not listed falls to the last branch and still
  // compiles, with an empty actor cell, so a new kind that has an actor must be added here by
  // hand.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        namespace kind = event::kind;
        if constexpr (std::is_same_v<K, kind::AgentSpawned> ||
                      std::is_same_v<K, kind::AgentState> || std::is_same_v<K, kind::Session> ||
                      std::is_same_v<K, kind::TaskStarted> || std::is_same_v<K, kind::Asked> ||
                      std::is_same_v<K, kind::Agent> || std::is_same_v<K, kind::ArtifactProduced> ||
                      std::is_same_v<K, kind::Scheduled> ||
                      std::is_same_v<K, kind::ScheduleChanged>)
          return k.agent;
        else if constexpr (std::is_same_v<K, kind::TaskCreated>)
          return k.owner;
        else if constexpr (std::is_same_v<K, kind::Delegated>)
          return k.from_agent;
        else if constexpr (std::is_same_v<K, kind::Message>)
          return k.from;
        else
          return {};
      },
      e.kind);
}

void add_fields(vok_turn::report::Report& r, const graph::TaskNode& t,
                const vok_orchestrate::core::worker::Workers* workers) {
  r.field_toned("state", std::string(vok_orchestrate::record::as_str(t.state)),
                state_tone(t.state));
  // The default stands when the origin has no agent; else the text reads like `planner (task t3)`.
  std::string asked = "the application";
  if (const auto* by = t.origin.agent()) asked = fmt::format("{} (task {})", by->agent, by->task);
  r.field("asked by", std::move(asked));
  r.field("objective", clip(t.objective, 300));
  r.field("model", worker_name(t.model, workers));
  r.field("brief", fmt::format("{} tokens (all the agent was given)", t.brief_tokens));
  // Prompt and completion tokens are summed into one figure. `counted` adds the plural: 1 gives "1
  // model call", 0 gives "0 model calls".
  r.field("usage", fmt::format("{} tokens · {} · {} · {} steps",
                               tokens(t.usage.prompt_tokens + t.usage.completion_tokens),
                               counted(t.usage.model_calls, "model call"),
                               counted(t.usage.tool_calls, "tool call"), t.usage.steps));
  r.field("time", duration(t.run_ms) + " running · " + duration(t.elapsed_ms) + " total");
  // A first attempt gets no row; the second of three reads "2 of 3".
  if (t.attempts >= 2) r.field("attempts", fmt::format("{} of {}", t.attempts, t.max_attempts));
  // Held-back rules are reason enough for the row, so it can appear with no references before the
  // count.
  if (!t.rules.empty() || t.rules_held_back > 0) {
    std::vector<std::string> refs;
    for (const auto& ref : t.rules) refs.push_back(ref.text());
    r.field("rules", fmt::format("{} ({} held back)", fmt::join(refs, ", "), t.rules_held_back));
  }
  if (!t.inputs.empty()) r.field("inputs", names(t.inputs));
  if (!t.outputs.empty()) r.field("produced", names(t.outputs));
}

Table trace_table(const std::vector<event::OrchEvent>& events) {
  Table table = Table::plain(3);
  // Times count from the first event passed in, even if that event gets no row. With a first
  // `at_ms` of 5000, an event at 6200 shows "+" and the duration of 1200 ms.
  const std::uint64_t origin = events.empty() ? 0 : events.front().at_ms;
  for (const event::OrchEvent& e : events) {
    auto line = event_line(e);
    // Left out of the table only: the `events` array of the report's data still holds this event.
    if (!line) continue;
    std::optional<std::string> command;
    if (const auto* d = std::get_if<event::kind::Delegated>(&e.kind))
      command = "/agents " + d->task;
    // The times are unsigned, so an event earlier than the first would wrap to a huge number if
    // subtracted; it shows a duration of 0 instead.
    table.push(
        Row{.cells = {Cell("+" + duration(e.at_ms > origin ? e.at_ms - origin : 0), Tone::Muted),
                      Cell(actor(e), Tone::Accent), Cell(line->text, line->tone)},
            .tone = Tone::Normal,
            .command = std::move(command)});
  }
  return table;
}

}  // namespace

vok_turn::report::Report task_report_with_workers(
    const graph::Graph& g, std::string_view task, const std::vector<event::OrchEvent>& events,
    const vok_orchestrate::core::worker::Workers* workers) {
  // An unknown task ends here with a report that holds one error line and no data value.
  const graph::TaskNode* t = g.task(task);
  if (!t) {
    vok_turn::report::Report none;
    none.say(Tone::Error, fmt::format("no task `{}`", task));
    return none;
  }
  vok_turn::report::Report r(fmt::format("Task {} · {}", t->task, t->owner));
  add_fields(r, *t, workers);
  if (t->error) r.say(Tone::Error, *t->error);
  if (t->result) {
    r.heading("Result");
    r.text(*t->result);
  }
  Table trace = trace_table(events);
  // Tests the rows, not the events: when no event has a line of its own, no heading is left above
  // an empty table.
  if (!trace.rows.empty()) {
    r.heading("Trace");
    r.table(std::move(trace));
  }
  json::Value evs = json::Value::array();
  for (const event::OrchEvent& e : events) {
    // An event that cannot be encoded leaves an empty value in its place, so the array keeps one
    // entry per event and the report is still made.
    auto v = json::to_value(e);
    evs.push_back(v ? std::move(*v) : json::Value());
  }
  auto node = json::to_value(*t);
  r.with_data_value(
      "orchestration_task",
      json::Value{{"task", node ? std::move(*node) : json::Value()}, {"events", std::move(evs)}});
  return r;
}

}  // namespace vok_interact::orchestration
