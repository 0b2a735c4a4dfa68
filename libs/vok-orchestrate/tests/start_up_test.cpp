// Building a project's orchestrator over a facade: what its start-up restarts, what it leaves
// to the next start, a failure of its late steps, its tools, its event feed (a lag of the
// core's feed passed on), the team's cancel and wait, and the chat waits; and two processes on
// one store, the first killed with its task claimed.
#include "vok_orchestrate/project/project_orchestrator.hpp"

#include <algorithm>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "test_driver.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/chat_wait.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/child_process.hpp"

namespace vok_orchestrate::testing {
namespace {

using core::OrchestratorBuilder;
using core::ProjectOrchestrator;
using record::AgentRecord;
using record::TaskRecord;
using record::TaskState;

AgentRecord start_up_agent(const std::string& project, std::string name) {
  AgentRecord a;
  a.name = std::move(name);
  a.project = project;
  a.scope = project + "-" + a.name;
  a.spec = spec::AgentSpec(a.name);
  a.created_ms = 1;
  return a;
}

// A facade on a scratch root, a project that needs no stored row, and the tests' driver.
struct StartUp {
  vok_sdk::testing::CleanEnv clean;
  vok_sdk::testing::Facade facade;
  vok_core::Project project = vok_core::Project::create("demo", "a demo project");
  TestDriver driver;

  std::string id() const { return project.id.str(); }
  const vok_store::Store& store() const { return facade.store(); }
  void save(const TaskRecord& task) const { ASSERT_TRUE(record::save_task(store(), task)); }
  void save(const AgentRecord& agent) const { ASSERT_TRUE(record::save_agent(store(), agent)); }
  TaskRecord task(std::string id, TaskState state = TaskState::Running) const {
    TaskRecord t = core_task(std::move(id), this->id());
    t.state = state;
    t.attempts = 1;
    return t;
  }
  OrchestratorBuilder builder() {
    OrchestratorBuilder b(facade.vok, project);
    b.driver(driver.driver());
    return b;
  }
  std::optional<TaskRecord> stored(const std::string& id) const {
    auto got = record::get_task(store(), id);
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
};

std::vector<event::OrchEvent> start_up_events(const core::Inner& core) {
  auto got = core.events().events_after(0, 1000);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::vector<event::OrchEvent>{};
}

// The reasons of the task_queued events of `task`, in order.
std::vector<std::string> queued_reasons(const core::Inner& core, const std::string& task) {
  std::vector<std::string> out;
  for (const event::OrchEvent& e : start_up_events(core))
    if (const auto* q = std::get_if<event::kind::TaskQueued>(&e.kind); q && q->task == task)
      out.push_back(q->reason);
  return out;
}

TEST(StartUp, RestartsWhatItCanAndFailsTheTasksOfAgentsThatAreGone) {
  StartUp s;
  s.save(start_up_agent(s.id(), "writer"));
  TaskRecord asked = s.task("t-asked");
  vok_runtime::approval::ApprovalRequest request;
  request.action = "fs.write";
  asked.question = record::Question::ask(std::move(request), 1);
  s.save(asked);
  s.save(s.task("t-queued"));
  TaskRecord orphan = s.task("t-orphan");
  orphan.owner = "gone";
  s.save(orphan);

  auto built = s.builder().build();
  ASSERT_TRUE(built) << built.error().message();
  const core::Inner& core = *(*built)->core();
  (*built)->core()->waits().wait_drivers();

  // The one waiting for an answer is restarted without a queued event.
  EXPECT_TRUE(queued_reasons(core, "t-asked").empty());
  EXPECT_EQ(queued_reasons(core, "t-queued"),
            std::vector<std::string>{"continues after a restart"});
  EXPECT_EQ(s.stored("t-asked")->state, TaskState::Done);  // the tests' driver ran both
  EXPECT_EQ(s.stored("t-queued")->state, TaskState::Done);
  const auto failed = s.stored("t-orphan");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, TaskState::Failed);
  EXPECT_EQ(failed->error, "interrupted: the process stopped while it ran; its agent is gone");
}

TEST(StartUp, EachResumableTaskIsTakenUpInTurnAndAGoneAgentsTaskFailsInTheBackground) {
  StartUp s;
  s.save(start_up_agent(s.id(), "writer"));
  s.save(s.task("t-1"));
  TaskRecord orphan = s.task("t-2");
  orphan.owner = "gone";
  s.save(orphan);

  auto built = s.builder().build();
  ASSERT_TRUE(built) << built.error().message();
  (*built)->core()->waits().wait_drivers();

  // The task before the orphan is announced before the orphan's end: each task is taken up in
  // its turn, and the orphan's failure is settled on a thread of its own after that.
  std::optional<std::size_t> queued;
  std::optional<std::size_t> orphan_end;
  const auto events = start_up_events(*(*built)->core());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* q = std::get_if<event::kind::TaskQueued>(&events[i].kind);
        q && q->task == "t-1")
      queued = i;
    if (const auto* f = std::get_if<event::kind::TaskFinished>(&events[i].kind);
        f && f->task == "t-2")
      orphan_end = i;
  }
  ASSERT_TRUE(queued);
  ASSERT_TRUE(orphan_end);
  EXPECT_LT(*queued, *orphan_end);
  EXPECT_EQ(s.stored("t-2")->error,
            "interrupted: the process stopped while it ran; its agent is gone");
  EXPECT_EQ(s.stored("t-1")->state, TaskState::Done);
}

