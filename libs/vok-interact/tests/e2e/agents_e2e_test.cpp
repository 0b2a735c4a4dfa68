// /agents typed into a window over a real orchestrator core in a temporary store, with the
// mock model: the agents-and-tasks view, a task's report with its trace and its pending
// question (with the question's id and the line that answers it), an unknown task and an
// empty project. The views are compared as whole rendered texts.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "core_orchestrator.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
namespace orch = vok_orchestrate;
namespace kind = vok_orchestrate::event::kind;
using orch::record::TaskState;
using vok_turn::report::Tone;

// The report as lines: the title, then each block; a cell's or text's tone in brackets
// unless normal, a row's command after "->".
std::string rendered(const command::Reply& reply) {
  const auto& r = reply.report;
  std::string out;
  // Normal gives no prefix, so an expected text marks just the cells that stand out: a success
  // cell holding "done" becomes "[success]done".
  const auto tone = [](Tone t) {
    return t == Tone::Normal ? std::string()
                             : "[" + std::string(vok_turn::report::tone_name(t)) + "]";
  };
  if (r.title) out += "# " + *r.title + "\n";
  // The kinds are tried one after another, and a kind without a branch still leaves a line,
  // "(other block)". A block the view was not expected to have therefore breaks the comparison
  // instead of vanishing from it.
  for (const auto& b : r.blocks) {
    namespace blocks = vok_turn::report::blocks;
    if (const auto* h = std::get_if<blocks::Heading>(&b.kind)) {
      out += "## " + h->text + "\n";
    } else if (const auto* t = std::get_if<blocks::Text>(&b.kind)) {
      out += tone(t->tone) + t->text + "\n";
    } else if (const auto* f = std::get_if<blocks::Fields>(&b.kind)) {
      for (const auto& field : f->fields)
        out += field.label + ": " + tone(field.tone) + field.value + "\n";
    } else if (const auto* tb = std::get_if<blocks::TableBlock>(&b.kind)) {
      std::string head;
      for (std::size_t i = 0; i < tb->table.columns.size(); ++i) {
        const auto& c = tb->table.columns[i];
        // A right-aligned column is marked by ">" after its title, as in "tokens>". Untitled
        // columns keep their separators, so the three of the trace table come out as "cols:  |  |
        // ".
        head += (i == 0 ? "" : " | ") + c.title +
                (c.align == vok_turn::report::Align::Right ? ">" : "");
      }
      out += "cols: " + head + "\n";
      for (const auto& row : tb->table.rows) {
        std::string line;
        for (std::size_t i = 0; i < row.cells.size(); ++i)
          line += (i == 0 ? "" : " | ") + tone(row.cells[i].tone) + row.cells[i].text;
        // The two leading blanks mark a table row. Any deeper indent comes from the first cell's
        // own text, which is how a child task ends up four blanks in.
        out += "  " + line + (row.command ? " -> " + *row.command : "") + "\n";
      }
    } else {
      out += "(other block)\n";
    }
  }
  return out;
}

// The name is moved into the record first, so everything after it reads a.name; the parameter is
// no longer usable by then.
orch::record::AgentRecord agents_agent(std::string name, std::vector<std::string> running) {
  orch::record::AgentRecord a;
  a.name = std::move(name);
  a.project = "unused";
  a.scope = "scope-" + a.name;
  a.spec = orch::spec::AgentSpec(a.name);
  a.model = "mock-model";
  a.account = "acct";
  a.running = std::move(running);
  // The state follows from the list moved in just above, so a record cannot claim to be idle while
  // it names a running task, or the other way round.
  a.state = a.running.empty() ? orch::record::AgentState::Idle : orch::record::AgentState::Running;
  a.created_ms = 1;
  return a;
}

// Gives a queued task from no agent, without a parent; callers then overwrite the state, usage and
// links they need before adding it. `created` places the task in the view: 5, 10 and 20 come out
// in that order at the top level.
orch::record::TaskRecord agents_task(std::string id, std::string owner, std::uint64_t created,
                                     std::string objective) {
  orch::record::TaskRecord t = orch::record::TaskRecord::queued(
      std::move(id), "unused", std::move(owner), orch::spec::TaskSpec(std::move(objective)),
      orch::record::Origin::external(), {}, {});
  t.created_ms = created;
  t.model = "mock-model";
  return t;
}

// The order of the members matters: they are destroyed from the last to the first, so the core
// handle and the opened app are let go before the temporary directory that holds their store, and
// the environment guard goes last.
struct AgentsWindow {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::shared_ptr<CoreGeneralWorkFactory> factory = std::make_shared<CoreGeneralWorkFactory>();
  std::optional<App::Opened> opened;
  orch::core::Handle core;

