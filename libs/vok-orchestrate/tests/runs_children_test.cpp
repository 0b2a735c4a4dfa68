// Delegated children of an automation run and the run's "agents" tool: admission once per
// invocation, its refusals, waiting for the children with the step's capacity given back, and
// the run's tasks cancelled when it stops.
#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "runs_fixture.hpp"
#include "tools_fixture.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/automation/effect.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/runs/children.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/run_guard.hpp"
#include "vok_orchestrate/runs/run_tools.hpp"
#include "vok_orchestrate/tools/agents_tool.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using record::TaskRecord;
using record::TaskState;
using vok_store::records::RecordTransaction;
using vok_tools::Value;

// A run of the "Echo" automation claimed by this core, its first step running, with the agents
// "writer" and "editor" frozen (the editor may delegate to the writer).
struct Delegating : Automated {
  RunRecord run;
  ToolsFixtureBlobs blobs;

  explicit Delegating(bool frozen_model = true) {
    auto editor = core->agents().spawn_record(spec::AgentSpec("editor"), std::nullopt, std::nullopt,
                                              std::nullopt, std::nullopt);
    EXPECT_TRUE(editor) << editor.error().message();
    save(result_draft());
    const RunRecord admitted = this->admitted();
    const auto claimed = runs::claim_run(*core, admitted.id);
    EXPECT_TRUE(claimed && claimed->taken);
    auto changed =
        runs::change_run(*core, admitted.id, [&](RecordTransaction&, RunRecord& r) -> Status {
          r.steps[0].phase = StepPhase::running;
          spec::AgentSpec writer("writer");
          if (frozen_model) writer = std::move(writer).with_model("mock:fast");
          r.agents["writer"] = std::move(writer);
          r.agents["editor"] =
              spec::AgentSpec("editor").with_model("mock:fast").with_delegates_to({"writer"});
          // The run's grant allows the delegations the tests make, with any brief.
          automation::AllowedAction delegate{.action = "agents.delegate",
                                             .per_run = 100,
                                             .quota = {.count = 100, .window_ms = 3'600'000}};
          for (const char* key : {"artifacts", "context", "objective", "to", "wait"})
            delegate.inputs.emplace(key, automation::Bound(automation::bound::Free{}));
          r.revision.draft.authority.actions.push_back(std::move(delegate));
          r.revision.digest = VOK_TRY(r.revision.computed_digest());
          r.descriptors["agents.delegate"] = vok_core::ActionDescriptor::create(
              "agents.delegate", "delegates a task", vok_core::RiskTier::Read);
          return Status{};
        });
    EXPECT_TRUE(changed) << changed.error().message();
    run = changed ? *changed : RunRecord{};
  }

  const std::string& step() const { return run.steps[0].id; }

  runs::RunTools tools(std::optional<std::string> parent = std::nullopt,
                       runs::StepSlots slots = nullptr) {
    return runs::RunTools(core, run, step(), std::move(parent), std::move(slots));
  }

  vok_tools::Result<vok_tools::ActionOutput> call(runs::RunTools& tools, std::string_view action,
                                                  Value input,
                                                  std::optional<std::string> invocation) {
    if (action == "agents.delegate" && invocation) reserve(*invocation, input);
    vok_tools::RunCtx ctx(blobs);
    ctx.invocation = std::move(invocation);
    return tools.run(action, std::move(input), ctx, vok_os::sync::CancelToken::never());
  }

  // The delegation `invocation` with `input` recorded running in the step's project with its
  // effect reserved, as the engine's guarded call leaves it when the tool runs.
  void reserve(const std::string& invocation, const Value& input) {
    const std::string& scope = run.steps[0].scope;
    vok_core::Invocation call =
        vok_core::Invocation::create("agents.delegate", vok_core::RiskTier::Read, input);
    call.id = vok_core::InvocationId(invocation);
    call.status = vok_core::InvocationStatus::Running;
    ASSERT_TRUE(folder.store->invocations().put(scope, call));
    const automation::Effect effect{.run = run.id,
                                    .invocation = invocation,
                                    .project = scope,
                                    .action = call.action,
                                    .digest = VOK_MUST(automation::authority::digest(call)),
                                    .risk = call.risk,
                                    .phase = automation::EffectPhase::running,
                                    .at_ms = now->load(),
                                    .quotas = {}};
    const auto put =
        in_tx([&](RecordTransaction& tx) { return automation::authority::put_effect(tx, effect); });
    ASSERT_TRUE(put) << put.error().message();
  }

  // The script of the child that `invocation` names.
  std::string script_child(const std::string& invocation, Script body) {
    const std::string id = runs::child_task_id(run.id, invocation);
    driver.script(id, std::move(body));
    return id;
  }

  std::vector<TaskRecord> run_tasks() {
    std::vector<TaskRecord> out;
    auto all = record::load_tasks(*folder.store, "p");
    EXPECT_TRUE(all);
    for (auto& t : all->records)
      if (t.run == run.id) out.push_back(t);
    return out;
  }

