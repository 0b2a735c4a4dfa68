// The agents and tasks graph report; see graph_report.hpp.
#include "vok_interact/orchestration/graph_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vok_core/schedule/when.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_interact/orchestration/wording.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {

namespace {

namespace graph = vok_orchestrate::graph;
namespace record = vok_orchestrate::record;
using vok_turn::fmt::clip;
using vok_turn::fmt::tokens;
using vok_turn::report::Cell;
using vok_turn::report::Row;
using vok_turn::report::Table;
using vok_turn::report::Tone;

std::string_view agent_word(record::AgentState s) {
  return record::as_str(s);
}

// Lists the states without a default, so a compiler that warns about unhandled enumerators can
// point here when a state is added. The return after the switch serves values outside the list.
Tone agent_tone(record::AgentState s) {
  switch (s) {
    case record::AgentState::Idle:
      return Tone::Normal;
    case record::AgentState::Running:
      return Tone::Accent;
    case record::AgentState::Waiting:
    case record::AgentState::Suspended:
      return Tone::Warning;
    case record::AgentState::Terminated:
      return Tone::Muted;
  }
  return Tone::Normal;
}

// An idle session reads "open": it exists and is between turns. A value outside the listed states
// reads as closed.
std::string_view session_word(vok_model::session::SessionState s) {
  switch (s) {
    case vok_model::session::SessionState::Closed:
      return "closed";
    case vok_model::session::SessionState::Busy:
      return "busy";
    case vok_model::session::SessionState::Idle:
      return "open";
  }
  return "closed";
}

// Tells whether the reason in waiting_on still applies. push_subtree asks this before printing the
// reason, so a task in any other state shows its state word alone.
bool open_for_waiting(record::TaskState s) {
  using enum record::TaskState;
  return s == Pending || s == Queued || s == Running || s == Waiting || s == Suspended;
}

// The task must have a question, since it is dereferenced without a check here. The callers in
// doing test it first.
std::string asking(const graph::TaskNode& task, const vok_turn::labels::Labels& labels) {
  return "Waiting for your answer: " + labels.approval_line(task.question->request);
}

std::uint64_t sum_tokens(const record::Usage& u) {
  return u.prompt_tokens + u.completion_tokens;
}

// Builds the cells in the order of the agents table's header in graph_report_with_workers; a
// column added or moved there must be changed here too.
Row agent_row(const graph::Graph& g, const graph::AgentNode& a,
              const vok_turn::labels::Labels& labels,
              const vok_orchestrate::core::worker::Workers* workers) {
  // The worker's title stands in for its "agent:" spec, and the profile follows it when there is
  // one, as "title · profile".
  std::string model = worker_name(a.model, workers);
  if (a.profile) model += " · " + *a.profile;
  std::string session = "-";
  if (a.session) {
    // A busy session with 12 turns and 2 rotations reads "busy · 12 turns · 2 rotated"; the last
    // part is dropped when there were no rotations.
    session = fmt::format("{} · {} turns", session_word(a.session->state), a.session->turns);
    if (a.session->rotations > 0) session += fmt::format(" · {} rotated", a.session->rotations);
  }
  std::string context = "-";
  // The session's own count is preferred. When there is no session, or its count is still zero,
  // the size and budget of the agent's context are shown instead, and "-" when that is absent too.
  if (a.session && a.session->context_tokens > 0)
    context = tokens(a.session->context_tokens) + " / " + tokens(a.session->max_context_tokens);
  else if (a.context)
    context = tokens(a.context->tokens) + " / " + tokens(a.context->budget);
  const auto now = doing(g, a, labels);
  return Row{.cells = {Cell(a.name), Cell(std::string(agent_word(a.state)), agent_tone(a.state)),
                       Cell(now ? clip(*now, 60) : std::string()), Cell(model, Tone::Muted),
                       Cell(session, Tone::Muted), Cell(context, Tone::Muted),
                       Cell(tokens(sum_tokens(a.usage))), Cell(std::to_string(a.tasks_done))},
             .tone = Tone::Normal,
             .command = std::nullopt};
}

}  // namespace