  // `workers`: the external programs' catalog the facade holds (none: workers are off).
  explicit AgentsWindow(std::shared_ptr<const orch::core::worker::Workers> workers = nullptr) {
    // The script has no steps because the tests here type commands only and run no chat turn. The
    // stream is a temporary, so the file is flushed and closed before its path is handed to the
    // mock.
    const auto script_file = root.path() / "script.json";
    std::ofstream(script_file) << vok_sdk::testing::script({});
    clean.mock_script(script_file);
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    // Without a catalog the builder's features stay untouched. With one, the builder is moved
    // through features() and the result is put back into the app, so this has to happen before the
    // app itself is moved into open.
    if (workers)
      app.builder = std::move(*app.builder)
                        .features(vok_sdk::Features{.workers = {.on = true, .given = workers}});
    // Just the approver is passed on; its other half lives until the constructor returns. The
    // tests plant their question in a task record, so none of them waits for an approval here.
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    opened.emplace(
        VOK_MUST(App::open(std::move(app).with_orchestrate(factory), Start{}, approver)));
    // The factory can hand out a core only once opening the app has made one, hence the order.
    // Each test asserts that the handle is set before it uses it.
    core = factory->last();
  }
  Interaction& ix() { return opened->interaction; }
  // Logs an event of the project's stream at a chosen time (the tasks' traces with it).
  void log(std::uint64_t at_ms, orch::event::EventKind k) {
    const orch::event::OrchEvent e{
        .seq = 0, .at_ms = at_ms, .project = core->project(), .kind = std::move(k)};
    // A fatal assertion leaves only this method, not the test that called it: after a failed
    // append the test runs on, already marked as failed.
    ASSERT_TRUE(orch::event::append_event(core->store(), core->project(), e));
  }
};

