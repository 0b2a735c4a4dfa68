// The person's orchestration commands typed into a window (Interaction::execute) over a real
// orchestrator in a temporary store: its tasks run through the real task runner on a model
// that answers with the task's objective, or, for the tasks a test holds, waits until the task
// is stopped and, while the test holds its stop back too, until the test lets it go. Each
// reply is compared whole (its blocks with their tones), with the ids the orchestrator drew
// written as {task} and {item}.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "../../../vok-orchestrate/tests/one_model_lanes.hpp"
#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "../../src/builtins/agent_commands.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/builtins/builtins.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/orchestration/calendar.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_orchestrate/drive/settlement.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

namespace orch = vok_orchestrate;
using orch::record::TaskState;
using vok_os::sync::CancelToken;

// The tasks' model. While `hold` is set a call waits for its task's stop; while `held_back`
// is not cancelled it then waits for that too, so the stop cannot end before the test says.
class HeldEcho final : public vok_model::Provider {
 public:
  std::atomic<bool> hold{false};
  CancelToken let_go;                  // cancelled: a held call may end
  CancelToken calls_seen;              // cancelled at the first held call
  std::atomic<bool> hold_roots{true};  // the held driver holds back the stops of root tasks too
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view, std::span<const vok_model::Message>, std::span<const vok_model::ToolDef>,
      const vok_model::CancelToken& cancel) const override {
    if (hold) {
      calls_seen.cancel();
      (void)cancel.sleep_for(std::chrono::hours(1));
      (void)let_go.sleep_for(std::chrono::hours(1));
      return std::unexpected(vok_model::ProviderError::cancelled());
    }
    return vok_model::Completion{.text = "done", .tool_calls = {}, .usage = {}};
  }
  std::string describe() const override { return "held echo"; }
  std::string model_id() const override { return "mock-script"; }
};

// A driver that runs nothing: it waits for the task's stop and then, until the model lets go,
// holds the stop back before it settles the task cancelled.
orch::core::Driver team_held_driver(std::shared_ptr<HeldEcho> model) {
  return [model](orch::core::Handle core, std::string task,
                 std::optional<orch::core::ExecutionLease> lease) {
    model->calls_seen.cancel();
    (void)core->tasks().cancel_token(task).sync().sleep_for(std::chrono::hours(1));
    const auto record = core->tasks().task(task);
    if (model->hold_roots || (record && record->parent))
      (void)model->let_go.sleep_for(std::chrono::hours(1));
    if (auto settled = orch::core::settle(*core, task, orch::core::Final::cancelled("cancelled"));
        !settled)
      ADD_FAILURE() << settled.error().message();
    core->owners().give_back(std::move(lease));
  };
}

class TeamFactory final : public OrchestratorFactory {
 public:
  TeamFactory(std::shared_ptr<HeldEcho> model, bool held_stops)
      : model_(std::move(model)), held_stops_(held_stops) {}
  orch::Result<SharedOrchestrator> make(
      const vok_sdk::Vok& vok, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate>) override {
    auto core = VOK_TRY(orch::core::Inner::make(orch::core::CoreSettings{
        .engine = vok.engine(),
        .project = project.id.str(),
        .driver = held_stops_
                      ? team_held_driver(model_)
                      : orch::core::task_runner(orch::core::RunnerOptions{
                            .attempt = {.commit_pause = std::chrono::milliseconds(1),
                                        .commit_most_pause = std::chrono::milliseconds(1)}}),
        .models = std::make_shared<orch::testing::OneModelLanes>(model_)}));
    std::lock_guard held(mutex_);
    last_ = core;
    return std::make_shared<orch::core::ProjectOrchestrator>(std::move(core),
                                                             vok_sdk::PerAgentList{});
  }
  // Nothing to take up at start.
  orch::Result<std::vector<std::string>> projects_with_work(const vok_store::Store&) override {
    return std::vector<std::string>{};
  }
  // This stand-in routes no webhook.
  orch::Result<std::optional<orch::automation::WebhookEndpoint>> webhook_route(
      const vok_store::Store&, std::string_view) override {
    return std::nullopt;
  }
  orch::core::Handle last() {
    std::lock_guard held(mutex_);
    return last_;
  }

