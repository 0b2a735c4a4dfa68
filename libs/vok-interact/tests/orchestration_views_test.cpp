// The orchestration views as pure functions: the wording of every kind of orchestrator event,
// the actor of a board change, the task-state tones and durations, what an agent is doing,
// the task tree, and the task report's fields and trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_interact/orchestration/event_line.hpp"
#include "vok_interact/orchestration/graph_report.hpp"
#include "vok_interact/orchestration/task_report.hpp"
#include "vok_interact/orchestration/wording.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/graph/graph.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::orchestration {
namespace {

namespace event = vok_orchestrate::event;
namespace kind = vok_orchestrate::event::kind;
namespace graph = vok_orchestrate::graph;
namespace record = vok_orchestrate::record;
using vok_runtime::events::HarnessEvent;
using vok_turn::report::Tone;

// Feeds hand-built events and graph snapshots to the view functions and compares the text, tones
// and commands they return; no orchestrator runs. Events are wrapped by one helper that fixes the
// sequence number and project, and tasks, agents and questions come from small builders whose
// fields a case then changes. The graph cases often edit the same snapshot step by step, so an
// expectation depends on the edits above it. Reports are checked by flattening their cells or
// fields into strings, which makes the order part of the comparison.
event::OrchEvent ev(event::EventKind k, std::uint64_t at_ms = 0) {
  return event::OrchEvent{.seq = 1, .at_ms = at_ms, .project = "p", .kind = std::move(k)};
}

// The steps become log entries in the order given. The event line takes its verb from the last
// one, so the order matters to the caller.
vok_orchestrate::board::WorkItem item(std::string title, std::vector<std::string> steps) {
  vok_orchestrate::board::WorkItem w;
  w.title = std::move(title);
  for (auto& s : steps) w.log.push_back({.at_ms = 1, .by = "user", .text = std::move(s)});
  return w;
}

vok_runtime::session::Post post(vok_runtime::session::PostKind k, bool ok) {
  vok_runtime::session::Post p;
  p.kind = k;
  p.ok = ok;
  return p;
}

// Keeps a missing error apart from an empty one, since the line differs: "failed" for none and
// "failed: " for an empty text.
kind::TaskFinished finished(record::TaskState state, std::optional<std::string> error) {
  return kind::TaskFinished{"t", state, std::nullopt, std::move(error), {}, 0};
}

TEST(EventLine, WordsEveryKindOfEvent) {
  // One character past the limit of 100: the line must show 99 characters and the ellipsis, 100 in
  // all. The text of exactly 100 below must come through uncut.
  const std::string long_error = std::string(101, 'e');
  const std::string error_100 = std::string(100, 'e');
  struct Case {
    event::EventKind kind;
    // No value means the event gets no line at all, which is different from a line with empty
    // text.
    std::optional<EventLine> line;
  };
  vok_orchestrate::board::Board board;
  board.goal = "Ship it";
  using PK = vok_runtime::session::PostKind;
  // Texts from outside are put on one line first: line breaks and runs of spaces become one space.
  // Work titles are cut at 60, so 61 letters give 59 and an ellipsis. A work line takes the latest
  // log entry as its verb, or "changed" when the log is empty. Empty lists still give a line, such
  // as "waiting for ".
  const std::vector<Case> cases = {
      {kind::Automation{}, std::nullopt},
      {kind::AgentSpawned{"a", std::nullopt, "m"}, std::nullopt},
      {kind::AgentState{"a", record::AgentState::Running}, std::nullopt},
      {kind::TaskCreated{
           "t", "a", record::Origin::external(), std::nullopt, "  find\n  the   keys ", {}},
       EventLine{"created: find the keys", Tone::Normal}},
      {kind::TaskQueued{"t", "capacity: the orchestrator runs 8 tasks"},
       EventLine{"waiting: capacity: the orchestrator runs 8 tasks", Tone::Warning}},
      {kind::TaskStarted{"t", "a", 2, "gpt-x", 1200},
       EventLine{"started (attempt 2) on gpt-x with a 1200-token brief", Tone::Normal}},
      {kind::Delegated{"a", "t", "b", "t-2"}, EventLine{"delegated t-2 to b", Tone::Accent}},
      {kind::TaskWaiting{"t", {"t-2", "t-3"}}, EventLine{"waiting for t-2, t-3", Tone::Warning}},
      {kind::TaskWaiting{"t", {}}, EventLine{"waiting for ", Tone::Warning}},
      {kind::TaskResumed{"t"}, EventLine{"continues", Tone::Normal}},
      {kind::Asked{"t", "a", "q-1", "write a.txt"},
       EventLine{"waiting for your answer: write a.txt", Tone::Warning}},
      {kind::Answered{"t", "q-1", record::ApprovalDecision::Deny},
       EventLine{"you declined it", Tone::Normal}},
      {kind::Answered{"t", "q-1", record::ApprovalDecision::AllowSession},
       EventLine{"you allowed it", Tone::Normal}},
      {kind::Answered{"t", "q-1", record::ApprovalDecision::AllowAlways},
       EventLine{"you allowed it", Tone::Normal}},
      {kind::Message{"a", "b", std::nullopt, "hello", true, std::nullopt},
       EventLine{"message a → b: hello", Tone::Normal}},
      {kind::RulesApplied{"t", {{"style", 3, "short"}, {"tone", 1, "calm"}}, 2},
       EventLine{"rules: style@3:short, tone@1:calm (2 held back)", Tone::Muted}},
      {kind::RulesApplied{"t", {}, 0}, EventLine{"rules:  (0 held back)", Tone::Muted}},
      {kind::Agent{"t", "a", HarnessEvent{HarnessEvent::Rules{}}}, std::nullopt},
      {kind::Agent{"t", "a", HarnessEvent{HarnessEvent::Stall{.idle_steps = 3, .stopped = true}}},
       EventLine{"stall: 3 idle steps, answer forced", Tone::Warning}},
      {kind::Agent{"t", "a",
                   HarnessEvent{HarnessEvent::Retry{
                       .role = "model", .attempt = 1, .delay_ms = 500, .error = long_error}}},
       EventLine{"retry model #1 after 500ms · " + std::string(99, 'e') + "…", Tone::Warning}},
      {kind::Session{}, std::nullopt},
      {kind::ArtifactProduced{"t", "a", {"art-1", "notes.md", "file"}},
       EventLine{"produced notes.md (file)", Tone::Success}},
      {kind::TaskRetry{"t", 2, long_error, 0},
       EventLine{"retry 2: " + std::string(99, 'e') + "…", Tone::Warning}},
      {kind::TaskRetry{"t", 2, error_100, 0}, EventLine{"retry 2: " + error_100, Tone::Warning}},
      {kind::TaskRetry{"t", 3, "line one\n\n  line   two", 0},
       EventLine{"retry 3: line one line two", Tone::Warning}},
      {kind::BudgetExceeded{"t", "tokens: 1000"},
       EventLine{"budget exceeded: tokens: 1000", Tone::Error}},
      {finished(record::TaskState::Failed, "boom"), EventLine{"failed: boom", Tone::Error}},
      {finished(record::TaskState::Failed, std::nullopt), EventLine{"failed", Tone::Error}},
      {finished(record::TaskState::Failed, ""), EventLine{"failed: ", Tone::Error}},
      {finished(record::TaskState::Done, std::nullopt), EventLine{"done", Tone::Success}},
      {finished(record::TaskState::Cancelled, std::nullopt), EventLine{"cancelled", Tone::Muted}},
      {kind::Scheduled{"s", "a", "check the mail", "every day at 9:00"},
       EventLine{"a runs every day at 9:00: check the mail", Tone::Accent}},
      {kind::Work{item("Fix the door", {"added", "moved to doing"}), "user"},
       EventLine{"you moved to doing: Fix the door", Tone::Normal}},
      {kind::Work{item("Fix the door", {}), "helper"},
       EventLine{"helper changed: Fix the door", Tone::Normal}},
      {kind::Work{item(std::string(61, 't'), {"added"}), "User"},
       EventLine{"User added: " + std::string(59, 't') + "…", Tone::Normal}},
      {kind::WorkRemoved{"w-1", "Fix the door"},
       EventLine{"removed from the board: Fix the door", Tone::Muted}},
      {kind::Board{board, "user"}, EventLine{"you keeps the board \"Ship it\"", Tone::Normal}},
      {kind::Board{board, "planner"},
       EventLine{"planner keeps the board \"Ship it\"", Tone::Normal}},
      {kind::BoardRemoved{"b-1", "Ship it"},
       EventLine{"removed the board \"Ship it\"", Tone::Muted}},
      {kind::Posted{"s", "t", post(PK::Result, false)},
       EventLine{"posted the result in the chat that asked for it", Tone::Warning}},
      {kind::Posted{"s", "t", post(PK::Message, true)},
       EventLine{"answered in the chat", Tone::Muted}},
      {kind::ScheduleChanged{"s", "a", "every day", true},
       EventLine{"a's schedule (every day) paused", Tone::Muted}},
      {kind::ScheduleChanged{"s", "a", "every day", false},
       EventLine{"a runs every day", Tone::Muted}},
      {kind::Group{"g"}, std::nullopt},
      {kind::Unscheduled{"s", "a", "every day"},
       EventLine{"a no longer runs every day", Tone::Muted}},
  };
  for (const Case& c : cases) {
    const event::OrchEvent e = ev(c.kind);
    // The event's type is printed on failure because the table has no names for its rows.
    EXPECT_EQ(event_line(e), c.line) << e.type();
  }
}

TEST(EventLine, WhoNamesOnlyTheExactUserAsYou) {
  // The comparison is exact, so a capital letter is enough to make "User" somebody else, and an
  // empty name stays empty.
  EXPECT_EQ(who("user"), "you");
  EXPECT_EQ(who("User"), "User");
  EXPECT_EQ(who(""), "");
  EXPECT_EQ(who("helper"), "helper");
}

TEST(Wording, TaskStateTonesAndDurations) {
  using S = record::TaskState;
  // The four states in which a task is held up before or during its work share the warning tone.
  // Cancelled is muted and not an error, unlike Failed.
  const std::vector<std::pair<S, Tone>> tones = {
      {S::Pending, Tone::Warning}, {S::Queued, Tone::Warning},    {S::Running, Tone::Accent},
      {S::Waiting, Tone::Warning}, {S::Suspended, Tone::Warning}, {S::Done, Tone::Success},
      {S::Failed, Tone::Error},    {S::Cancelled, Tone::Muted},
  };
  for (auto [state, tone] : tones) EXPECT_EQ(state_tone(state), tone) << record::as_str(state);
  // Milliseconds are shown up to 999, and from 1000 on seconds with one decimal. There is no step
  // to minutes: 61000 stays "61.0s".
  EXPECT_EQ(duration(0), "0ms");
  EXPECT_EQ(duration(999), "999ms");
  EXPECT_EQ(duration(1000), "1.0s");
  EXPECT_EQ(duration(2500), "2.5s");
  EXPECT_EQ(duration(61000), "61.0s");
}

graph::TaskNode task(std::string id, std::string owner,
                     std::optional<std::string> parent = std::nullopt) {
  graph::TaskNode t;
  t.id = "task:" + id;
  // `id` is moved from here, so the node's id is built before this line and the objective below
  // reads `t.task` instead.
  t.task = std::move(id);
  t.owner = std::move(owner);
  t.objective = "objective of " + t.task;
  t.parent = std::move(parent);
  t.state = record::TaskState::Running;
  return t;
}

graph::AgentNode agent(std::string name, std::vector<std::string> running = {}) {
  graph::AgentNode a;
  a.id = "agent:" + name;
  a.name = std::move(name);
  a.running = std::move(running);
  // The state follows from whether the agent runs anything. It is read from the member because the
  // parameter has just been moved from.
  a.state = a.running.empty() ? record::AgentState::Idle : record::AgentState::Running;
  return a;
}

record::Question question(std::string id, std::string preview) {
  vok_runtime::approval::ApprovalRequest request;
  request.preview = std::move(preview);
  record::Question q = record::Question::ask(request, 1);
  // Replaces the id that ask() gave with a fixed one, so that a case can rely on it.
  q.id = std::move(id);
  return q;
}

TEST(Doing, TakesTheFirstRuleThatApplies) {
  const vok_turn::labels::Labels labels;
  graph::Graph g;
  // The agent claims to run t-1, but the graph has no such task, so there is nothing to say.
  EXPECT_EQ(doing(g, agent("a", {"t-1"}), labels), std::nullopt);  // no tasks at all

  g.tasks = {task("t-1", "a"), task("t-2", "a")};
  graph::AgentNode a = agent("a", {"t-1"});
  EXPECT_EQ(doing(g, a, labels), "objective of t-1");

  // A call of another task than its first running one shows the objective, not the call.
  a.step = record::Step{.task = "t-2", .action = "files.read", .input = {}, .since_ms = 1};
  EXPECT_EQ(doing(g, a, labels), "objective of t-1");
  // The call now belongs to the first task in `running`, so its label takes the place of the
  // objective.
  a.step->task = "t-1";
  EXPECT_EQ(doing(g, a, labels), labels.call_label("files.read", {}));

  // What it waits for counts only while the task is pending, queued or waiting.
  g.tasks[0].waiting_on = "tasks t-2";
  EXPECT_EQ(doing(g, a, labels), labels.call_label("files.read", {}));
  // The text in `waiting_on` was already there above. The change of state alone brings it into
  // view, ahead of the call that is still set.
  g.tasks[0].state = record::TaskState::Waiting;
  EXPECT_EQ(doing(g, a, labels), "Waiting for tasks t-2");
  a.state = record::AgentState::Suspended;  // a pause comes first
  EXPECT_EQ(doing(g, a, labels), "Paused");

  // A question of any task it runs comes before everything else.
  a.running = {"t-1", "t-2"};
  // The question sits on the second running task while the agent is still suspended and its first
  // task still waiting. It must win over both "Paused" and "Waiting for tasks t-2".
  g.tasks[1].question = question("q-1", "write a.txt");
  EXPECT_EQ(doing(g, a, labels),
            "Waiting for your answer: " + labels.approval_line(g.tasks[1].question->request));

  // An agent that runs nothing but owns a task with a question waits for the answer too.
  graph::AgentNode idle = agent("a");
  // This agent has the name of the owner of both tasks but an empty `running`, so the question can
  // be found through the owner alone.
  EXPECT_EQ(doing(g, idle, labels),
            "Waiting for your answer: " + labels.approval_line(g.tasks[1].question->request));
  EXPECT_EQ(doing(g, agent("b"), labels), std::nullopt);
  // An id that is in no task of the graph is passed over and does not count as work.
  EXPECT_EQ(doing(g, agent("b", {"t-gone"}), labels), std::nullopt);
}

// The report's first table: the task table.
const vok_turn::report::Table* task_table(const vok_turn::report::Report& r) {
  // The pointer returned leads into the report's own blocks, so callers keep the report in a named
  // variable for as long as they read the table.
  for (const auto& block : r.blocks)
    if (const auto* t = std::get_if<vok_turn::report::blocks::TableBlock>(&block.kind))
      return &t->table;
  return nullptr;
}

TEST(GraphReport, ListsEachTaskAboveItsSubtreeIndented) {
  graph::Graph g;
  // The subtasks stand after "other" in the input, so rows in plain input order would fail.
  // "orphan" names a parent that is not in the graph and must get no row.
  g.tasks = {task("root", "a"), task("other", "b"), task("child", "b", "root"),
             task("grandchild", "c", "child"), task("orphan", "c", "missing")};
  g.tasks[1].state = record::TaskState::Done;
  g.tasks[1].waiting_on = "tasks x";  // a done task keeps its plain word
  g.tasks[2].state = record::TaskState::Waiting;
  // One character over the limit of 40 for the reason in brackets, so 39 letters and the ellipsis
  // remain.
  g.tasks[2].waiting_on = std::string(41, 'w');
  const auto report = graph_report_with_workers(g, vok_turn::labels::Labels{});
  const vok_turn::report::Table* shown = task_table(report);
  // A null table has to end the case here, since the next line dereferences it.
  ASSERT_NE(shown, nullptr);
  const vok_turn::report::Table& table = *shown;
  std::vector<std::string> rows;
  // Joins the task, its state and its command into one string per row. The indent of two spaces
  // per level belongs to the first cell; the command carries the bare id. Each row is expected to
  // have a command, as it is read without a check.
  for (const auto& row : table.rows)
    rows.push_back(row.cells[0].text + "|" + row.cells[2].text + "|" + *row.command);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "root|running|/agents root",
                      "  child|waiting (" + std::string(39, 'w') + "…)|/agents child",
                      "    grandchild|running|/agents grandchild",
                      "other|done|/agents other",
                  }));
  EXPECT_EQ(table.rows[1].cells[2].tone, Tone::Warning);
}