// A lead whose task handed one part to a helper; the helper's task waits for the person.
void agents_team(AgentsWindow& w) {
  ASSERT_TRUE(w.core->agents().add_agent(agents_agent("lead", {"t-lead"})));
  ASSERT_TRUE(w.core->agents().add_agent(agents_agent("helper", {"t-help"})));
  ASSERT_TRUE(w.core->agents().add_agent(agents_agent("idle", {})));
  // The doubled blank and the line break are deliberate: the table must show the objective on one
  // line as "Plan the move of the office".
  orch::record::TaskRecord lead =
      agents_task("t-lead", "lead", 10, "Plan the  move\nof the office");
  lead.state = TaskState::Waiting;
  lead.waiting_on = "tasks t-help";
  // 1200 and 300 add up to 1500, shown as 1.5k. With the helper's 100 + 20 the footer's total is
  // 1620, shown as 1.6k.
  lead.usage.prompt_tokens = 1200;
  lead.usage.completion_tokens = 300;
  lead.run_ms = 2500;
  // The link is written on both sides, here as a child and below as the helper task's parent. The
  // view draws t-help indented under t-lead.
  lead.children = {"t-help"};
  ASSERT_TRUE(w.core->tasks().add_task(lead));
  orch::record::TaskRecord help = agents_task("t-help", "helper", 20, "Count the boxes");
  help.parent = "t-lead";
  help.origin = orch::record::Origin::by_agent("lead", "t-lead");
  // The task stays Running while its question is open. The task row therefore says "running", and
  // it is the helper's "doing" cell that says it waits for the person.
  help.state = TaskState::Running;
  help.attempts = 2;
  help.max_attempts = 3;
  // The brief has a line of its own in the task's report and is not added to the usage, which
  // stays at 100 + 20 = 120 tokens.
  help.brief_tokens = 420;
  help.run_ms = 850;
  help.usage.prompt_tokens = 100;
  help.usage.completion_tokens = 20;
  help.usage.model_calls = 1;
  help.usage.tool_calls = 2;
  help.usage.steps = 3;
  vok_runtime::approval::ApprovalRequest request;
  request.action = "files.write";
  request.preview = "write boxes.txt";
  help.question = orch::record::Question::ask(request, 1'500);
  // The id is set by hand after the question is built, so that the expected texts can spell out
  // the whole `/task answer` line.
  help.question->id = "q-0000abcd";
  ASSERT_TRUE(w.core->tasks().add_task(help));
  // Created at 5, before the other two, so it heads the table although it is added last. Its owner
  // still shows 0 under "done": the agents' figures are not counted from the tasks planted here.
  orch::record::TaskRecord done = agents_task("t-old", "idle", 5, "Say hello");
  done.state = TaskState::Done;
  done.result = "hello";
  done.run_ms = 40;
  ASSERT_TRUE(w.core->tasks().add_task(done));
}

TEST(AgentsE2E, TheViewShowsTheTaskTreeTheAgentsAndTheQuestionToAnswer) {
  AgentsWindow w;
  ASSERT_TRUE(w.core);
  agents_team(w);
  const auto reply = w.ix().execute("/agents");
  // The question is worded by the window's own wording from the stored request, so a change of
  // that wording does not break this test; only the clip to 60 is fixed here.
  const std::string question_line =
      w.ix().views().wording().approval_line(w.core->tasks().task("t-help")->question->request);
  // Tasks come by creation time with a child right below its parent, agents by name: helper, idle,
  // lead, although they were added as lead, helper, idle.
  EXPECT_EQ(rendered(reply),
            "# Agents and tasks\n"
            "## Tasks\n"
            "cols: task | agent | state | tokens> | time> | objective\n"
            "  t-old | [accent]idle | [success]done | 0 | [muted]40ms | [muted]Say hello"
            " -> /agents t-old\n"
            "  t-lead | [accent]lead | [warning]waiting (tasks t-help) | 1.5k | [muted]2.5s |"
            " [muted]Plan the move of the office -> /agents t-lead\n"
            "    t-help | [accent]helper | [accent]running | 120 | [muted]850ms |"
            " [muted]Count the boxes -> /agents t-help\n"
            "## Agents\n"
            "cols: agent | state | doing | model | session | context | tokens> | done>\n"
            "  helper | [accent]running | " +
                vok_turn::fmt::clip("Waiting for your answer: " + question_line, 60) +
                " | [muted]mock-model | [muted]- | [muted]- | 0 | 0\n"
                "  idle | idle |  | [muted]mock-model | [muted]- | [muted]- | 0 | 0\n"
                "  lead | [accent]running | Waiting for tasks t-help | [muted]mock-model |"
                " [muted]- | [muted]- | 0 | 0\n"
                "[muted]t-help waits for your answer (q-0000abcd). "
                "`/task answer t-help q-0000abcd once|session|always|deny`\n"
                "[muted]3 tasks · 1.6k tokens. `/agents <task>` shows one task's trace.\n");
  ASSERT_TRUE(reply.report.data);
  EXPECT_EQ(reply.report.data->view, "orchestration");
  // The view names the core's project, not the "unused" that the planted records carry.
  EXPECT_EQ((*reply.report.data->value)["project"], w.core->project());
  // The child task is an entry of its own in the data, so the count is 3 although only two tasks
  // stand at the top level.
  EXPECT_EQ((*reply.report.data->value)["tasks"].size(), 3u);
  // Blanks after the name are no argument.
  EXPECT_EQ(rendered(w.ix().execute("/agents  \t ")), rendered(reply));
}

// A task waiting for an answer has no block of its own for the question: the overview lists it
// with the line that answers it; the report's data still holds the task's node with it.
TEST(AgentsE2E, ATaskReportShowsItsFieldsAndItsTraceAndNoQuestionBlock) {
  AgentsWindow w;
  ASSERT_TRUE(w.core);
  agents_team(w);
  // The first event of the task sets the zero of the trace. 5'850 is then shown as +850ms, and
  // 17'300 - 5'000 = 12'300 as +12.3s.
  w.log(5'000, kind::TaskCreated{.task = "t-help",
                                 .owner = "helper",
                                 .origin = orch::record::Origin::by_agent("lead", "t-lead"),
                                 .parent = "t-lead",
                                 .objective = "Count the boxes",
                                 .after = {}});
  // Delegated names two agents and two tasks. It belongs to the trace of the task handed over, yet
  // its row shows the agent who delegated, lead.
  w.log(5'000, kind::Delegated{"lead", "t-lead", "helper", "t-help"});
  w.log(5'850, kind::TaskStarted{"t-help", "helper", 2, "mock-model", 420});
  // An event of another task in the same project stream. It must be filtered out: five events are
  // logged, and the data below holds four.
  w.log(6'000, kind::TaskQueued{"t-other", "not this task's"});
  w.log(17'300, kind::Asked{"t-help", "helper", "q-0000abcd", "write boxes.txt"});
  const auto reply = w.ix().execute("/agents t-help");
  EXPECT_EQ(rendered(reply),
            "# Task t-help · helper\n"
            "state: [accent]running\n"
            "asked by: lead (task t-lead)\n"
            "objective: Count the boxes\n"
            "model: mock-model\n"
            "brief: 420 tokens (all the agent was given)\n"
            "usage: 120 tokens · 1 model call · 2 tool calls · 3 steps\n"
            "time: 850ms running · 0ms total\n"
            "attempts: 2 of 3\n"
            "## Trace\n"
            "cols:  |  | \n"
            "  [muted]+0ms | [accent]helper | created: Count the boxes\n"
            "  [muted]+0ms | [accent]lead | [accent]delegated t-help to helper"
            " -> /agents t-help\n"
            "  [muted]+850ms | [accent]helper | started (attempt 2) on mock-model with a"
            " 420-token brief\n"
            "  [muted]+12.3s | [accent]helper | [warning]waiting for your answer: write"
            " boxes.txt\n");
  ASSERT_TRUE(reply.report.data);
  EXPECT_EQ(reply.report.data->view, "orchestration_task");
  EXPECT_EQ((*reply.report.data->value)["task"]["task"], "t-help");
  EXPECT_EQ((*reply.report.data->value)["events"].size(), 4u);
  EXPECT_EQ((*reply.report.data->value)["task"]["question"]["id"], "q-0000abcd");
}

// A catalog that offers one program with one model of its own.
class AgentsCatalog final : public orch::core::worker::Workers {
 public:
  // Succeeds with a null worker: no task is run on the program here, the views only need the
  // titles from offers().
  std::expected<std::shared_ptr<orch::core::worker::Worker>, orch::core::worker::WorkerError>
  worker(std::string_view) const override {
    return nullptr;
  }
  std::vector<orch::core::worker::WorkerOffer> offers() const override {
    orch::core::worker::WorkerOffer offer;
    offer.spec = "agent:coder";
    offer.title = "Coder";
    // The program and its model have different specs and titles, so the test can tell which of the
    // two a view looked up.
    offer.models = {{.spec = "agent:coder:fast", .title = "Coder (fast)"}};
    return {offer};
  }
};

TEST(AgentsE2E, AProgramIsNamedByTheCatalogTheApplicationHolds) {
  AgentsWindow w(std::make_shared<AgentsCatalog>());
  ASSERT_TRUE(w.core);
  orch::record::AgentRecord coder = agents_agent("coder", {});
  // The agent carries the model's spec and the task below the program's, so both kinds of lookup
  // are covered: "Coder (fast)" in the overview, "Coder" in the task's report.
  coder.model = "agent:coder:fast";
  ASSERT_TRUE(w.core->agents().add_agent(coder));
  orch::record::TaskRecord done = agents_task("t-code", "coder", 5, "Write the parser");
  done.state = TaskState::Done;
  done.model = "agent:coder";
  ASSERT_TRUE(w.core->tasks().add_task(done));
  EXPECT_NE(rendered(w.ix().execute("/agents")).find("  coder | idle |  | [muted]Coder (fast) |"),
            std::string::npos);
  // The line breaks on both sides pin the whole line; "Coder (fast)" would not match.
  EXPECT_NE(rendered(w.ix().execute("/agents t-code")).find("\nmodel: Coder\n"), std::string::npos);
}

TEST(AgentsE2E, AnUnknownTaskAndAnEmptyProjectAreSaidSo) {
  AgentsWindow w;
  ASSERT_TRUE(w.core);
  EXPECT_EQ(rendered(w.ix().execute("/agents t-none")), "[error]no task `t-none`\n");
  // With no agents the headings and both tables are left out, and one muted line stands in their
  // place.
  EXPECT_EQ(rendered(w.ix().execute("/agents")), "# Agents and tasks\n[muted]No agents yet.\n");
}

// The trace of the task asked for is read first, for any id: when it cannot be read the
// command fails with that, also for an id no task has.
TEST(AgentsE2E, ATraceThatCannotBeReadFailsTheCommandForAnyId) {
  AgentsWindow w;
  ASSERT_TRUE(w.core);
  // The table is renamed underneath the open window, so the next read of the events fails inside
  // the store while the app itself keeps running.
  ASSERT_EQ(vok_test::run_sql(w.root.path() / "meta.db", "ALTER TABLE events RENAME TO gone"), "");
  const std::string answer = rendered(w.ix().execute("/agents t-none"));
  // Two checks settle the order of the steps: the answer is not the one for an unknown task, and
  // it names the table that could not be read.
  EXPECT_NE(answer, "[error]no task `t-none`\n");
  EXPECT_NE(answer.find("events"), std::string::npos) << answer;
}

}  // namespace
}  // namespace vok_interact::interaction