 private:
  std::shared_ptr<HeldEcho> model_;
  bool held_stops_;
  std::mutex mutex_;
  orch::core::Handle last_;
};

struct TeamWindow {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::shared_ptr<HeldEcho> model = std::make_shared<HeldEcho>();
  std::shared_ptr<TeamFactory> factory;
  std::optional<App::Opened> opened;
  orch::core::Handle core;

  explicit TeamWindow(bool orchestrated = true, bool held_stops = false)
      : factory(std::make_shared<TeamFactory>(model, held_stops)) {
    const auto script_file = root.path() / "script.json";
    std::ofstream(script_file) << "[]";
    clean.mock_script(script_file);
    App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    if (orchestrated) app = std::move(app).with_orchestrate(factory);
    opened.emplace(VOK_MUST(App::open(std::move(app), Start{}, approver)));
    core = factory->last();
  }
  ~TeamWindow() {
    model->let_go.cancel();
    if (!core) return;
    for (const auto& t : core->tasks().all())
      if (!orch::record::is_finished(t.state))
        (void)vok_orchestrate::core::Control{*core}.cancel(t.id);  // gone with the test
    core->waits().wait_drivers();
  }
  Interaction& ix() { return opened->interaction; }

  // The reply's blocks, one line each: "{tone}: {text}" for a text block, "# {text}" for a
  // heading, the table as JSON; `ids` (drawn id, its placeholder) written back.
  std::vector<std::string> lines(const command::Reply& reply,
                                 const std::vector<std::pair<std::string, std::string>>& ids = {}) {
    std::vector<std::string> out;
    for (const auto& b : reply.report.blocks) {
      std::string line;
      if (const auto* t = std::get_if<vok_turn::report::blocks::Text>(&b.kind))
        line = std::string(VOK_MUST(vok_core::json::to_value(t->tone)).get<std::string>()) + ": " +
               t->text;
      else if (const auto* h = std::get_if<vok_turn::report::blocks::Heading>(&b.kind))
        line = "# " + h->text;
      else
        line = *vok_core::json::to_text(b);
      for (const auto& [id, name] : ids)
        for (auto at = line.find(id); at != std::string::npos; at = line.find(id, at))
          line.replace(at, id.size(), name);
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<std::string> run(std::string_view command,
                               const std::vector<std::pair<std::string, std::string>>& ids = {}) {
    return lines(ix().execute(command), ids);
  }
  void agent(std::string name) {
    ASSERT_TRUE(core->agents().spawn_record(orch::spec::AgentSpec(std::move(name)), std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt));
  }
  // The one task of the core whose objective is `objective`.
  std::string task_of(std::string_view objective) {
    for (const auto& t : core->tasks().all())
      if (t.objective == objective) return t.id;
    ADD_FAILURE() << "no task for " << objective;
    return {};
  }
  orch::record::TaskRecord final_record(const std::string& task) {
    auto done = core->waits().wait_record(task, CancelToken::never());
    EXPECT_TRUE(done && *done);
    return done && *done ? **done : orch::record::TaskRecord{};
  }
};

using Lines = std::vector<std::string>;

TEST(AgentCommandsE2E, WithoutAnOrchestratorEveryCommandSaysThereIsOneAgent) {
  // A window of the one agent lists no orchestration command; the commands themselves, run
  // in it, answer only that, whatever their arguments.
  TeamWindow w(false);
  EXPECT_EQ(w.run("/board"), Lines{"warning: Unknown command /board. /help lists commands."});
  const std::vector<std::pair<std::string, std::string>> lines = {{"agent", ""},
                                                                  {"agent", "new bob"},
                                                                  {"agent", "frobnicate"},
                                                                  {"task", ""},
                                                                  {"task", "bob look"},
                                                                  {"task", "answer x"},
                                                                  {"board", ""},
                                                                  {"board", "   "},
                                                                  {"board", "add a thing"},
                                                                  {"board", "nonsense"},
                                                                  {"schedules", ""},
                                                                  {"schedules", "run s-1"},
                                                                  {"schedules", "restart"}};
  for (const auto& [name, args] : lines) {
    std::optional<Result<command::Reply>> reply;
    for (const auto& c : builtins::agents())
      if (c->name() == name) reply.emplace(c->run(w.ix(), args));
    ASSERT_TRUE(reply && *reply) << name;
    EXPECT_EQ(w.lines(**reply), Lines{"muted: This app runs a single agent."})
        << name << " " << args;
  }
}

TEST(AgentCommandsE2E, GrammarMessagesAreWarningsAndControlFailuresAreErrors) {
  TeamWindow w;
  w.agent("bob");
  EXPECT_EQ(w.run("/agent"),
            Lines{"warning: usage: /agent new <name> [provider:model] | pause|resume|end <name> "
                  "| message <name> <text>"});
  EXPECT_EQ(w.run("/agent pause"), Lines{"warning: /agent pause needs an agent name"});
  EXPECT_EQ(w.run("/task"),
            Lines{"warning: usage: /task <agent> <objective> | cancel <task> | retry <task> | "
                  "answer <task> <question> once|session|always|deny"});
  EXPECT_EQ(w.run("/task answer t-1 once"),
            Lines{"warning: usage: /task answer <task> <question> once|session|always|deny"});
  EXPECT_EQ(w.run("/task answer t-1 q-1 Always"),
            Lines{"warning: `Always`: answer once, session, always or deny"});
  EXPECT_EQ(w.run("/board move w-1 sideways"),
            Lines{"warning: usage: /board add <title> | done <item> | move <item> "
                  "todo|doing|done | give <item> <agent> | remove <item>"});
  EXPECT_EQ(w.run("/schedules restart s-1"),
            Lines{"warning: usage: /schedules [run|pause|resume|stop <schedule>]"});
  // control's own refusals and the orchestrator's, as one error line each; nothing submitted.
  EXPECT_EQ(w.run("/task bob"), Lines{"error: /task: a task needs an objective"});
  EXPECT_EQ(w.run("/task bob    "), Lines{"error: /task: a task needs an objective"});
  EXPECT_EQ(w.run("/agent message bob"), Lines{"error: /agent: a message needs text"});
  EXPECT_EQ(w.run("/task nobody look around"), Lines{"error: /task: no agent named `nobody`"});
  EXPECT_EQ(w.run("/task cancel t-404"), Lines{"error: /task: no task `t-404`"});
  EXPECT_EQ(w.run("/board give w-404 bob"), Lines{"error: /board: no board item `w-404`"});
  EXPECT_TRUE(w.core->tasks().all().empty());
  EXPECT_EQ(w.run("/schedules run s-1"),
            Lines{"error: /schedules: no schedule `s-1`; nothing is scheduled"});
  EXPECT_EQ(w.run("/schedules   "),
            Lines{"muted: Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the "
                  "stock and send me a summary\"."});
}

// The person's task is submitted as it is: no work submission, receipt or board item is
// written for it, and the same command given twice is two tasks.
TEST(AgentCommandsE2E, ANewAgentIsGivenATaskThatRunsAsSubmitted) {
  TeamWindow w;
  EXPECT_EQ(w.run("/agent new bob"), Lines{"success: bob is ready"});
  EXPECT_EQ(w.run("/agent new carol mock:small ignored"), Lines{"success: carol is ready"});
  ASSERT_TRUE(w.core->agents().agent("carol"));
  EXPECT_EQ(w.core->agents().agent("carol")->spec.model, "mock:small");

  const Lines started = w.run("/task bob look into  the attic");
  const std::string task = w.task_of("look into  the attic");
  EXPECT_EQ(started,
            (Lines{"success: started task " + task, "muted: Follow it with /agents " + task}));
  const orch::record::TaskRecord done = w.final_record(task);
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.owner, "bob");
  EXPECT_EQ(done.result, "done");
  EXPECT_FALSE(done.submission);
  EXPECT_FALSE(done.item);

  // The same command again is a second task, and neither wrote a receipt.
  w.run("/task bob look into  the attic");
  std::size_t tasks = 0;
  for (const auto& t : w.core->tasks().all()) tasks += t.objective == "look into  the attic";
  EXPECT_EQ(tasks, 2U);
  const auto receipts =
      w.core->store().records().list(orch::admission::kSubmissionKind, std::nullopt);
  ASSERT_TRUE(receipts) << receipts.error().message();
  EXPECT_TRUE(receipts->empty());
}

// An agent is ready once added, whatever program its model runs through: whether that
// program is installed shows when its tasks run.
TEST(AgentCommandsE2E, AnAddedAgentIsReadyWhateverItsProgram) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env;
  env.set("VOK_CLAUDE_BIN", (dir / "no-claude").string());
  TeamWindow w;
  EXPECT_EQ(w.run("/agent new coder claude:sonnet"), Lines{"success: coder is ready"});
  ASSERT_TRUE(w.core->agents().agent("coder"));
}