// A model that doesn't start with "agent:" is returned as it is. For the others each offer is
// compared by its own spec first and then by its models' specs, and the first match gives the
// title. The result is "Unavailable" when nothing matches or when workers is null.
std::string worker_name(std::string_view model,
                        const vok_orchestrate::core::worker::Workers* workers) {
  if (!model.starts_with("agent:")) return std::string(model);
  if (workers)
    for (const vok_orchestrate::core::worker::WorkerOffer& offer : workers->offers()) {
      if (offer.spec == model) return offer.title;
      for (const vok_orchestrate::core::worker::WorkerModel& m : offer.models)
        if (m.spec == model) return m.title;
    }
  return "Unavailable";
}

// The line is meant to be typed back: parse_task expects these words in this order, and decision
// accepts the four choices. Task t3 and question q1 give "/task answer t3 q1
// once|session|always|deny".
std::string answer_line(std::string_view task, std::string_view question) {
  return fmt::format("/task answer {} {} once|session|always|deny", task, question);
}

// Says in a few words what an agent is busy with, most pressing first: a question on a task it
// runs, a pause, a wait, its current step, and then the task's objective. Returns nullopt when
// there is nothing to say, which agent_row shows as an empty cell.
std::optional<std::string> doing(const graph::Graph& g, const graph::AgentNode& agent,
                                 const vok_turn::labels::Labels& labels) {
  const auto runs = [&](const graph::TaskNode& t) {
    return std::ranges::find(agent.running, t.task) != agent.running.end();
  };
  // Looks through all the tasks the agent runs, not just the first, so a question on its second
  // task is still put ahead of ordinary work on the first.
  for (const graph::TaskNode& t : g.tasks)
    if (t.question && runs(t)) return asking(t, labels);
  if (g.tasks.empty()) return std::nullopt;
  if (!agent.running.empty()) {
    // The first running task may have no node in the graph. In that case the code goes on to the
    // last loop instead of failing.
    if (const graph::TaskNode* t = g.task(agent.running.front())) {
      if (t->question) return asking(*t, labels);
      // Comes before the waiting reason and the step, so a suspended agent reads "Paused" whatever
      // its task was doing.
      if (agent.state == record::AgentState::Suspended) return "Paused";
      using enum record::TaskState;
      // The reason counts only while the task is in one of these three states. For a task that is
      // running it is passed over in favour of the step or the objective.
      if (t->waiting_on && (t->state == Pending || t->state == Queued || t->state == Waiting))
        return "Waiting for " + *t->waiting_on;
      // The step is used only when it belongs to this task. A step of another running task would
      // describe the wrong work, so the objective is shown then.
      if (agent.step && agent.step->task == t->task)
        return labels.call_label(agent.step->action, agent.step->input);
      return clip(t->objective, 80);
    }
  }
  // A task the agent owns but isn't running can still have an open question, and it is found here
  // by the owner's name.
  for (const graph::TaskNode& t : g.tasks)
    if (t.question && t.owner == agent.name) return asking(t, labels);
  return std::nullopt;
}

namespace {

// Each task's subtasks in the graph's order, gathered in one pass over its tasks: asking the
// graph for each task's children would read every task once for each task.
using TaskChildren = std::unordered_map<std::string_view, std::vector<const graph::TaskNode*>>;

// The map holds pointers to the graph's tasks and views of text, not copies, so the graph must
// stay alive and unchanged while the map is in use. Tasks without a parent are not entered.
TaskChildren children_by_parent(const graph::Graph& g) {
  TaskChildren out;
  for (const graph::TaskNode& t : g.tasks)
    if (t.parent) out[*t.parent].push_back(&t);
  return out;
}

// Adds a row for the task and then one for each descendant, parents before children, indenting by
// two spaces a level: a grandchild of a root has depth 2 and four spaces. The row's command opens
// that task by its id.
void push_subtree(const TaskChildren& children, const graph::TaskNode& task, std::size_t depth,
                  Table& table) {
  std::string indent;
  for (std::size_t i = 0; i < depth; ++i) indent += "  ";
  std::string state(record::as_str(task.state));
  // The reason follows the state in brackets and is clipped to 40 to keep the column narrow.
  if (task.waiting_on && open_for_waiting(task.state))
    state += " (" + clip(*task.waiting_on, 40) + ")";
  table.push(
      Row{.cells = {Cell(indent + task.task), Cell(task.owner, Tone::Accent),
                    Cell(state, state_tone(task.state)), Cell(tokens(sum_tokens(task.usage))),
                    Cell(duration(task.run_ms), Tone::Muted),
                    Cell(clip(task.objective, 60), Tone::Muted)},
          .tone = Tone::Normal,
          .command = "/agents " + task.task});
  const auto found = children.find(task.task);
  // A task that is nobody's parent has no entry in the map; this ends the recursion.
  if (found == children.end()) return;
  for (const graph::TaskNode* child : found->second)
    push_subtree(children, *child, depth + 1, table);
}

}  // namespace