  std::optional<json::Value> stored(std::string_view kind, const std::string& id) {
    auto got = in_tx([&](RecordTransaction& tx) -> Result<std::optional<json::Value>> {
      return VOK_TRY(tx.get_record(kind, id));
    });
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }

  // A task of the step owned by `owner`, held by this core (as the step's own agent task).
  TaskRecord step_task(const std::string& id, const std::string& owner,
                       std::optional<std::string> parent = std::nullopt) {
    TaskRecord t = TaskRecord::queued(id, "p", owner, spec::TaskSpec("edit"),
                                      record::Origin::external(), spec::Budget{}, {});
    t.run = run.id;
    t.execution_step = step();
    t.execution_scope = run.steps[0].scope;
    t.execution_owner = core->claimant().token;
    t.state = TaskState::Running;
    t.parent = std::move(parent);
    folder.save(t);
    core->tasks().add_task(t);
    return t;
  }
};

Value brief(std::string objective, std::string to = "writer") {
  Value v = Value::object();
  v["to"] = std::move(to);
  v["objective"] = std::move(objective);
  return v;
}

Script done_with(std::string result, std::atomic<int>* runs = nullptr) {
  return [result, runs](core::Inner&, const std::string&, const vok_os::sync::CancelToken&) {
    if (runs != nullptr) ++*runs;
    return core::Final{.result = result, .state = TaskState::Done};
  };
}