TEST(AgentCommandsE2E, AgentsArePausedResumedMessagedAndEnded) {
  TeamWindow w;
  w.agent("bob");
  EXPECT_EQ(w.run("/agent pause bob"), Lines{"success: bob paused"});
  EXPECT_EQ(w.core->agents().agent("bob")->state, orch::record::AgentState::Suspended);
  EXPECT_EQ(w.run("/agent resume bob"), Lines{"success: bob resumed"});
  EXPECT_NE(w.core->agents().agent("bob")->state, orch::record::AgentState::Suspended);
  EXPECT_EQ(w.run("/agent message bob  the key   is under the mat "),
            Lines{"success: kept for bob's next task"});
  EXPECT_EQ(w.run("/agent end bob"), Lines{"success: bob ended"});
  EXPECT_EQ(w.core->agents().agent("bob")->state, orch::record::AgentState::Terminated);
  EXPECT_EQ(w.run("/agent pause bob"), Lines{"error: /agent: agent `bob` is terminated"});
  EXPECT_EQ(w.run("/agent pause nobody"), Lines{"error: /agent: no agent named `nobody`"});
}

TEST(AgentCommandsE2E, ACancelledTaskEndsAndRunsAgainOnRetry) {
  TeamWindow w;
  w.agent("bob");
  w.model->hold = true;
  w.model->let_go.cancel();  // a stop ends at once
  w.run("/task bob count the stock");
  const std::string task = w.task_of("count the stock");
  (void)w.model->calls_seen.sleep_for(std::chrono::hours(1));  // the turn is under way

  EXPECT_EQ(w.run("/task cancel " + task), Lines{"success: cancelled " + task});
  EXPECT_EQ(w.core->tasks().task(task)->state, TaskState::Cancelled);

  w.model->hold = false;
  w.core->waits().wait_drivers();  // its driver has given the task back: a retry may take it now
  EXPECT_EQ(w.run("/task retry " + task), Lines{"success: running " + task + " again"});
  const orch::record::TaskRecord again = w.final_record(task);
  EXPECT_EQ(again.state, TaskState::Done);
  EXPECT_EQ(again.result, "done");
  EXPECT_EQ(
      w.run("/task retry " + task),
      Lines{"error: /task: task " + task + " is done; only a failed or cancelled task runs again"});
}