// The report's task table: each task above its subtasks, siblings in the graph's order, a
// task whose parent is not in the graph left out.
TEST(GraphReport, TheTaskTreeKeepsSiblingsInTheGraphsOrder) {
  graph::Graph g;
  // "late" comes before "early" on purpose: sorting the siblings by name would swap them. "deep"
  // is listed after "early" in the graph but must appear directly under its parent "late".
  g.tasks = {task("root", "a"),
             task("late", "b", "root"),
             task("early", "b", "root"),
             task("deep", "c", "late"),
             task("second", "a"),
             task("under", "c", "second"),
             task("orphan", "c", "missing")};
  // With an agent in the graph the report has more to show than tasks, and the task table must
  // still be the first table.
  g.agents = {agent("a")};
  const auto r = graph_report_with_workers(g, vok_turn::labels::Labels{});
  const vok_turn::report::Table* shown = task_table(r);
  ASSERT_NE(shown, nullptr);
  std::vector<std::string> rows;
  for (const auto& row : shown->rows) rows.push_back(row.cells[0].text);
  EXPECT_EQ(rows, (std::vector<std::string>{"root", "  late", "    deep", "  early", "second",
                                            "  under"}));
}

TEST(WorkerName, NamesProgramsUnavailableAndKeepsOtherModels) {
  // No catalog is given here, so a program cannot be named and shows as "Unavailable". The prefix
  // must be "agent:" with its colon and in lower case; other texts come back unchanged.
  EXPECT_EQ(worker_name("gpt-x"), "gpt-x");
  EXPECT_EQ(worker_name("agent:coder"), "Unavailable");
  EXPECT_EQ(worker_name("agent"), "agent");
  EXPECT_EQ(worker_name("Agent:coder"), "Agent:coder");
}