TEST(StartUp, WithoutRestartTheRecordsAreSettledAndNothingRuns) {
  StartUp s;
  s.save(start_up_agent(s.id(), "writer"));
  s.save(s.task("t-1"));
  auto built = s.builder().restart(false).build();
  ASSERT_TRUE(built) << built.error().message();
  (*built)->core()->waits().wait_drivers();
  const auto stored = s.stored("t-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::Queued);
  EXPECT_EQ(stored->waiting_on, "continues after a restart");
  EXPECT_EQ(stored->attempts, 1u);  // no attempt began
  EXPECT_FALSE(stored->execution_owner);
  for (const event::OrchEvent& e : start_up_events(*(*built)->core()))
    EXPECT_NE(e.type(), "task_started");
}

TEST(StartUp, AFailureAfterTheRestartStopsTheRestartedTasksBeforeItIsReturned) {
  StartUp s;
  s.save(start_up_agent(s.id(), "writer"));
  s.save(s.task("t-1"));
  std::promise<void> running;
  auto began = running.get_future();
  s.driver.script("t-1", [&](core::Inner& core, const std::string& task,
                             const vok_os::sync::CancelToken& cancel) {
    running.set_value();
    while (!cancel.sleep_for(std::chrono::hours(1))) {
    }
    return driver_outcome_of_stop(core, task);
  });
  struct StepCase {
    std::string name;
    bool runs_fail;
  };
  bool first = true;
  for (const StepCase& c : std::vector<StepCase>{{"the runs", true}, {"the reports", false}}) {
    SCOPED_TRACE(c.name);
    if (!first) {
      running = std::promise<void>();
      began = running.get_future();
    }
    first = false;
    const auto fail = [&](core::Inner&) -> Status {
      began.wait();  // the restarted task runs
      return std::unexpected(OrchError::not_allowed("the automations could not go on"));
    };
    core::AutomationStartUp steps = core::automation_start_up();
    if (c.runs_fail)
      steps.recover_runs = fail;
    else
      steps.deliver_reports = fail;
    auto built = s.builder().automations(std::move(steps)).build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "the automations could not go on");
    // Nothing runs on: the task is left to the next start, its claim given back.
    const auto stored = s.stored("t-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, TaskState::Queued);
    EXPECT_EQ(stored->waiting_on, "continues after a restart");
    EXPECT_FALSE(stored->execution_owner);
    EXPECT_FALSE(stored->pid);
  }
}

TEST(StartUp, CapabilitiesNameEachToolOnceInTheOrderOffered) {
  vok_sdk::testing::CleanEnv clean;
  vok_sdk::testing::Facade facade(std::make_shared<vok_sdk::testing::Recorded>("[]"),
                                  vok_sdk::testing::builder()
                                      .tool(vok_sdk::testing::Named::of("web"))
                                      .features({.web = false}));
  facade.vok.parts_mut().per_agent = {std::make_shared<vok_sdk::testing::Agents>("web"),
                                      std::make_shared<vok_sdk::testing::Agents>("browser")};
  OrchestratorBuilder b(facade.vok, vok_core::Project::create("demo", "x"));
  auto built = b.restart(false).build();
  ASSERT_TRUE(built) << built.error().message();
  const std::vector<std::string> names = (*built)->capabilities();
  std::vector<std::string> engine;
  const vok_tools::Registry offered =
      vok_runtime::engine::tools_for(*facade.vok.engine(), (*built)->project());
  for (const auto& a : offered.adapters()) engine.push_back(a->name());
  ASSERT_FALSE(engine.empty());
  std::vector<std::string> expected;
  for (const std::string& n : engine)
    if (std::ranges::find(expected, n) == expected.end()) expected.push_back(n);
  expected.push_back("browser");  // "web" is there already, in the engine's place
  EXPECT_EQ(names, expected);
  EXPECT_EQ(std::ranges::count(names, "web"), 1);
}

// "rows.list" answers an array of 30 short names (about 300 bytes of JSON).
class StartUpRows final : public vok_tools::Adapter {
 public:
  std::string name() override { return "rows"; }
  std::vector<vok_core::ActionDescriptor> actions() override {
    return {vok_core::ActionDescriptor::create("rows.list", "Lists the rows",
                                               vok_core::action::RiskTier::Read)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    vok_tools::Value rows = vok_tools::Value::array();
    for (int i = 0; i < 30; ++i) rows.push_back(fmt::format("item-{:02}", i));
    return vok_tools::ActionOutput(vok_tools::Value{{"rows", std::move(rows)}});
  }
};

TEST(StartUp, ANamedProfileShowsResultRowsAsTheEnvironmentSays) {
  namespace t = vok_sdk::testing;
  struct Case {
    const char* inline_rows;
    bool shown;  // whether the card holds the array itself
  };
  for (const Case c : {Case{"0", false}, Case{"1", true}}) {
    SCOPED_TRACE(c.inline_rows);
    t::CleanEnv clean;
    const std::string script = t::script(
        {t::step("", t::call("rows.list", vok_core::json::Value::object())), t::step("done")});
    t::Facade facade(
        std::make_shared<t::Recorded>(script),
        t::builder({{"VOK_INLINE_ROWS", c.inline_rows}}).tool(std::make_shared<StartUpRows>()));
    OrchestratorBuilder b(facade.vok, vok_core::Project::create("demo", "x"));
    b.profile("named", "a named profile", vok_runtime::profile::AgentProfile::builder().build());
    auto built = b.restart(false).build();
    ASSERT_TRUE(built) << built.error().message();
    core::Inner& core = *(*built)->core();
    spec::AgentSpec writer("writer");
    writer.profile_name = "named";
    auto agent = core.agents().spawn_record(std::move(writer), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt);
    ASSERT_TRUE(agent) << agent.error().message();
    auto task = core.runs().create_run(agent->name, spec::TaskSpec("list the rows"),
                                       record::Origin::external(), std::nullopt, std::nullopt);
    ASSERT_TRUE(task) << task.error().message();
    ASSERT_TRUE(core.runs().start(*task));
    core.waits().wait_drivers();

    auto stored = record::get_task(facade.store(), *task);
    ASSERT_TRUE(stored && *stored);
    ASSERT_EQ((*stored)->tool_calls.size(), 1u) << (*stored)->error.value_or("");
    const std::string& summary = (*stored)->tool_calls[0].summary;
    EXPECT_EQ(summary.find("item-00") != std::string::npos, c.shown) << summary;
    EXPECT_EQ(summary == "rows=30 items", !c.shown) << summary;
  }
}

TEST(StartUp, TheFeedCarriesTheCoresEventsAsJson) {
  StartUp s;
  auto built = s.builder().build();
  ASSERT_TRUE(built);
  auto feed = (*built)->subscribe();
  (*built)->core()->events().emit(event::kind::TaskQueued{"t-9", "capacity"});
  const auto deadline = vok_os::sync::Clock::now() + std::chrono::seconds(10);
  auto got = feed.recv_until(vok_os::sync::CancelToken::never(), deadline);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["type"], "task_queued");
  EXPECT_EQ((*got)["task"], "t-9");
  EXPECT_EQ((*got)["reason"], "capacity");
  EXPECT_EQ((*got)["project"], s.id());
}

// The forwarder held back while the core's feed overflows: the subscribers are told how many
// events they missed, then get the oldest the feed still held.
TEST(StartUp, ALagOfTheCoresFeedReachesTheSubscribersWithItsCount) {
  auto feed = core::Feed::channel(4);
  auto from = feed.subscribe();
  auto out = OrchEvents::channel(16);
  auto subscriber = out.subscribe();
  for (int i = 1; i <= 7; ++i)
    feed.send(core::Published(event::OrchEvent{
        .project = "p", .kind = event::kind::TaskQueued{fmt::format("t-{}", i), "capacity"}}));
  { auto gone = std::move(feed); }  // the forwarder ends once it has drained the feed
  core::forward_feed(std::move(from), out, vok_os::sync::CancelToken::never());

  auto lag = subscriber.try_recv();
  ASSERT_FALSE(lag) << vok_core::json::dump(*lag);
  EXPECT_EQ(lag.error(), (vok_os::sync::BroadcastError{vok_os::sync::WaitError::lagged, 3}));
  for (int i = 4; i <= 7; ++i) {
    auto got = subscriber.try_recv();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ((*got)["task"], fmt::format("t-{}", i));
  }
  EXPECT_EQ(subscriber.try_recv().error().reason, vok_os::sync::WaitError::empty);
}

// ---- the team's cancel and wait ----

// A parent that, once cancelled, still admits a child before it ends (its turn was delegating
// when the cancel came): the wait covers the child too, and is not over while the child is
// open; the child is stopped, and ends cancelled once its driver runs.
TEST(TeamControl, CancelAndWaitWaitsForAChildAdmittedWhileItsParentStopped) {
  StartUp s;
  std::promise<void> parent_running;
  s.driver.script("t-parent", [&](core::Inner& core, const std::string& task,
                                  const vok_os::sync::CancelToken& cancel) {
    parent_running.set_value();
    while (!cancel.sleep_for(std::chrono::hours(1))) {
    }
    TaskRecord child = s.task("t-child", TaskState::Queued);
    child.attempts = 0;
    child.parent = task;
    EXPECT_TRUE(record::save_task(s.store(), child));
    EXPECT_TRUE(core.tasks().add_task(child));
    core.tasks().update_task(task, [](TaskRecord& r) { r.children.push_back("t-child"); });
    return driver_outcome_of_stop(core, task);
  });
  auto built = s.builder().build();
  ASSERT_TRUE(built);
  ProjectOrchestrator& orch = **built;
  TaskRecord parent = s.task("t-parent", TaskState::Queued);
  parent.attempts = 0;
  s.save(parent);
  ASSERT_TRUE(orch.core()->tasks().add_task(parent));
  ASSERT_TRUE(orch.core()->runs().start("t-parent"));
  parent_running.get_future().wait();

  // The child is admitted but not yet driven: it stays open whatever stops it.
  auto first = orch.team().control().cancel_and_wait("t-parent", std::chrono::milliseconds(500));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(*first);
  auto child = orch.core()->tasks().task("t-child");
  ASSERT_TRUE(child);
  EXPECT_FALSE(record::is_finished(child->state));

  ASSERT_TRUE(orch.core()->runs().start("t-child"));
  auto second = orch.team().control().cancel_and_wait("t-parent", std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*second);
  EXPECT_EQ(orch.core()->tasks().task("t-parent")->state, TaskState::Cancelled);
  EXPECT_EQ(orch.core()->tasks().task("t-child")->state, TaskState::Cancelled);
}

// ---- chat waits ----

std::string start_up_chat(const StartUp& s) {
  auto r =
      vok_runtime::session::SessionRecord::empty(vok_core::SessionId::create(), s.project.id,
                                                 vok_runtime::session::CarryPolicy{}, std::nullopt);
  EXPECT_TRUE(s.store().sessions().create(r.id.str(), s.id(), *vok_core::json::to_value(r)));
  return r.id.str();
}

std::size_t start_up_posts(const StartUp& s, const std::string& chat) {
  auto got = vok_runtime::session::posts(*s.facade.vok.engine(), chat, 0, 100);
  EXPECT_TRUE(got) << got.error().message();
  return got ? got->size() : 0;
}

TEST(ChatWait, AResultTheWaitingChatTookIsNeverPostedAndAnAbandonedWaitPostsItOnce) {
  StartUp s;
  auto built = s.builder().build();
  ASSERT_TRUE(built);
  ProjectOrchestrator& orch = **built;
  const std::string chat = start_up_chat(s);
  const auto add = [&](const std::string& id) {
    TaskRecord t = s.task(id, TaskState::Queued);
    t.attempts = 0;
    t.report_to = chat;
    t.reported = false;
    s.save(t);
    ASSERT_TRUE(orch.core()->tasks().add_task(t));
  };

  // Found ended and taken: returned, marked reported, not posted; without a chat nothing is
  // marked.
  for (const std::string id : {"t-took", "t-plain"}) {
    TaskRecord t = s.task(id, TaskState::Done);
    t.result = "ok";
    t.report_to = chat;
    t.reported = false;
    s.save(t);
    ASSERT_TRUE(orch.core()->tasks().add_task(t));
  }
  auto took = orch.wait_in("t-took", chat, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(took && *took) << (took ? "" : took.error().message());
  EXPECT_EQ((*took)->state, TaskState::Done);
  EXPECT_TRUE(s.stored("t-took")->reported);
  auto plain = orch.wait_in("t-plain", std::nullopt, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(plain && *plain);
  EXPECT_FALSE(s.stored("t-plain")->reported);
  EXPECT_EQ(start_up_posts(s, chat), 0u);
  // One that ended done without an answer, taken by the chat that waited: the chat has its
  // end, so nothing is owed to it, now or at the next start.
  {
    TaskRecord t = s.task("t-silent", TaskState::Done);
    t.report_to = chat;
    t.reported = false;
    s.save(t);
    ASSERT_TRUE(orch.core()->tasks().add_task(t));
  }
  auto silent = orch.wait_in("t-silent", chat, vok_os::sync::CancelToken::never());
  ASSERT_TRUE(silent && *silent);
  EXPECT_TRUE(s.stored("t-silent")->reported);
  EXPECT_EQ(start_up_posts(s, chat), 0u);

  // Ended while the wait was registered, then the wait given up: posted once, at the release.
  add("t-left");
  Gate gate;
  s.driver.script("t-left", gate.script("left for the chat"));
  ASSERT_TRUE(orch.core()->runs().start("t-left"));
  vok_os::sync::CancelToken give_up;
  {
    core::ChatWait registered = core::chat_wait(orch.core(), "t-left", chat);
    gate.open();
    orch.core()->waits().wait_drivers();
    EXPECT_EQ(s.stored("t-left")->state, TaskState::Done);
    EXPECT_EQ(start_up_posts(s, chat), 0u);  // held back while the chat waits
  }
  EXPECT_EQ(start_up_posts(s, chat), 1u);
  EXPECT_TRUE(s.stored("t-left")->reported);

  // A wait cancelled before the task ends posts nothing then; the task posts when it ends.
  add("t-later");
  Gate later;
  s.driver.script("t-later", later.script("later"));
  ASSERT_TRUE(orch.core()->runs().start("t-later"));
  give_up.cancel();
  auto abandoned = orch.wait_in("t-later", chat, give_up);
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(*abandoned);
  EXPECT_EQ(start_up_posts(s, chat), 1u);
  later.open();
  orch.core()->waits().wait_drivers();
  EXPECT_EQ(start_up_posts(s, chat), 2u);
}

// ---- two processes ----

// The first process claims the task and is killed with the claim in place: while it lives a
// new orchestrator leaves the task alone; after the kill the next one resumes and runs it.
TEST(TwoProcesses, ATaskClaimedByAKilledProcessIsResumedByTheNextStart) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const vok_core::Project project = vok_core::Project::create("demo", "x");
  const std::string p = project.id.str();
  {
    const vok_store::Store store = vok_test::open_store(root.path());
    ASSERT_TRUE(record::save_agent(store, start_up_agent(p, "writer")));
    TaskRecord t = core_task("t-1", p);
    t.attempts = 1;
    t.state = TaskState::Running;
    ASSERT_TRUE(record::save_task(store, t));
  }  // closed: the holder opens the folder itself
  vok_test::ChildProcess holder(vok_test::beside_test("vok_orchestrate_test_holder"),
                                {root.path().string(), p, "t-1"});
  ASSERT_EQ(holder.line(), "held");

  auto vok = VOK_MUST(vok_sdk::testing::builder()
                          .store_root(root.path())
                          .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                          .critic(false)
                          .build());
  TestDriver driver;
  const auto build = [&] {
    OrchestratorBuilder b(vok, project);
    b.driver(driver.driver());
    return b.build();
  };
  {
    auto first = build();
    ASSERT_TRUE(first) << first.error().message();
    (*first)->core()->waits().wait_drivers();
    const auto kept = record::get_task(*vok.engine()->store(), "t-1");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->state, TaskState::Running);  // never driven here
    EXPECT_EQ((*kept)->pid, static_cast<std::uint32_t>(holder.pid()));
    EXPECT_TRUE(queued_reasons(*(*first)->core(), "t-1").empty());
  }
  holder.kill();
  auto second = build();
  ASSERT_TRUE(second) << second.error().message();
  (*second)->core()->waits().wait_drivers();
  EXPECT_EQ(queued_reasons(*(*second)->core(), "t-1"),
            std::vector<std::string>{"continues after a restart"});
  const auto ran = record::get_task(*vok.engine()->store(), "t-1");
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ((*ran)->state, TaskState::Done);
  EXPECT_EQ((*ran)->attempts, 2u);
  EXPECT_FALSE((*ran)->execution_owner);
}

// A process killed in the middle of a task's turn, and the next one on the same store: the
// task waits for the answer it was asked, continues, or fails for the change it cut short.
TEST(TwoProcesses, ATurnKilledMidwayIsSettledByTheNextStartAsItWasLeft) {
  struct CrashCase {
    std::string mode;
    TaskState settled;
    std::optional<std::string> waiting_on;
    std::optional<std::string> error;
    std::vector<std::string> queued;
    TaskState finally;
  };
  const std::string cut_text =
      "interrupted: the process stopped while it ran during fs.write, which may or may not have "
      "happened. Check, then run the task again";
  const std::vector<CrashCase> cases = {
      {"plain",
       TaskState::Queued,
       "continues after a restart",
       std::nullopt,
       {"continues after a restart"},
       TaskState::Done},
      {"asked", TaskState::Waiting, "your answer", std::nullopt, {}, TaskState::Done},
      {"cut", TaskState::Failed, std::nullopt, cut_text, {}, TaskState::Failed},
  };
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.mode);
    vok_sdk::testing::CleanEnv clean;
    vok_test::TempDir root;
    const vok_core::Project project = vok_core::Project::create("demo", "x");
    const std::string p = project.id.str();
    {
      const vok_store::Store store = vok_test::open_store(root.path());
      ASSERT_TRUE(record::save_agent(store, start_up_agent(p, "writer")));
      ASSERT_TRUE(record::save_task(store, core_task("t-1", p)));
    }
    vok_test::ChildProcess runner(vok_test::beside_test("vok_orchestrate_test_crash_runner"),
                                  {root.path().string(), p, "t-1", c.mode});
    ASSERT_EQ(runner.line(), "running");
    runner.kill();

    auto vok = VOK_MUST(vok_sdk::testing::builder()
                            .store_root(root.path())
                            .provider(std::make_shared<vok_sdk::testing::Recorded>("[]"))
                            .critic(false)
                            .build());
    {
      OrchestratorBuilder look(vok, project);
      auto settled = look.restart(false).build();
      ASSERT_TRUE(settled) << settled.error().message();
      const auto t = record::get_task(*vok.engine()->store(), "t-1");
      ASSERT_TRUE(t && *t);
      EXPECT_EQ((*t)->state, c.settled);
      EXPECT_EQ((*t)->waiting_on, c.waiting_on);
      EXPECT_EQ((*t)->error, c.error);
      EXPECT_EQ((*t)->attempts, 1u);
      ASSERT_EQ((*t)->tool_calls.size(), 1u);
      EXPECT_EQ((*t)->tool_calls[0].summary, "stopped: the process stopped");
    }
    TestDriver driver;
    OrchestratorBuilder next(vok, project);
    next.driver(driver.driver());
    auto built = next.build();
    ASSERT_TRUE(built) << built.error().message();
    (*built)->core()->waits().wait_drivers();
    EXPECT_EQ(queued_reasons(*(*built)->core(), "t-1"), c.queued);
    const auto t = record::get_task(*vok.engine()->store(), "t-1");
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->state, c.finally);
  }
}