TEST(AgentCommandsE2E, ACancelWhoseStopIsHeldBackReturnsAtItsLimit) {
  TeamWindow w(true, true);  // the task's stop is held back until let_go
  w.agent("bob");
  w.run("/task bob count the stock");
  const std::string task = w.task_of("count the stock");
  (void)w.model->calls_seen.sleep_for(std::chrono::hours(1));  // its driver is under way

  // However short the limit, the task cannot end before the test lets it go.
  const auto reply = builtins::views::control_cmd(
      w.ix(), orchestration::parse_task("cancel " + task),
      orchestration::ControlLimits{.cancel_wait = std::chrono::milliseconds(20)});
  ASSERT_TRUE(reply);
  EXPECT_EQ(w.lines(*reply), Lines{"warning: " + task + " is still stopping"});
  EXPECT_FALSE(orch::record::is_finished(w.core->tasks().task(task)->state));

  // The cancellation went on: let go, and the task ends cancelled.
  w.model->let_go.cancel();
  EXPECT_EQ(w.final_record(task).state, TaskState::Cancelled);
}

TEST(AgentCommandsE2E, ACancelWaitsForTheTasksBelowTheCancelledOne) {
  TeamWindow w(true, true);
  w.model->hold_roots = false;  // only the task below has its stop held back
  w.agent("bob");
  w.run("/task bob count the stock");
  const std::string root = w.task_of("count the stock");
  const auto child =
      w.core->runs().create_run("bob", orch::spec::TaskSpec("count the shelves"),
                                orch::record::Origin::external(), root, std::nullopt);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(w.core->runs().start(*child));

  const auto reply = builtins::views::control_cmd(
      w.ix(), orchestration::parse_task("cancel " + root),
      orchestration::ControlLimits{.cancel_wait = std::chrono::milliseconds(20)});
  ASSERT_TRUE(reply);
  EXPECT_EQ(w.lines(*reply), Lines{"warning: " + root + " is still stopping"});
  EXPECT_FALSE(orch::record::is_finished(w.core->tasks().task(*child)->state));

  w.model->let_go.cancel();
  EXPECT_EQ(w.final_record(*child).state, TaskState::Cancelled);
  EXPECT_EQ(w.final_record(root).state, TaskState::Cancelled);
  // Once everything below it has ended, the same command waits for nothing more.
  EXPECT_EQ(w.run("/task cancel " + root), Lines{"success: cancelled " + root});
}