// A catalog that only offers programs.
class OfferedWorkers final : public vok_orchestrate::core::worker::Workers {
 public:
  explicit OfferedWorkers(std::vector<vok_orchestrate::core::worker::WorkerOffer> offers)
      : offers_(std::move(offers)) {}
  std::expected<std::shared_ptr<vok_orchestrate::core::worker::Worker>,
                vok_orchestrate::core::worker::WorkerError>
  worker(std::string_view) const override {
    // This is a value that holds a null pointer and not an error, so the class can stand in for a
    // catalog's offers but not for a worker that runs.
    return nullptr;
  }
  std::vector<vok_orchestrate::core::worker::WorkerOffer> offers() const override {
    // Returns a copy in the order given to the constructor, and that order decides which offer
    // matches first.
    return offers_;
  }

 private:
  std::vector<vok_orchestrate::core::worker::WorkerOffer> offers_;
};

TEST(WorkerName, TheCatalogNamesAProgramOrItsModelExactly) {
  namespace worker = vok_orchestrate::core::worker;
  worker::WorkerOffer first;
  first.spec = "agent:coder";
  first.title = "Coder";
  // The model's spec is the same as the spec of the second offer, so two entries of the catalog
  // answer to "agent:coder:fast". The model of the first offer must win, and "Second offer" must
  // not appear.
  first.models = {{.spec = "agent:coder:fast", .title = "Coder (fast)"}};
  worker::WorkerOffer second;
  second.spec = "agent:coder:fast";
  second.title = "Second offer";
  const OfferedWorkers catalog({first, second});
  struct Case {
    std::string_view model;
    std::string_view shown;
  };
  // The vector is a temporary that the range-based loop keeps alive to its end, and the views in
  // it point to literals.
  for (const Case& c : std::vector<Case>{
           {"agent:coder", "Coder"},
           {"agent:coder:fast", "Coder (fast)"},  // the first match in the catalog's order
           {"agent:Coder", "Unavailable"},
           {"agent:coder:slow", "Unavailable"},
           {"gpt-x", "gpt-x"},
       })
    EXPECT_EQ(worker_name(c.model, &catalog), c.shown) << c.model;
  // A null catalog gives the same result as leaving the argument out.
  EXPECT_EQ(worker_name("agent:coder", nullptr), "Unavailable");

  // Both reports name the model through the catalog.
  graph::Graph g;
  // The task and its agent get different models, so that a report that took the name from the
  // wrong node would show it.
  graph::TaskNode t = task("t-1", "writer");
  t.model = "agent:coder";
  g.tasks = {t};
  graph::AgentNode a = agent("writer");
  a.model = "agent:coder:fast";
  g.agents = {a};
  const auto report = task_report_with_workers(g, "t-1", {}, &catalog);
  // A reference into the report, which therefore stays in a named variable. Field 3 is the model,
  // after the state, who asked and the objective.
  const auto& fields = std::get<vok_turn::report::blocks::Fields>(report.blocks[0].kind).fields;
  EXPECT_EQ(fields[3].label + "=" + fields[3].value, "model=Coder");
  const auto overview = graph_report_with_workers(g, vok_turn::labels::Labels{}, &catalog);
  // The flag starts as false, so a missing row for the agent fails the case as a wrong name does.
  // The row is found by its eight cells and the agent's name, and the count is checked before
  // cells 0 and 3 are read.
  bool named = false;
  for (const auto& block : overview.blocks)
    if (const auto* table = std::get_if<vok_turn::report::blocks::TableBlock>(&block.kind))
      for (const auto& row : table->table.rows)
        if (row.cells.size() == 8 && row.cells[0].text == "writer")
          named = row.cells[3].text == "Coder (fast)";
  EXPECT_TRUE(named);
}