// The orchestrator's task turns run by the facade's settings for turns, those its environment
// holds among them.
TEST(StartUp, TaskTurnsTakeTheFacadesSettingsForTurns) {
  vok_sdk::testing::CleanEnv clean;
  vok_sdk::testing::Facade facade(
      std::make_shared<vok_sdk::testing::Recorded>("[]"),
      vok_sdk::testing::builder({{"VOK_PRELOAD_ACTIONS", "5"}, {"VOK_READY_LIST", "0"}})
          .turn_rules(vok_sdk::TurnRules{.context_budget = std::optional<std::uint32_t>(5000),
                                         .max_steps = 7,
                                         .planner = true}));
  TestDriver driver;
  core::OrchestratorBuilder b(facade.vok, vok_core::Project::create("demo", "x"));
  b.driver(driver.driver());
  auto built = b.build();
  ASSERT_TRUE(built) << built.error().message();
  const core::TurnLimits& limits = (*built)->core()->turns().limits();
  EXPECT_EQ(limits.max_steps, 7u);
  EXPECT_EQ(limits.context_budget, std::optional<std::uint32_t>(5000));
  EXPECT_EQ(limits.preload, 5u);
  EXPECT_FALSE(limits.ready_list);
  EXPECT_TRUE(limits.planner);
  EXPECT_FALSE(limits.critic);  // the tests' facade turns its critic off
  (*built)->core()->waits().wait_drivers();
}

}  // namespace
}  // namespace vok_orchestrate::testing