TEST(AgentCommandsE2E, AnAnswerNamesTheQuestionItIsFor) {
  TeamWindow w;
  w.agent("bob");
  w.model->hold = true;
  w.run("/task bob write the report");
  const std::string task = w.task_of("write the report");
  (void)w.model->calls_seen.sleep_for(std::chrono::hours(1));
  const auto ask = [&] {
    const auto asked = w.core->tasks().update_task(task, [](orch::record::TaskRecord& t) {
      t.question = orch::record::Question::ask({}, orch::record::now_ms());
    });
    EXPECT_TRUE(asked && asked->question);
    return asked && asked->question ? asked->question->id : std::string();
  };
  const std::vector<std::pair<std::string, std::string>> ids = {{task, "{task}"}};

  const std::string first = ask();
  EXPECT_EQ(w.run("/task answer " + task + " " + first + " session", ids),
            Lines{"success: {task}: allowed"});
  EXPECT_EQ(w.run("/task answer " + task + " " + first + " once", ids),
            Lines{"error: /task: task {task} waits for no answer"});

  const std::string second = ask();
  EXPECT_EQ(w.run("/task answer " + task + " " + first + " deny", ids),
            Lines{"error: /task: that approval is no longer pending"});
  EXPECT_FALSE(w.core->tasks().task(task)->question->answer);  // the stale answer went nowhere
  EXPECT_EQ(w.run("/task answer " + task + " " + second + " no", ids),
            Lines{"success: {task}: declined"});
  EXPECT_EQ(w.core->tasks().task(task)->question->answer, orch::ApprovalDecision::Deny);
  w.model->let_go.cancel();
}

TEST(AgentCommandsE2E, TheBoardIsChangedByCommandsAndShownWhenBlank) {
  TeamWindow w;
  w.agent("bob");
  EXPECT_EQ(w.run("/board"),
            Lines{"muted: There are no boards yet. Add an item with /board add <title>, or ask "
                  "in words."});

  const Lines added = w.run("/board add Draft   the guide");
  const auto items = orch::board::board_items(*w.core);
  ASSERT_EQ(items.size(), 1U);
  const std::string item = items[0].id;
  const std::string board = items[0].board;
  const std::vector<std::pair<std::string, std::string>> ids = {{item, "{item}"},
                                                                {board, "{board}"}};
  EXPECT_EQ(added, Lines{"success: " + item + " [todo] Draft   the guide"});
  w.run("/board add Check the pages");
  std::string second;
  for (const auto& i : orch::board::board_items(*w.core))
    if (i.title == "Check the pages") second = i.id;
  const std::vector<std::pair<std::string, std::string>> both = {
      {item, "{item}"}, {second, "{second}"}, {board, "{board}"}};
  EXPECT_EQ(w.run("/board move " + second + " in progress", both),
            Lines{"success: {second} [doing] Check the pages"});
  EXPECT_EQ(w.run("/board done " + item, both), Lines{"success: {item} [done] Draft   the guide"});
  EXPECT_EQ(w.run("/board remove " + second, both), Lines{"success: removed \"Check the pages\""});

  const Lines given = w.run("/board give " + item + " bob", both);
  const std::string task = w.task_of("Draft   the guide");
  EXPECT_EQ(given,
            (Lines{"success: started task " + task, "muted: Follow it with /agents " + task}));
  const orch::record::TaskRecord done = w.final_record(task);
  EXPECT_EQ(done.state, TaskState::Done);
  EXPECT_EQ(done.item, item);  // the task serves the item given

  const std::string header =
      R"j({"type":"table","columns":[{"title":"item","align":"left"},{"title":"owner","align":"left"},{"title":"title","align":"left"}],"rows":[)j";
  w.core->waits().wait_drivers();  // the item follows the task's end after the end is announced
  EXPECT_EQ(
      w.run("/board", both),
      (Lines{
          "# Board · {board}", "# Done (1)",
          header + R"j({"cells":[{"text":"{item}"},{"text":"bob"},{"text":"Draft the guide"}]}]})j",
          "muted: /board add <title> · done <item> · move <item> todo|doing|done · give "
          "<item> <agent> · remove <item>"}));
}