TEST(RunChildren, ADelegationIsAdmittedOnceStartedAndWaitedFor) {
  Delegating d;
  std::atomic<int> ran = 0;
  const std::string child = d.script_child("inv-1", done_with("drafted", &ran));
  runs::RunTools tools = d.tools();
  Value input = brief("  draft the notes  ");
  input["context"] = "for Monday";
  const auto out = d.call(tools, "agents.delegate", input, "inv-1");
  ASSERT_TRUE(out) << out.error().message();
  const Value& results = (*out->output)["results"];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["task"], child);
  EXPECT_EQ(results[0]["agent"], "writer");
  EXPECT_EQ(results[0]["state"], "done");
  EXPECT_EQ(results[0]["result"], "drafted");
  EXPECT_TRUE(results[0]["error"].is_null());

  // The child is ordinary admitted work bound to the run, its step and the invocation.
  const auto tasks = d.run_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const TaskRecord& t = tasks[0];
  EXPECT_EQ(t.id, child);
  EXPECT_EQ(t.objective, "  draft the notes  ");
  EXPECT_EQ(t.context, "for Monday");
  EXPECT_EQ(t.execution_step, d.step());
  EXPECT_EQ(t.item, d.run.work);
  EXPECT_FALSE(t.parent);
  ASSERT_TRUE(t.execution_scope && t.conversation && t.submission);
  EXPECT_NE(*t.execution_scope, d.run.steps[0].scope);
  const auto bound = d.stored(runs::kChildKind, child);
  ASSERT_TRUE(bound);
  const auto c = VOK_MUST(json::from_value<runs::Child>(*bound));
  EXPECT_EQ(c, (runs::Child{.run = d.run.id,
                            .step = d.step(),
                            .parent = std::nullopt,
                            .invocation = "inv-1",
                            .digest = VOK_MUST(
                                runs::delegation_digest(d.run.id, d.step(), std::nullopt, input)),
                            .receipt = *t.submission,
                            .task = child}));
  const auto submission = VOK_MUST(
      json::from_value<admission::Submission>(*d.stored(admission::kSubmissionKind, c.receipt)));
  EXPECT_EQ(submission.receipt.origin, "automation-child");
  EXPECT_EQ(submission.receipt.request, "inv-1");
  EXPECT_EQ(submission.receipt.model, "mock:fast");
  EXPECT_EQ(submission.receipt.conversation, *t.conversation);
  // Its conversation is one of the run's: the person's chats pass over it.
  ASSERT_TRUE(*d.folder.store->sessions().get(*t.conversation));
  const auto chats = d.folder.store->sessions().chats_page(std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(chats) << chats.error().message();
  for (const auto& row : chats->rows) EXPECT_NE(row["id"], *t.conversation);

  // The same call again finds the same child and its result: nothing new, nothing run again.
  const auto again = d.call(tools, "agents.delegate", input, "inv-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again->output, *out->output);
  EXPECT_EQ(d.run_tasks().size(), 1u);
  EXPECT_EQ(ran.load(), 1);
  // Another input under the same invocation is another brief.
  const auto other = d.call(tools, "agents.delegate", brief("draft the notes"), "inv-1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "tool error: this delegation identity names another brief");
}

// A child's record: its seven keys in order, a null parent for the step's own turn; read by
// key (a missing parent is none, an unknown key skipped) or as an array of the seven values.
TEST(RunChildren, AChildRecordIsWrittenInOrderAndReadByKeyOrAsAnArray) {
  const runs::Child child{.run = "ar-1",
                          .step = "s1",
                          .parent = std::nullopt,
                          .invocation = "i-1",
                          .digest = "d",
                          .receipt = "wr-1",
                          .task = "t-1"};
  EXPECT_EQ(VOK_MUST(json::to_text(VOK_MUST(json::to_value(child)))),
            R"({"run":"ar-1","step":"s1","parent":null,"invocation":"i-1","digest":"d",)"
            R"("receipt":"wr-1","task":"t-1"})");
  const auto read = [](std::string_view text) {
    return json::from_value<runs::Child>(VOK_MUST(json::parse(text)));
  };
  EXPECT_EQ(VOK_MUST(read(R"({"run":"ar-1","step":"s1","invocation":"i-1","digest":"d",)"
                          R"("receipt":"wr-1","task":"t-1","extra":1})")),
            child);
  runs::Child with_parent = child;
  with_parent.parent = "t-0";
  EXPECT_EQ(VOK_MUST(read(R"(["ar-1","s1","t-0","i-1","d","wr-1","t-1"])")), with_parent);
  const auto missing = read(R"({"run":"ar-1","step":"s1","invocation":"i-1","digest":"d"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("receipt"), std::string::npos)
      << missing.error().message();
}

TEST(RunChildren, RefusedDelegationsLeaveNothingBehind) {
  Delegating d;
  runs::RunTools tools = d.tools();
  const auto refused = [&](Value input, const std::string& invocation) {
    auto got = d.call(tools, "agents.delegate", std::move(input), invocation);
    EXPECT_FALSE(got) << invocation;
    return got ? std::string() : got.error().message();
  };
  Value waits_not = brief("x");
  waits_not["wait"] = false;
  EXPECT_EQ(refused(waits_not, "i-1"),
            "invalid input for `agents.delegate`: an automation waits for every delegated task");
  waits_not["wait"] = nullptr;
  EXPECT_EQ(refused(waits_not, "i-1"),
            "invalid input for `agents.delegate`: an automation waits for every delegated task");
  {
    auto got = d.call(tools, "agents.delegate", brief("x"), std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "invalid input for `agents.delegate`: delegation needs its running invocation");
  }
  // The run's guard proves the call inside the grant before the admission reads it.
  EXPECT_EQ(refused(brief("x", "stranger"), "i-2"),
            "tool error: the delegation target was not approved for this execution");
  Value no_target = Value::object();
  no_target["objective"] = "x";
  EXPECT_EQ(refused(no_target, "i-3"), "tool error: delegation needs an approved agent");
  EXPECT_EQ(refused(brief(std::string(8001, 'a')), "i-4"),
            "tool error: a delegation needs a brief of at most 8000 bytes");
  EXPECT_EQ(refused(brief(" \n\t "), "i-5"),
            "tool error: a delegation needs a brief of at most 8000 bytes");
  Value long_context = brief("x");
  long_context["context"] = std::string(16001, 'c');
  EXPECT_EQ(refused(long_context, "i-6"), "tool error: the delegation context is too long");
  Value many = brief("x");
  many["artifacts"] = Value::array();
  for (int i = 0; i < 33; ++i) many["artifacts"].push_back("art:a-" + std::to_string(i));
  EXPECT_EQ(refused(many, "i-7"), "tool error: delegate at most 32 explicit files");
  Value missing_file = brief("x");
  missing_file["artifacts"] = Value::array({"art:art:nothing-here"});
  EXPECT_EQ(refused(missing_file, "i-8"),
            "tool error: an explicitly delegated file is unavailable");
  Value one_text = brief("x");
  one_text["artifacts"] = "art:a-1";
  EXPECT_FALSE(refused(one_text, "i-9").empty());
  // A suspended target, though approved for the run.
  ASSERT_TRUE(d.core->agents().update_agent(
      "writer", [](record::AgentRecord& a) { a.state = record::AgentState::Suspended; }));
  EXPECT_EQ(refused(brief("x"), "i-10"), "tool error: the selected agent is unavailable");
  EXPECT_TRUE(d.run_tasks().empty());
  for (const std::string i : {"i-1", "i-2", "i-4", "i-8", "i-10"})
    EXPECT_FALSE(d.stored(runs::kChildKind, runs::child_task_id(d.run.id, i)));
  // At the bounds, and with a context that is no text, a brief is taken.
  ASSERT_TRUE(d.core->agents().update_agent(
      "writer", [](record::AgentRecord& a) { a.state = record::AgentState::Idle; }));
  Value at_bounds = brief(std::string(8000, 'a'));
  at_bounds["context"] = std::string(16000, 'c');
  EXPECT_TRUE(
      runs::admit_child_for_testing(*d.core, d.run.id, d.step(), std::nullopt, "i-11", at_bounds));
  Value numeric = brief("x");
  numeric["context"] = 7;
  const auto taken =
      runs::admit_child_for_testing(*d.core, d.run.id, d.step(), std::nullopt, "i-12", numeric);
  ASSERT_TRUE(taken) << taken.error().message();
  const auto stored = d.stored(record::kTaskKind, taken->task);
  ASSERT_TRUE(stored);
  EXPECT_EQ(VOK_MUST(json::from_value<TaskRecord>(*stored)).context, "");
}

// A child is written while the state is held, whether a task delegates it or the step's own
// turn does: no holder of the state sees the store and the live tasks apart meanwhile.
TEST(RunChildren, AChildIsWrittenWhileTheStateIsHeldWithOrWithoutADelegatingTask) {
  for (const std::optional<std::string>& parent :
       {std::optional<std::string>(), std::optional<std::string>("t-step")}) {
    SCOPED_TRACE(parent.value_or("the step's turn"));
    Delegating d;
    if (parent) d.step_task(*parent, "editor");
    // The admission's first write waits until this thread has looked at the state.
    std::atomic<std::thread::id> admitting;
    std::promise<void> writing;
    std::promise<void> looked;
    std::shared_future<void> seen = looked.get_future().share();
    bool first = true;  // the admitting thread's own
    d.on_write->set([&] {
      if (std::this_thread::get_id() != admitting.load() || !std::exchange(first, false)) return;
      writing.set_value();
      seen.wait();
    });
    Result<runs::AdmittedChild> admitted = std::unexpected(OrchError::not_allowed("not run"));
    std::thread admission([&] {
      admitting = std::this_thread::get_id();
      admitted =
          runs::admit_child_for_testing(*d.core, d.run.id, d.step(), parent, "inv-h", brief("x"));
      if (std::exchange(first, false)) writing.set_value();  // it wrote nothing
    });
    writing.get_future().wait();
    const bool held = d.core->live().held();
    looked.set_value();
    admission.join();
    d.on_write->set({});
    ASSERT_TRUE(admitted) << admitted.error().message();
    EXPECT_TRUE(held);
  }
}

TEST(RunChildren, ATargetWithoutAFrozenModelLeavesNoProjectOrConversation) {
  Delegating d(/*frozen_model=*/false);
  const auto projects = [&] {
    auto got = d.folder.store->projects().list();
    EXPECT_TRUE(got);
    return got ? got->size() : 0;
  };
  const std::size_t before = projects();
  auto got =
      runs::admit_child_for_testing(*d.core, d.run.id, d.step(), std::nullopt, "inv-m", brief("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the child's frozen model is missing");
  EXPECT_EQ(projects(), before);
  EXPECT_TRUE(d.run_tasks().empty());
}

TEST(RunChildren, ADelegatingTaskIsCheckedAgainstTheRunItsBudgetAndItsChain) {
  Delegating d;
  d.step_task("t-step", "editor");
  // The editor's task delegates: its live and stored records list the child.
  auto first =
      runs::admit_child_for_testing(*d.core, d.run.id, d.step(), "t-step", "inv-a", brief("one"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(d.core->tasks().task("t-step")->children, std::vector<std::string>{first->task});
  const auto stored =
      VOK_MUST(json::from_value<TaskRecord>(*d.stored(record::kTaskKind, "t-step")));
  EXPECT_EQ(stored.children, std::vector<std::string>{first->task});
  // The writer may not delegate back to itself, nor the editor to anyone it may not reach.
  auto to_editor = runs::admit_child_for_testing(*d.core, d.run.id, d.step(), "t-step", "inv-b",
                                                 brief("two", "editor"));
  ASSERT_FALSE(to_editor);
  EXPECT_EQ(to_editor.error().message(), "this parent cannot delegate to that agent");
  // Its budget counts what it delegated.
  ASSERT_TRUE(
      d.core->tasks().update_task("t-step", [](TaskRecord& t) { t.budget.max_delegations = 1; }));
  auto over =
      runs::admit_child_for_testing(*d.core, d.run.id, d.step(), "t-step", "inv-c", brief("three"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "the parent's delegation budget was reached");
  // A task of another step is no parent here.
  TaskRecord elsewhere = d.step_task("t-other", "editor");
  elsewhere.execution_step = "another-step";
  d.folder.save(elsewhere);
  auto other =
      runs::admit_child_for_testing(*d.core, d.run.id, d.step(), "t-other", "inv-d", brief("four"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the parent belongs to another execution step");
  // The step's turn cannot wait for what the editor's task delegated.
  runs::RunTools step_tools = d.tools();
  Value wait = Value::object();
  wait["tasks"] = Value::array({first->task});
  auto foreign = d.call(step_tools, "agents.wait", wait, "inv-w");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "tool error: that task belongs to another delegation");
  wait["tasks"] = Value::array({"t-step"});
  auto not_child = d.call(step_tools, "agents.wait", wait, "inv-w");
  ASSERT_FALSE(not_child);
  EXPECT_EQ(not_child.error().message(), "tool error: that task was not delegated by this step");
  for (std::size_t n : {0u, 33u}) {
    wait["tasks"] = Value::array();
    for (std::size_t i = 0; i < n; ++i) wait["tasks"].push_back(first->task);
    auto got = d.call(step_tools, "agents.wait", wait, "inv-w");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "invalid input for `agents.wait`: choose one to 32 tasks from this step");
  }
}

TEST(RunChildren, AChainOfSevenMayDelegateAndOneOfEightMayNot) {
  Delegating d;
  // Seven agents that each reach the next, all frozen into the run.
  ASSERT_TRUE(d.in_tx([&](RecordTransaction& tx) -> Status {
    RunRecord r = VOK_TRY(automation::load_run(tx, d.run.id));
    for (int i = 1; i <= 9; ++i)
      r.agents["a" + std::to_string(i)] = spec::AgentSpec("a" + std::to_string(i))
                                              .with_model("mock:fast")
                                              .with_delegates_to({"a" + std::to_string(i + 1)});
    return automation::save_run(tx, r, kStart);
  }));
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(d.core->agents().spawn_record(spec::AgentSpec("a" + std::to_string(i)),
                                              std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt));
  std::optional<std::string> parent;
  for (int level = 1; level <= 8; ++level) {
    const std::string id = "t-level-" + std::to_string(level);
    d.step_task(id, "a" + std::to_string(level), parent);
    parent = id;
  }
  const auto from = [&](int level) {
    return runs::admit_child_for_testing(
        *d.core, d.run.id, d.step(), "t-level-" + std::to_string(level),
        "inv-" + std::to_string(level), brief("go on", "a" + std::to_string(level + 1)));
  };
  EXPECT_TRUE(from(7)) << from(7).error().message();
  const auto deep = from(8);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "delegation would repeat an ancestor or exceed eight levels");
}

TEST(RunChildren, AFailedOrCancelledChildFailsTheWaitAndIsTheRunsFault) {
  struct Case {
    const char* name;
    TaskState state;
    std::optional<std::string> left;  // the child's error
    std::string error;
  };
  const std::vector<Case> cases = {
      {"failed", TaskState::Failed, "the notes were gone", "the notes were gone"},
      {"cancelled", TaskState::Cancelled, std::nullopt, "a delegated task did not complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegating d;
    d.script_child("inv-1",
                   [&](core::Inner&, const std::string&, const vok_os::sync::CancelToken&) {
                     return core::Final{.error = c.left, .state = c.state};
                   });
    // The run's driver holds a guard of the run while it drives it.
    const runs::RunGuard driving(d.core, d.run.id, true);
    runs::RunTools tools = d.tools();
    const auto failed = d.call(tools, "agents.delegate", brief("read"), "inv-1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "tool error: " + c.error);
    // Recorded on the run's guard: the run fails closed from now on.
    EXPECT_EQ(driving.fault(), std::optional(c.error));
  }
}

TEST(RunChildren, AChildIsAdmittedOnlyWhileTheRunsGuardLetsItGoOn) {
  Delegating d;
  std::atomic<bool> ran = false;
  d.script_child("inv-1", [&](core::Inner&, const std::string&, const vok_os::sync::CancelToken&) {
    ran = true;
    return core::Final{.result = "done", .state = TaskState::Done};
  });
  // A fault recorded before (a settlement that could not be kept, say): nothing more is admitted.
  runs::RunGuard driving(d.core, d.run.id, true);
  driving.fail("a settlement could not be kept");
  runs::RunTools tools = d.tools();
  const auto refused = d.call(tools, "agents.delegate", brief("read"), "inv-1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("a settlement could not be kept"), std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(VOK_MUST(
      d.folder.store->records().get(runs::kChildKind, runs::child_task_id(d.run.id, "inv-1"))));
}

TEST(RunChildren, TheStepTurnsPermitsAreBackInThePoolWhileItWaits) {
  Delegating d;
  // A one-slot account: the fixture's accounts have two slots and the test holds one.
  vok_os::sync::Semaphore account = d.core->waits().account_slots("solo");
  auto other_slot = account.try_acquire();
  ASSERT_TRUE(other_slot);
  auto slots = std::make_shared<vok_os::sync::Mutex<core::Slots>>();
  {
    auto held = slots->lock(vok_os::sync::CancelToken::never());
    (*held)->account = "solo";
    (*held)->account_permit.emplace(*account.try_acquire());
    (*held)->capacity_permit.emplace(*d.core->waits().capacity().try_acquire());
  }
  // While the step waits, another turn takes the account's one slot.
  std::atomic<bool> took = false;
  d.script_child("inv-s",
                 [&](core::Inner& core, const std::string&, const vok_os::sync::CancelToken&) {
                   auto slot = core.waits().account_slots("solo").try_acquire();
                   took = slot.has_value();
                   return core::Final{.result = "ran", .state = TaskState::Done};
                 });
  runs::RunTools tools = d.tools(std::nullopt, slots);
  const auto out = d.call(tools, "agents.delegate", brief("run beside"), "inv-s");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(took);
  // The wait over, the step holds its permits again: the account has none free.
  auto held = slots->lock(vok_os::sync::CancelToken::never());
  EXPECT_TRUE((*held)->account_permit && (*held)->capacity_permit);
  EXPECT_EQ((*held)->parked, 0u);
  EXPECT_FALSE(account.try_acquire());
}

TEST(RunChildren, TwoWaitsOfOneStepTakeThePermitsAgainOnlyAfterBoth) {
  Delegating d;
  vok_os::sync::Semaphore account = d.core->waits().account_slots("solo");
  auto slots = std::make_shared<vok_os::sync::Mutex<core::Slots>>();
  {
    auto held = slots->lock(vok_os::sync::CancelToken::never());
    (*held)->account = "solo";
    (*held)->account_permit.emplace(*account.try_acquire());
    (*held)->capacity_permit.emplace(*d.core->waits().capacity().try_acquire());
  }
  Gate first_gate;
  Gate second_gate;
  std::promise<void> both_running;
  std::atomic<int> running = 0;
  const auto gated = [&](Gate& gate) {
    return [&, script = gate.script()](core::Inner& core, const std::string& task,
                                       const vok_os::sync::CancelToken& cancel) mutable {
      if (++running == 2) both_running.set_value();
      return script(core, task, cancel);
    };
  };
  d.script_child("inv-1", gated(first_gate));
  d.script_child("inv-2", gated(second_gate));
  runs::RunTools tools = d.tools(std::nullopt, slots);
  auto one = std::async(std::launch::async,
                        [&] { return d.call(tools, "agents.delegate", brief("one"), "inv-1"); });
  auto two = std::async(std::launch::async,
                        [&] { return d.call(tools, "agents.delegate", brief("two"), "inv-2"); });
  both_running.get_future().wait();
  const auto permits = [&] {
    auto held = slots->lock(vok_os::sync::CancelToken::never());
    return std::pair{(*held)->account_permit.has_value() || (*held)->capacity_permit.has_value(),
                     (*held)->parked};
  };
  EXPECT_EQ(permits(), (std::pair{false, 2u}));
  first_gate.open();
  ASSERT_TRUE(one.get());
  // One wait still runs: nothing is taken back yet.
  EXPECT_EQ(permits(), (std::pair{false, 1u}));
  second_gate.open();
  ASSERT_TRUE(two.get());
  EXPECT_EQ(permits(), (std::pair{true, 0u}));
}

// The run is checked when the last of a step turn's waits ends, as it takes the permits back:
// a wait that ends while another is in force returns its results, even though the run took a
// fault meanwhile; the last one is refused with the fault and takes nothing back.
TEST(RunChildren, OnlyTheLastOfAStepTurnsWaitsChecksTheRun) {
  Delegating d;
  vok_os::sync::Semaphore account = d.core->waits().account_slots("solo");
  auto slots = std::make_shared<vok_os::sync::Mutex<core::Slots>>();
  {
    auto held = slots->lock(vok_os::sync::CancelToken::never());
    (*held)->account = "solo";
    (*held)->account_permit.emplace(*account.try_acquire());
    (*held)->capacity_permit.emplace(*d.core->waits().capacity().try_acquire());
  }
  const runs::RunGuard driving(d.core, d.run.id, true);
  Gate first_gate;
  Gate second_gate;
  std::promise<void> both_running;
  std::atomic<int> running = 0;
  const auto gated = [&](Gate& gate, bool faults) {
    return
        [&, faults, script = gate.script("ran")](core::Inner& core, const std::string& task,
                                                 const vok_os::sync::CancelToken& cancel) mutable {
          if (++running == 2) both_running.set_value();
          auto ended = script(core, task, cancel);
          if (faults) runs::RunGuard(d.core, d.run.id, true).fail("a settlement could not be kept");
          return ended;
        };
  };
  d.script_child("inv-1", gated(first_gate, true));
  d.script_child("inv-2", gated(second_gate, false));
  runs::RunTools tools = d.tools(std::nullopt, slots);
  auto one = std::async(std::launch::async,
                        [&] { return d.call(tools, "agents.delegate", brief("one"), "inv-1"); });
  auto two = std::async(std::launch::async,
                        [&] { return d.call(tools, "agents.delegate", brief("two"), "inv-2"); });
  both_running.get_future().wait();
  first_gate.open();
  const auto first = one.get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first->output)["results"][0]["result"], "ran");
  second_gate.open();
  const auto second = two.get();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("a settlement could not be kept"), std::string::npos)
      << second.error().message();
  auto held = slots->lock(vok_os::sync::CancelToken::never());
  EXPECT_FALSE((*held)->account_permit || (*held)->capacity_permit);
  EXPECT_EQ((*held)->parked, 0u);
}

TEST(RunChildren, AStepTurnWhoseRunMayNotGoOnTakesNoPermitsBackAfterItsWait) {
  Delegating d;
  vok_os::sync::Semaphore account = d.core->waits().account_slots("solo");
  auto& capacity = d.core->waits().capacity();
  const std::size_t capacity_free = capacity.available();
  auto slots = std::make_shared<vok_os::sync::Mutex<core::Slots>>();
  {
    auto held = slots->lock(vok_os::sync::CancelToken::never());
    (*held)->account = "solo";
    (*held)->account_permit.emplace(*account.try_acquire());
    (*held)->capacity_permit.emplace(*capacity.try_acquire());
  }
  // While the step waits, its run takes a fault (a settlement that could not be kept, say); the
  // run's driver holds a guard of the run while it drives it.
  const runs::RunGuard driving(d.core, d.run.id, true);
  d.script_child("inv-f", [&](core::Inner&, const std::string&, const vok_os::sync::CancelToken&) {
    runs::RunGuard(d.core, d.run.id, true).fail("a settlement could not be kept");
    return core::Final{.result = "ran", .state = TaskState::Done};
  });
  runs::RunTools tools = d.tools(std::nullopt, slots);
  const auto out = d.call(tools, "agents.delegate", brief("run beside"), "inv-f");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("a settlement could not be kept"), std::string::npos)
      << out.error().message();
  // Nothing was taken again: both pools have the step's permits free.
  auto held = slots->lock(vok_os::sync::CancelToken::never());
  EXPECT_FALSE((*held)->account_permit || (*held)->capacity_permit);
  EXPECT_EQ((*held)->parked, 0u);
  EXPECT_EQ(account.available(), 2u);
  EXPECT_EQ(capacity.available(), capacity_free);
}

TEST(RunChildren, AWaitEndsWhenItsRunIsCancelled) {
  Delegating d;
  std::promise<void> started;
  const std::string child = d.script_child(
      "inv-x", [&, script = d.gate.script()](core::Inner& core, const std::string& task,
                                             const vok_os::sync::CancelToken& cancel) mutable {
        started.set_value();
        return script(core, task, cancel);  // the gate stays shut: only a stop ends it
      });
  runs::RunTools tools = d.tools();
  auto waiting = std::async(std::launch::async, [&] {
    return d.call(tools, "agents.delegate", brief("never ends"), "inv-x");
  });
  started.get_future().wait();
  ASSERT_TRUE(runs::cancel_run(*d.core, d.run.id));
  const auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(d.core->tasks().task(child)->state, TaskState::Cancelled);
}

TEST(RunChildren, CancellingARunsTasksReachesItsOpenTasksAndTheirDescendantsOnly) {
  Delegating d;
  d.step_task("t-top", "editor");
  d.step_task("t-below", "writer", "t-top");
  TaskRecord finished = d.step_task("t-done", "writer");
  ASSERT_TRUE(
      d.core->tasks().update_task("t-done", [](TaskRecord& t) { t.state = TaskState::Done; }));
  TaskRecord foreign = TaskRecord::queued("t-foreign", "p", "writer", spec::TaskSpec("other"),
                                          record::Origin::external(), spec::Budget{}, {});
  foreign.run = "another-run";
  d.core->tasks().add_task(foreign);
  runs::cancel_run_tasks(*d.core, d.run.id);
  EXPECT_TRUE(d.core->tasks().stop_reason("t-top"));
  EXPECT_TRUE(d.core->tasks().stop_reason("t-below"));
  EXPECT_FALSE(d.core->tasks().stop_reason("t-done"));
  EXPECT_FALSE(d.core->tasks().stop_reason("t-foreign"));
}

// A run's settlement closes its open tasks that no live process runs, held here or not: failed
// with the run's error, or with "the parent execution ended before this task started" when it
// has none, cancelled when the run was cancelled. The one this process runs is left to the
// cancellation after the commit.
TEST(RunChildren, ASettledRunClosesItsTasksThatNeverStartedAndCancelsTheOneRunningHere) {
  struct Case {
    const char* name;
    RunPhase phase;
    std::optional<std::string> error;
    bool cancel;
    TaskState state;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"failed", RunPhase::failed, "broke", false, TaskState::Failed, "broke"},
      {"completed", RunPhase::completed, std::nullopt, false, TaskState::Failed,
       "the parent execution ended before this task started"},
      {"cancelled", RunPhase::failed, "broke", true, TaskState::Cancelled,
       "the parent execution ended before this task started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegating d;
    TaskRecord waiting = TaskRecord::queued("t-waiting", "p", "writer", spec::TaskSpec("later"),
                                            record::Origin::external(), spec::Budget{}, {});
    waiting.run = d.run.id;
    d.folder.save(waiting);
    d.core->tasks().add_task(waiting);
    TaskRecord here = d.step_task("t-here", "writer");
    here.pid = static_cast<std::uint32_t>(::getpid());
    here.pid_start = vok_runtime::process::own_start();
    d.folder.save(here);
    ASSERT_TRUE(d.core->tasks().update_task("t-here", [&](TaskRecord& t) { t = here; }));
    if (c.cancel) {
      ASSERT_TRUE(runs::change_run(*d.core, d.run.id, [](RecordTransaction&, RunRecord& r) {
        r.cancel_requested = true;
        return Status{};
      }));
    }
    ASSERT_TRUE(runs::finish_run(*d.core, d.run.id, c.phase, c.error));
    std::optional<TaskRecord> stored;
    for (TaskRecord& t : d.run_tasks())
      if (t.id == "t-waiting") stored = t;
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, c.state);
    EXPECT_EQ(stored->error, c.text);
    // Held here, it ends in memory as stored: its waiter hears of it at once.
    ASSERT_EQ(d.core->tasks().task("t-waiting")->state, c.state);
    const auto held = d.core->waits().wait_final("t-waiting", vok_os::sync::CancelToken::never());
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->state, c.state);
    EXPECT_EQ((*held)->error, c.text);
    // The task this process runs is not written by the settlement but stopped after it.
    for (TaskRecord& t : d.run_tasks()) {
      if (t.id == "t-here") {
        EXPECT_EQ(t.state, TaskState::Running);
      }
    }
    EXPECT_TRUE(d.core->tasks().stop_reason("t-here"));
  }
}

// A settlement's closed tasks reach memory in the section of its commit: once the batch has
// committed, before anything is let go, a task it closed that this process holds has already
// ended here too, so no holder of the state sees it final in the store and open in memory.
TEST(RunChildren, ATaskASettlementClosesIsFinalInMemoryAtItsCommit) {
  Delegating d;
  TaskRecord waiting = TaskRecord::queued("t-waiting", "p", "writer", spec::TaskSpec("later"),
                                          record::Origin::external(), spec::Budget{}, {});
  waiting.run = d.run.id;
  d.folder.save(waiting);
  d.core->tasks().add_task(waiting);
  auto final_rx = d.core->live().lock()->tasks.at("t-waiting").final_tx.subscribe();
  std::optional<bool> seen;
  d.core->run_table().on_batch_commit([&] { seen = final_rx.borrow(); });
  ASSERT_TRUE(runs::finish_run(*d.core, d.run.id, RunPhase::failed, "broke"));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
  EXPECT_EQ(d.core->tasks().task("t-waiting")->state, TaskState::Failed);
}

// Whatever becomes of the release of a run's ownership, nothing of the run goes on here.
TEST(RunChildren, ReleasingARunCancelsItsTasksAlsoWhenItIsNotOwnedHereOrCannotBeWritten) {
  struct Case {
    const char* name;
    std::function<void(Delegating&)> before;
  };
  const std::vector<Case> cases = {
      {"owned elsewhere",
       [](Delegating& d) {
         RunRecord run = d.run;
         run.owner = automation::RunOwner{.token = "another runtime", .pid = 0};
         ASSERT_TRUE(
             d.in_tx([&](RecordTransaction& tx) { return automation::save_run(tx, run, kStart); }));
       }},
      {"not written",
       [](Delegating& d) {
         ASSERT_EQ(vok_test::run_sql(d.folder.dir / "meta.db",
                                     "CREATE TRIGGER refuse_run BEFORE UPDATE ON records "
                                     "WHEN NEW.kind = 'automation_run' "
                                     "BEGIN SELECT RAISE(ABORT, 'runs refused'); END;"),
                   "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delegating d;
    d.step_task("t-top", "editor");
    c.before(d);
    runs::release_run(*d.core, d.run.id);
    EXPECT_TRUE(d.core->tasks().stop_reason("t-top"));
  }
}

// The run's tools hold the core they work with: their calls are answered while they live,
// whoever else let go of it.
TEST(RunChildren, TheRunsToolsHoldTheCore) {
  Delegating d;
  std::optional<runs::RunTools> tools(d.tools());
  const std::weak_ptr<core::Inner> weak = d.core;
  d.core.reset();
  Value input = Value::object();
  input["tasks"] = Value::array({"t-none"});
  vok_tools::RunCtx ctx(d.blobs);
  const auto out = tools->run("agents.wait", input, ctx, vok_os::sync::CancelToken::never());
  d.core = weak.lock();
  ASSERT_TRUE(d.core);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("that task was not delegated by this step"),
            std::string::npos)
      << out.error().message();
  tools.reset();
}

TEST(RunChildren, TheRunOffersDelegateAndWaitOnlyWithFrozenAgents) {
  Delegating d;
  runs::RunTools tools = d.tools();
  const auto actions = tools.actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].name, "agents.delegate");
  EXPECT_EQ(actions[1].name, "agents.wait");
  EXPECT_EQ(actions[1].summary, "read results from tasks delegated by this execution");
  const Value& wait = (*actions[0].input_schema)["properties"]["wait"];
  EXPECT_EQ(wait["const"], true);
  EXPECT_EQ(wait["description"], "wait for the delegated task's result");
  EXPECT_EQ((*actions[0].input_schema)["properties"]["to"]["enum"],
            Value::array({"editor", "writer"}));
  // The ordinary agents tool keeps its own.
  tools::AgentTools plain(
      d.core, tools::AgentTurn{.agent = "lead", .task = "t", .delegates = {{"writer", ""}}});
  for (const auto& a : plain.actions()) {
    if (a.name == "agents.delegate") {
      EXPECT_FALSE((*a.input_schema)["properties"]["wait"].contains("const"));
    }
  }
  RunRecord bare = d.run;
  bare.agents.clear();
  EXPECT_TRUE(runs::RunTools(d.core, bare, d.step(), std::nullopt).actions().empty());
}

}  // namespace
}  // namespace vok_orchestrate::testing