// Builds the report from top to bottom: tasks, agents, schedules, capacity, open questions and the
// totals. Sections without content are left out, heading included. The workers pointer may be
// null; it serves only to find titles for models.
vok_turn::report::Report graph_report_with_workers(
    const graph::Graph& g, const vok_turn::labels::Labels& labels,
    const vok_orchestrate::core::worker::Workers* workers) {
  vok_turn::report::Report r("Agents and tasks");
  if (g.tasks.empty() && g.agents.empty()) {
    r.say(Tone::Muted, "No agents yet.");
    return r;
  }
  if (!g.tasks.empty()) {
    // Columns are counted from zero, so 3 is tokens and 4 is time. Inserting a column before them
    // means changing these numbers.
    Table tasks = Table::with_header({"task", "agent", "state", "tokens", "time", "objective"})
                      .align_right(3)
                      .align_right(4);
    const TaskChildren children = children_by_parent(g);
    // Starts at the roots with depth 0, so each tree is printed whole before the next one begins.
    for (const graph::TaskNode& root : g.roots()) push_subtree(children, root, 0, tasks);
    r.heading("Tasks");
    r.table(std::move(tasks));
  }
  Table agents = Table::with_header(
                     {"agent", "state", "doing", "model", "session", "context", "tokens", "done"})
                     .align_right(6)
                     .align_right(7);
  for (const graph::AgentNode& a : g.agents) agents.push(agent_row(g, a, labels, workers));
  r.heading("Agents");
  r.table(std::move(agents));
  if (!g.schedules.empty()) {
    // Next runs are labelled as seen at the snapshot's moment, in the computer's zone.
    const vok_core::schedule::Calendar at{.now_ms = static_cast<std::int64_t>(g.at_ms),
                                          .local = vok_core::time::Zone::current()};
    r.heading("Scheduled");
    r.table(schedules_table(g, at));
  }
  if (!g.accounts.empty()) {
    Table capacity = Table::with_header({"account", "in use", "waiting", "started"})
                         .align_right(1)
                         .align_right(2)
                         .align_right(3);
    // The row call is made on the moved table and its result assigned back, so the same table is
    // carried through the loop. An account with 3 calls in flight out of 8 shows "3 / 8".
    for (const auto& c : g.accounts)
      capacity =
          std::move(capacity).row(c.account, fmt::format("{} / {}", c.in_flight, c.max_concurrent),
                                  std::to_string(c.waiting), std::to_string(c.started));
    r.heading("Capacity");
    r.table(std::move(capacity));
  }
  // Repeats open questions below the tables, because the answer command needs the question's id
  // and the tables don't show it.
  for (const graph::TaskNode& t : g.tasks)
    if (t.question)
      r.say(Tone::Muted, fmt::format("{} waits for your answer ({}). `{}`", t.task, t.question->id,
                                     answer_line(t.task, t.question->id)));
  // The snapshot may hold only part of the finished tasks. This line says how many are absent, so
  // the table isn't taken for the full list.
  if (g.tasks_left_out > 0)
    r.say(Tone::Muted, fmt::format("{} older finished {} not shown.", g.tasks_left_out,
                                   g.tasks_left_out == 1 ? "task is" : "tasks are"));
  // The project's tasks, those left out of the snapshot included, as the tokens count them.
  const std::uint64_t count = g.tasks.size() + g.tasks_left_out;
  // With 12 tasks in the snapshot and 30 left out the count is 42. The tokens come from the
  // graph's own usage total and are not summed from the rows.
  r.say(Tone::Muted,
        fmt::format("{} {} · {} tokens. `/agents <task>` shows one task's trace.", count,
                    count == 1 ? "task" : "tasks", tokens(sum_tokens(g.usage))));
  r.with_data("orchestration", g);
  return r;
}

}  // namespace vok_interact::orchestration