TEST(AgentCommandsE2E, ASchedulesViewsReportAndCalendarFollowItsControls) {
  TeamWindow w;
  w.agent("bob");
  const vok_core::schedule::When weekdays{
      .at = "09:00", .days = {"mon", "tue", "wed", "thu", "fri"}, .tz = "UTC"};
  const orch::schedule::ScheduleRecord made = VOK_MUST(orch::scheduling::schedule_with(
      *w.core, "bob", orch::spec::TaskSpec("summarise what changed in notes/"), weekdays, {}));
  ASSERT_TRUE(made.next_ms);
  orch::Orchestrator& o = *w.ix().orchestrator();

  auto views = orchestration::schedules(o, std::nullopt);
  ASSERT_EQ(views.size(), 1U);
  EXPECT_EQ(views[0].id, made.id);
  EXPECT_EQ(views[0].says, "every weekday at 09:00");
  EXPECT_EQ(views[0].state, "scheduled");
  EXPECT_EQ(views[0].status, "next " + *views[0].next);
  EXPECT_EQ(views[0].next_ms, made.next_ms);
  const Lines listed = w.run("/schedules");
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_NE(listed[0].find("\"" + made.id + "\""), std::string::npos) << listed[0];
  EXPECT_NE(listed[0].find("\"next " + *views[0].next + "\""), std::string::npos) << listed[0];

  // The calendar of the week from the next run on plans each weekday's start.
  const orchestration::CalendarPeriod week{
      .from_ms = *made.next_ms, .to_ms = *made.next_ms + 7 * 86'400'000ULL, .timezone = "UTC"};
  auto doc = orchestration::schedule_calendar(o, week);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->events.size(), 5U);
  EXPECT_EQ(doc->events.at(0).id, made.id + "-" + std::to_string(*made.next_ms));

  // Paused: the view says so and the calendar plans nothing; resumed, both come back.
  EXPECT_EQ(w.run("/schedules pause " + made.id).at(0).rfind("success: ", 0), 0U);
  EXPECT_EQ(orchestration::schedules(o, std::nullopt).at(0).status, "paused");
  EXPECT_TRUE(VOK_MUST(orchestration::schedule_calendar(o, week)).events.empty());
  EXPECT_EQ(w.run("/schedules resume " + made.id).at(0).rfind("success: ", 0), 0U);
  EXPECT_EQ(VOK_MUST(orchestration::schedule_calendar(o, week)).events.size(), 5U);
  EXPECT_TRUE(orchestration::schedule_runs(o, made.id, 10).empty());

  EXPECT_EQ(w.run("/schedules stop " + made.id).at(0).rfind("success: ", 0), 0U);
  EXPECT_TRUE(orchestration::schedules(o, std::nullopt).empty());
  EXPECT_EQ(w.run("/schedules"),
            Lines{"muted: Nothing is scheduled. Ask in words: \"every day at 2 AM, recount the "
                  "stock and send me a summary\"."});
}

}  // namespace
}  // namespace vok_interact::interaction