TEST(TaskReport, ShowsOnlyTheFieldsThatApplyAndATraceFromTheFirstEvent) {
  graph::Graph g;
  graph::TaskNode t = task("t-1", "writer");
  // A first attempt is not worth a field of its own, so no "attempts" entry may appear in the list
  // below.
  t.attempts = 1;
  // The two times lie on either side of the change of unit: 999 gives "999ms" and 1000 gives
  // "1.0s".
  t.run_ms = 999;
  t.elapsed_ms = 1000;
  t.usage.model_calls = 1;
  t.usage.steps = 1;
  g.tasks = {t};
  // The times are out of order on purpose. The first event in the list sets the origin at 1000,
  // not the earliest one: the event at 400 is held at "+0ms" instead of going negative, and 13300
  // - 1000 = 12300 gives "+12.3s".
  const std::vector<event::OrchEvent> events = {
      ev(kind::Agent{"t-1", "writer", HarnessEvent{HarnessEvent::Rules{}}}, 1'000),
      ev(kind::TaskQueued{"t-1", "early"}, 400),
      ev(kind::Delegated{"writer", "t-1", "helper", "t-2"}, 13'300),
  };
  const auto r = task_report_with_workers(g, "t-1", events);
  const auto& fields = std::get<vok_turn::report::blocks::Fields>(r.blocks[0].kind).fields;
  std::vector<std::string> labels;
  for (const auto& f : fields) labels.push_back(f.label + "=" + f.value);
  // The exact list also proves what is absent: no attempts and no rules. An empty model still has
  // its field.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "state=running", "asked by=the application", "objective=objective of t-1",
                        "model=", "brief=0 tokens (all the agent was given)",
                        "usage=0 tokens · 1 model call · 0 tool calls · 1 steps",
                        "time=999ms running · 1.0s total"}));
  // The trace is the last block of the report, and the reference is good only while `r` lives.
  const auto& trace =
      std::get<vok_turn::report::blocks::TableBlock>(r.blocks.back().kind).table.rows;
  ASSERT_EQ(trace.size(), 2u);  // the rules event has no row but is the time origin
  EXPECT_EQ(trace[0].cells[0].text, "+0ms");
  EXPECT_EQ(trace[1].cells[0].text, "+12.3s");
  EXPECT_EQ(trace[1].cells[1].text, "writer");
  // The row of a delegation leads to the task that was handed over, t-2, not to the task whose
  // report this is. The queued row has no command.
  EXPECT_EQ(trace[1].command, "/agents t-2");
  EXPECT_EQ(trace[0].command, std::nullopt);

  // From here the same task is changed so that the fields left out before must appear: a second
  // attempt, rules held back and an agent that asked for the work.
  g.tasks[0].attempts = 2;
  g.tasks[0].max_attempts = 3;
  g.tasks[0].rules_held_back = 2;
  g.tasks[0].origin = record::Origin::by_agent("lead", "t-0");
  // Passes the rules event alone, which has no line of its own.
  const auto more = task_report_with_workers(g, "t-1", {events[0]});
  labels.clear();
  for (const auto& f : std::get<vok_turn::report::blocks::Fields>(more.blocks[0].kind).fields)
    labels.push_back(f.label + "=" + f.value);
  EXPECT_EQ(labels[1], "asked by=lead (task t-0)");
  // The seven fields of the first report keep their places, so the new ones start at index 7.
  // Rules held back are enough for the last field, even with no applied rule to name.
  EXPECT_EQ(labels[7], "attempts=2 of 3");
  EXPECT_EQ(labels[8], "rules= (2 held back)");
  // No line in any event: no trace section, but the data keeps every event.
  EXPECT_EQ(more.blocks.size(), 1u);
  EXPECT_EQ((*more.data->value)["events"].size(), 1u);

  // The events belong to another task and do not matter here: the id is not in the graph, so the
  // report has neither title nor data and its one block is the message.
  const auto none = task_report_with_workers(g, "t-9", events);
  EXPECT_FALSE(none.title);
  EXPECT_FALSE(none.data);
  ASSERT_EQ(none.blocks.size(), 1u);
  EXPECT_EQ(std::get<vok_turn::report::blocks::Text>(none.blocks[0].kind).text, "no task `t-9`");
}

TEST(GraphReport, AnEmptySnapshotSaysSoWithoutData) {
  // Unlike the report for an unknown task, this one keeps its title, but it too has a single text
  // block and no data.
  const auto r = graph_report_with_workers(graph::Graph{}, vok_turn::labels::Labels{});
  EXPECT_EQ(r.title, "Agents and tasks");
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(std::get<vok_turn::report::blocks::Text>(r.blocks[0].kind).text, "No agents yet.");
  EXPECT_FALSE(r.data);
}

}  // namespace
}  // namespace vok_interact::orchestration
