// Runs and delegation: a task created for an agent with its board item claimed in the same
// transaction, the reach rule, the recipient of a delegation, cycles and the delegation budget
// (also across a restart), and artifacts passed between scopes.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agents_fixture.hpp"
#include "schedule_fixture.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/live_table.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/sync_counter.hpp"

namespace vok_orchestrate::core {
namespace {

using record::AgentState;
using record::TaskRecord;
using record::TaskState;
using testing::AgentsCore;
using vok_os::sync::CancelToken;

board::WorkItem runs_item(AgentsCore& c, std::vector<std::string> tasks = {},
                          board::WorkState state = board::WorkState::Todo) {
  board::WorkItem w = board::WorkItem::make("p", "b-1", "person", "Write the docs");
  w.id = "w-00000001";
  w.tasks = std::move(tasks);
  w.state = state;
  if (state == board::WorkState::Done) w.done_ms = 5;
  EXPECT_TRUE(
      c.folder.store->records().put(board::kWorkKind, w.id, "p", *vok_core::json::to_value(w)));
  return w;
}

std::string runs_add_artifact(AgentsCore& c, const std::string& scope, std::string name) {
  auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                      vok_core::ArtifactKind(), name, 1, vok_core::Provenance());
  EXPECT_TRUE(c.folder.store->projects().put_artifact(scope, a));
  return a.id.str();
}

TEST(CreateRun, StoresAQueuedTaskAndAnnouncesIt) {
  AgentsCore c;
  spec::AgentSpec ada("Ada");
  ada.budget.max_steps = 40;
  ASSERT_TRUE(c.core->agents().spawn_record(ada, {}, {}, {}, {}));
  c.task("t-parent", "Ada");
  auto feed = c.core->events().subscribe();
  spec::TaskSpec s("  write it  ");
  s.budget = spec::Budget{};
  s.budget->max_delegations = 2;
  const auto id = c.core->runs().create_run("Ada", s, record::Origin::external(), "t-parent", {});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(id->size(), 10u);
  EXPECT_TRUE(id->starts_with("t-"));
  const auto stored = c.folder.stored(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, TaskState::Queued);
  EXPECT_EQ(stored->owner, "Ada");
  EXPECT_EQ(stored->parent, "t-parent");
  EXPECT_EQ(stored->budget.max_steps, 40u);       // the agent's own limit
  EXPECT_EQ(stored->budget.max_delegations, 2u);  // the task's own
  EXPECT_EQ(c.core->tasks().task(*id), stored);
  EXPECT_EQ(c.core->tasks().task("t-parent")->children, std::vector<std::string>{*id});
  EXPECT_EQ(c.folder.stored("t-parent")->children, std::vector<std::string>{*id});
  const auto created = testing::next_event<event::kind::TaskCreated>(feed);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->task, *id);
  EXPECT_EQ(created->parent, "t-parent");
  EXPECT_NE(*c.core->runs().create_run("Ada", s, record::Origin::external(), {}, {}), *id);
}

// A task made and started at once is stored claimed by its insert: the start writes nothing
// of its own (as many rows as a task only made), and the task is driven to its end with the
// lease its entry kept.
TEST(StartNew, TheTaskIsStoredClaimedByItsInsertAndDrivenWithTheLeaseItKept) {
  testing::Scheduled s;
  const std::thread::id here = std::this_thread::get_id();
  std::atomic<int> writes = 0;  // the rows this thread writes
  s.on_write->set([&] {
    if (std::this_thread::get_id() == here) ++writes;
  });
  const auto made = s.core->runs().create_run("writer", spec::TaskSpec("sum up notes/"),
                                              record::Origin::external(), {}, {});
  ASSERT_TRUE(made) << made.error().message();
  const int made_writes = writes.exchange(0);
  const auto started = s.core->runs().start_new("writer", spec::TaskSpec("sum up notes/ again"),
                                                record::Origin::external(), {}, {});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(writes.load(), made_writes);
  s.on_write->set(nullptr);
  const auto stored = record::get_task(*s.folder.store, *started);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->execution_owner, s.core->claimant().token);
  s.gate.open();
  const auto done = s.core->waits().wait_record(*started, CancelToken::never());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->state, TaskState::Done);
  // The lease went back with its end; the task only made was never claimed.
  s.core->waits().wait_drivers();
  const auto ended = record::get_task(*s.folder.store, *started);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->execution_owner, std::nullopt);
  const auto queued = record::get_task(*s.folder.store, *made);
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->execution_owner, std::nullopt);
}

// A task made, with or without the board item it claims, is announced in the log by the
// transaction that stores it: one commit, one sync of the disk; the events read back from the
// log are the item's claim and then the task's creation.
TEST(CreateRun, ATaskAndWhatItsCreationTellsTakeOneCommit) {
  for (const bool with_item : {false, true}) {
    SCOPED_TRACE(with_item ? "claiming an item" : "no item");
    vok_test::SyncCounter syncs;  // before the store opens its connections
    AgentsCore c;
    c.spawn("Ada");
    if (with_item) runs_item(c);
    // A reader's snapshot keeps the log from starting over (whose new header a commit syncs).
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open((c.folder.store->root() / "meta.db").c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM records", nullptr, nullptr, nullptr),
        SQLITE_OK);
    const auto logged = c.core->events().events_after(0, 1000);
    ASSERT_TRUE(logged);
    const std::uint64_t last = logged->empty() ? 0 : logged->back().seq;
    spec::TaskSpec s("x");
    if (with_item) s = std::move(s).with_item("w-00000001");
    const std::uint64_t before = syncs.on_this_thread();
    const auto id = c.core->runs().create_run("Ada", s, record::Origin::external(), {}, {});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(syncs.on_this_thread(), before + 1);
    sqlite3_close(reader);
    const auto told = c.core->events().events_after(last, 1000);
    ASSERT_TRUE(told);
    std::vector<std::string> kinds;
    for (const event::OrchEvent& e : *told) kinds.emplace_back(e.type());
    const std::vector<std::string> expected = with_item
                                                  ? std::vector<std::string>{"work", "task_created"}
                                                  : std::vector<std::string>{"task_created"};
    EXPECT_EQ(kinds, expected);
  }
}

TEST(CreateRun, RefusesBeforeAnythingIsStored) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Old");
  c.core->agents().set_agent_state("Old", AgentState::Terminated);
  const auto external = record::Origin::external();
  spec::TaskSpec after("x");
  after.after = {"t-never"};
  // An item of another project is none of this one's, and nothing tells that it exists.
  board::WorkItem elsewhere = board::WorkItem::make("q", "b-q", "person", "Theirs");
  elsewhere.id = "w-q";
  ASSERT_TRUE(c.folder.store->records().put(board::kWorkKind, elsewhere.id, "q",
                                            *vok_core::json::to_value(elsewhere)));
  const std::vector<std::tuple<std::string, std::string, spec::TaskSpec, std::string>> cases = {
      {"unknown agent", "Ghost", spec::TaskSpec("x"), "no agent named `Ghost`"},
      {"unknown after", "Ada", after, "no task `t-never`"},
      {"terminated", "Old", spec::TaskSpec("x"), "agent `Old` is terminated"},
      {"terminated before a blank objective", "Old", spec::TaskSpec(" "),
       "agent `Old` is terminated"},
      {"blank objective", "Ada", spec::TaskSpec(" \n "), "a task needs an objective"},
      {"unknown item", "Ada", spec::TaskSpec("x").with_item("w-none"), "no board item `w-none`"},
      {"another project's item", "Ada", spec::TaskSpec("x").with_item("w-q"),
       "no board item `w-q`"},
  };
  for (const auto& [name, agent, s, error] : cases) {
    const auto made = c.core->runs().create_run(agent, s, external, {}, {});
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().message(), error) << name;
  }
  auto stored = record::load_tasks(*c.folder.store, "p");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->records.empty());
  EXPECT_TRUE(c.core->tasks().all().empty());
}

TEST(CreateRun, UnderATakenIdTheItemsRefusalComesFirst) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bo");
  c.folder.save(testing::core_task("t-taken"));
  TaskRecord open = testing::core_task("t-bo");
  open.owner = "Bo";
  c.folder.save(open);
  runs_item(c, {"t-bo"}, board::WorkState::Doing);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"w-none", "no board item `w-none`"},
      {"w-00000001",
       "w-00000001 is being worked on by Bo (t-bo); wait for it or pick another item"},
  };
  for (const auto& [item, error] : cases) {
    const auto made = c.core->runs().create_run("Ada", spec::TaskSpec("x").with_item(item),
                                                record::Origin::external(), {}, {}, "t-taken");
    ASSERT_FALSE(made) << item;
    EXPECT_EQ(made.error().message(), error) << item;
  }
  // With the item free, the taken id is the store's refusal, and nothing of it is left.
  runs_item(c, {}, board::WorkState::Todo);
  const auto taken = c.core->runs().create_run("Ada", spec::TaskSpec("x").with_item("w-00000001"),
                                               record::Origin::external(), {}, {}, "t-taken");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<OrchError::Store>()) << taken.error().message();
  EXPECT_TRUE(vok_core::json::from_value<board::WorkItem>(*c.stored(board::kWorkKind, "w-00000001"))
                  ->tasks.empty());
}

TEST(CreateRun, ClaimsTheBoardItemInTheSameTransaction) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bo");
  auto feed = c.core->events().subscribe();
  runs_item(c, {}, board::WorkState::Done);
  const std::string objective = std::string(120, 'o');
  const auto id = c.core->runs().create_run(
      "Ada", spec::TaskSpec(objective).with_item("w-00000001"), record::Origin::external(), {}, {});
  ASSERT_TRUE(id) << id.error().message();
  const auto item =
      vok_core::json::from_value<board::WorkItem>(*c.stored(board::kWorkKind, "w-00000001"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->state, board::WorkState::Doing);
  EXPECT_FALSE(item->done_ms);
  EXPECT_EQ(item->owner, "Ada");
  EXPECT_EQ(item->tasks, std::vector<std::string>{*id});
  EXPECT_EQ(item->log.back().text, "started " + *id + ": " + std::string(100, 'o') + "…");
  EXPECT_EQ(c.core->work().item("w-00000001"), *item);
  const auto work = testing::next_event<event::kind::Work>(feed);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->by, "Ada");

  // Ada's own open task does not block her; Bo is refused, naming the last open task of
  // another agent, also when a later one is Ada's.
  const auto again = c.core->runs().create_run(
      "Ada", spec::TaskSpec("more").with_item("w-00000001"), record::Origin::external(), {}, {});
  ASSERT_TRUE(again);
  const auto refused = c.core->runs().create_run(
      "Bo", spec::TaskSpec("mine").with_item("w-00000001"), record::Origin::external(), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "w-00000001 is being worked on by Ada (" + *again +
                                           "); wait for it or pick another item");
  EXPECT_EQ(c.core->tasks().all().size(), 2u);  // nothing of the refused run is left
}

TEST(CreateRun, TellsOfTheClaimAndTheTaskWhileItHoldsTheState) {
  AgentsCore c;
  c.spawn("Ada");
  runs_item(c, {}, board::WorkState::Todo);
  testing::FeedHeld feed(*c.core);
  std::thread creating([&] {
    EXPECT_TRUE(c.core->runs().create_run("Ada", spec::TaskSpec("x").with_item("w-00000001"),
                                          record::Origin::external(), {}, {}));
  });
  // Once the claim committed, its events wait for the feed; the state stays held meanwhile, so
  // no other change of the item or of the task is told before the claim or before the task.
  testing::wait_until([&] {
    const auto item =
        vok_core::json::from_value<board::WorkItem>(*c.stored(board::kWorkKind, "w-00000001"));
    return item && !item->tasks.empty();
  });
  EXPECT_TRUE(c.core->live().held());
  feed.release();
  creating.join();
}

TEST(CreateRun, AFinishedTaskOfAnotherAgentDoesNotBlockTheItem) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bo");
  TaskRecord done = testing::core_task("t-old");
  done.owner = "Bo";
  done.state = TaskState::Done;
  c.folder.save(done);
  TaskRecord open = testing::core_task("t-bo");
  open.owner = "Bo";
  c.folder.save(open);
  runs_item(c, {"t-bo", "t-old"}, board::WorkState::Doing);
  const auto blocked = c.core->runs().create_run("Ada", spec::TaskSpec("x").with_item("w-00000001"),
                                                 record::Origin::external(), {}, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "w-00000001 is being worked on by Bo (t-bo); wait for it or pick another item");
  open.state = TaskState::Failed;
  c.folder.save(open);
  const auto id = c.core->runs().create_run("Ada", spec::TaskSpec("x").with_item("w-00000001"),
                                            record::Origin::external(), {}, {});
  ASSERT_TRUE(id) << id.error().message();
}

TEST(CreateRun, AHandOffNeedsTheSendingTurnStillLive) {
  AgentsCore c;
  c.spawn("Ada", {"Bo"});
  c.spawn("Bo");
  c.task("t-send", "Ada");
  const auto from = record::Origin::by_agent("Ada", "t-send");
  EXPECT_TRUE(c.core->runs().create_run("Bo", spec::TaskSpec("x"), from, {}, std::string("k-1")));
  c.core->tasks().cancel_token("t-send").cancel();
  const auto refused =
      c.core->runs().create_run("Bo", spec::TaskSpec("x"), from, {}, std::string("k-2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the sending turn stopped or its contact changed");
  // Without a hand-off key the sending turn is not looked at.
  EXPECT_TRUE(c.core->runs().create_run("Bo", spec::TaskSpec("x"), from, {}, {}));
}

// A task's rules are bound to the id its record was stored under, once the insert committed:
// an id that is taken refuses the creation and leaves the bindings of the task holding it.
TEST(CreateRun, BindsItsRulesOnlyOnceItsTaskIsStored) {
  AgentsCore c;
  c.spawn("Ada");
  c.task("t-taken", "Ada");
  const vok_runtime::rules::RuleBook book(c.folder.store);
  using vok_core::rules::RuleScope;
  ASSERT_TRUE(book.bind({.ruleset = "style", .version = 1, .scope = RuleScope::task("t-taken")}));
  spec::TaskSpec s("write it");
  s.rules = {{.ruleset = "style", .version = 2, .scope = {}}};
  const auto version_of = [&](const std::string& task) -> std::optional<std::uint32_t> {
    const auto bound = book.bindings(RuleScope::task(task));
    EXPECT_TRUE(bound) << bound.error().message();
    if (!bound || bound->size() != 1) return std::nullopt;
    return (*bound)[0].version;
  };

  const auto refused = c.core->runs().create_run("Ada", s, record::Origin::external(), {}, {},
                                                 std::string("t-taken"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<OrchError::Store>()) << refused.error().debug();
  EXPECT_EQ(version_of("t-taken"), 1U);

  const auto made = c.core->runs().create_run("Ada", s, record::Origin::external(), {}, {});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(version_of(*made), 2U);
  EXPECT_EQ(version_of("t-taken"), 1U);
}

// A binding that fails once the task is stored takes the creation back: the record, the claim
// of its item and its place among the parent's children.
TEST(CreateRun, ARuleThatCannotBeBoundTakesTheCreationBack) {
  AgentsCore c;
  c.spawn("Ada");
  c.task("t-parent", "Ada");
  const board::WorkItem before = runs_item(c);
  spec::TaskSpec s = spec::TaskSpec("write it").with_item(before.id);
  s.rules = {{.ruleset = "\xff", .version = std::nullopt, .scope = {}}};
  const auto made = c.core->runs().create_run("Ada", s, record::Origin::external(), "t-parent", {});
  ASSERT_FALSE(made);
  const auto stored = record::load_tasks(*c.folder.store, "p");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->records.size(), 1u);
  EXPECT_EQ(stored->records[0].id, "t-parent");
  EXPECT_TRUE(stored->records[0].children.empty());
  EXPECT_TRUE(c.core->tasks().task("t-parent")->children.empty());
  EXPECT_EQ(c.core->tasks().all().size(), 1u);
  const auto item =
      vok_core::json::from_value<board::WorkItem>(*c.stored(board::kWorkKind, before.id));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, before);
}

TEST(Reach, FollowsDelegationGroupsCreatorsAndTheOwnChatTurn) {
  AgentsCore c;
  c.spawn("Ada", {"*"});
  spec::AgentSpec bo("Bo");
  bo.groups = {"g-1"};
  ASSERT_TRUE(c.core->agents().spawn_record(bo, {}, {}, {}, {}));
  spec::AgentSpec cy("Cy");
  cy.groups = {"g-1"};
  ASSERT_TRUE(c.core->agents().spawn_record(cy, {}, {}, {}, {}));
  c.task("t-chat", "Bo");
  (void)c.core->tasks().update_task("t-chat", [](TaskRecord& r) { r.person = true; });
  ASSERT_TRUE(c.core->tasks().task("t-chat")->own_chat_turn());
  spec::AgentSpec made("Dee");
  made.parent = "Bo";
  ASSERT_TRUE(c.core->agents().spawn_record(
      made, std::pair<std::string, std::string>{"t-chat", "t-chat"}, {}, {}, {}));
  c.task("t-reply", "Bo");
  (void)c.core->tasks().update_task("t-reply", [](TaskRecord& r) { r.reply = true; });
  c.spawn("Old");
  c.core->agents().set_agent_state("Old", AgentState::Terminated);

  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      {"Ada", "t-x", "Bo", true},       // "*"
      {"Ada", "t-x", "Ada", false},     // never itself
      {"Ada", "t-x", "Old", false},     // terminated
      {"Bo", "t-x", "Cy", true},        // a shared group
      {"Bo", "t-reply", "Dee", true},   // the colleague it created in a task
      {"Dee", "t-x", "Bo", true},       // its creator
      {"Bo", "t-chat", "Ada", true},    // its own chat turn reaches everyone live
      {"Bo", "t-reply", "Ada", false},  // a reply turn does not
      {"Bo", "t-chat", "Old", false},
      {"Cy", "t-chat", "Ada", false},  // the chat turn is Bo's, not Cy's
      {"Ghost", "t-chat", "Ada", false},
  };
  for (const auto& [from, task, to, want] : cases)
    EXPECT_EQ(c.core->runs().reach_allowed(from, task, to), want)
        << from << " " << task << " " << to;
}

TEST(DelegateNamed, OnlyTheDelegationListIsOffered) {
  AgentsCore c;
  c.spawn("Ada", {"Code-Reviewer"});
  c.spawn("Code-Reviewer");
  c.spawn("Writer");
  EXPECT_EQ(c.core->runs().delegate_named("Ada", {"Code-Reviewer"}, "code reviewer"),
            "Code-Reviewer");
  EXPECT_EQ(c.core->runs().delegate_named("Ada", {"Code-Reviewer"}, "writer").error(),
            names::NameError(names::NameError::Kind::out_of_reach,
                             "you may not reach `Writer`; you may reach: Code-Reviewer"));
  EXPECT_EQ(
      c.core->runs().delegate_named("Ada", {}, "nobody").error(),
      names::NameError(names::NameError::Kind::nobody, "there are no other agents you can reach"));
}

TEST(Delegate, RefusesCyclesAndSelvesAndStartsTheChild) {
  AgentsCore c;
  c.spawn("A", {"B", "*"});
  c.spawn("B", {"C"});
  c.spawn("C", {"A", "B", "D"});
  c.spawn("D");
  c.task("t0", "A");
  auto feed = c.core->events().subscribe();
  const auto t1 = c.core->runs().delegate("A", "t0", "B", spec::TaskSpec("one"));
  ASSERT_TRUE(t1) << t1.error().message();
  const auto delegated = testing::next_event<event::kind::Delegated>(feed);
  ASSERT_TRUE(delegated);
  EXPECT_EQ(delegated->from_agent, "A");
  EXPECT_EQ(delegated->from_task, "t0");
  EXPECT_EQ(delegated->to_agent, "B");
  EXPECT_EQ(delegated->task, *t1);
  const auto child = c.core->tasks().task(*t1);
  EXPECT_EQ(child->origin, record::Origin::by_agent("A", "t0"));
  EXPECT_FALSE(child->report_to);  // a delegated child reports to its parent only

  c.task("t-b", "B");
  (void)c.core->tasks().update_task("t-b", [&](TaskRecord& r) { r.parent = *t1; });
  const auto t2 = c.core->runs().delegate("B", "t-b", "C", spec::TaskSpec("two"));
  ASSERT_TRUE(t2);
  const auto to_b = c.core->runs().delegate("C", *t2, "B", spec::TaskSpec("three"));
  ASSERT_FALSE(to_b);
  EXPECT_EQ(to_b.error().message(),
            "B is already working on t-b, which waits for this task; delegating to it would "
            "never finish");
  const auto to_a = c.core->runs().delegate("C", *t2, "A", spec::TaskSpec("three"));
  ASSERT_FALSE(to_a);
  EXPECT_EQ(to_a.error().message(),
            "A is already working on t0, which waits for this task; delegating to it would "
            "never finish");
  EXPECT_TRUE(c.core->runs().delegate("C", *t2, "D", spec::TaskSpec("three")));

  EXPECT_EQ(c.core->runs().delegate("A", "t0", "A", spec::TaskSpec("x")).error().message(),
            "A may not delegate to A");
  EXPECT_EQ(c.core->runs().delegate("B", "t-b", "D", spec::TaskSpec("x")).error().message(),
            "B may not delegate to D");
  EXPECT_EQ(c.core->runs().delegate("A", "t0", "Ghost", spec::TaskSpec("x")).error().message(),
            "no agent named `Ghost`");
  EXPECT_EQ(c.core->runs().delegate("A", "t-none", "B", spec::TaskSpec("x")).error().message(),
            "no task `t-none`");
}

TEST(Delegate, TheBudgetHoldsAlsoWhenACreationFailsAndAcrossARestart) {
  std::optional<AgentsCore> c(std::in_place);
  c->spawn("A", {"*"});
  c->spawn("B");
  c->spawn("Old");
  c->core->agents().set_agent_state("Old", AgentState::Terminated);
  TaskRecord t0 = testing::core_task("t0");
  t0.owner = "A";
  t0.budget.max_delegations = 3;
  c->folder.save(t0);
  c->core->tasks().add_task(t0);
  ASSERT_TRUE(c->core->runs().delegate("A", "t0", "B", spec::TaskSpec("one")));
  // Refused by the creation, the delegation still counts.
  EXPECT_EQ(c->core->runs().delegate("A", "t0", "Old", spec::TaskSpec("two")).error().message(),
            "agent `Old` is terminated");
  ASSERT_TRUE(c->core->runs().delegate("A", "t0", "B", spec::TaskSpec("three")));
  EXPECT_EQ(c->core->runs().delegate("A", "t0", "B", spec::TaskSpec("four")).error().message(),
            "the task may delegate 3 times; it has");
  // The stored task holds its two children and no count of its own.
  EXPECT_EQ(c->folder.stored("t0")->children.size(), 2u);
  const auto raw = c->stored(record::kTaskKind, "t0");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->contains("delegations"));
  c->core->waits().wait_drivers();

  // A restart: a new core over the same folder, loaded from the store. The children made
  // before it still count; the refused creation was of the process that stopped.
  std::shared_ptr<vok_store::Store> store = c->folder.store;
  EngineHandle engine = c->folder.engine;
  testing::TestDriver driver;
  c->core->waits().wait_drivers();
  c->core.reset();
  auto again = *Inner::make(CoreSettings{.engine = engine,
                                         .project = "p",
                                         .driver = driver.driver(),
                                         .models = std::make_shared<testing::AgentsResolver>()});
  const auto agents = record::load_agents(*store, "p");
  const auto tasks = record::load_tasks(*store, "p");
  ASSERT_TRUE(agents && tasks);
  for (const auto& a : agents->records) again->agents().add_agent(a);
  for (const auto& t : tasks->records) again->tasks().add_task(t);
  EXPECT_TRUE(again->runs().delegate("A", "t0", "B", spec::TaskSpec("five")));
  EXPECT_EQ(again->runs().delegate("A", "t0", "B", spec::TaskSpec("six")).error().message(),
            "the task may delegate 3 times; it has");
  again->waits().wait_drivers();

  TaskRecord none = testing::core_task("t-zero");
  none.owner = "A";
  none.budget.max_delegations = 0;
  ASSERT_TRUE(record::save_task(*store, none));
  again->tasks().add_task(none);
  EXPECT_EQ(again->runs().delegate("A", "t-zero", "B", spec::TaskSpec("x")).error().message(),
            "the task may delegate 0 times; it has");
}

// A delegation an earlier attempt made (the process stopped, or the turn was retried) is made
// again by the next attempt's same request: that attempt takes the earlier child up, newest
// first, once each, and only an open or finished one. The task that ends well leaves every
// child running, taken up or not.
TEST(Delegate, AnEarlierAttemptsRequestTakesItsChildUpAndTheRestRunOnAfterTheTask) {
  AgentsCore c;
  testing::Gate gate;
  c.driver.fallback(gate.script());
  c.spawn("A", {"B"});
  c.spawn("B");
  c.task("t0", "A");
  const spec::TaskSpec one = spec::TaskSpec("one").with_context("notes");
  // In one attempt the same request twice is two tasks.
  const auto first = c.core->runs().delegate("A", "t0", "B", one);
  const auto second = c.core->runs().delegate("A", "t0", "B", one);
  const auto other = c.core->runs().delegate("A", "t0", "B", spec::TaskSpec("two"));
  const auto stopped = c.core->runs().delegate("A", "t0", "B", spec::TaskSpec("three"));
  ASSERT_TRUE(first && second && other && stopped);
  EXPECT_NE(*first, *second);
  c.core->tasks().stop(*stopped, stop::Cancel{});
  ASSERT_EQ((*c.core->waits().wait_record(*stopped, CancelToken::never()))->state,
            TaskState::Cancelled);

  // The next attempt, after a stop of the process while the first waited for three children.
  {
    auto state = c.core->live().lock();
    TaskRt& rt = state->tasks.at("t0");
    rt.taken.clear();
  }
  auto feed = c.core->events().subscribe();
  EXPECT_EQ(c.core->runs().delegate("A", "t0", "B", one), *second);
  EXPECT_EQ(c.core->runs().delegate("A", "t0", "B", one), *first);
  const auto bare = c.core->runs().delegate("A", "t0", "B", spec::TaskSpec("one"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(*bare != *first && *bare != *second) << "another context is another request";
  const auto third = c.core->runs().delegate("A", "t0", "B", one);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  EXPECT_NE(*third, *second);
  const auto anew = c.core->runs().delegate("A", "t0", "B", spec::TaskSpec("three"));
  ASSERT_TRUE(anew);
  EXPECT_NE(*anew, *stopped) << "a cancelled child is delegated anew";
  // Taken up: no second announcement, no second count.
  std::size_t delegated = 0;
  while (auto e = feed.try_recv())
    if (const auto* d = std::get_if<event::OrchEvent>(&*e))
      delegated += std::holds_alternative<event::kind::Delegated>(d->kind) ? 1 : 0;
  EXPECT_EQ(delegated, 3u);  // "one" without its context, the third "one", "three" anew
  EXPECT_EQ(c.folder.stored("t0")->children.size(), 7u);

  // The task ends well: "two", not taken up, runs on with the others.
  ASSERT_TRUE(core::Steps{*c.core}.finish("t0", Final{.result = "done", .state = TaskState::Done}));
  for (const auto& id : {*first, *second, *other, *third, *anew}) {
    EXPECT_TRUE(record::is_unfinished(c.core->tasks().task(id)->state)) << id;
    EXPECT_FALSE(c.core->tasks().stop_reason(id)) << id;
  }
  gate.open();
}

TEST(ShareArtifacts, StopsAtTheFirstMissOnlyAfterWhatCameBeforeAndARepeatChangesNothing) {
  AgentsCore c;
  const auto ada = c.spawn("Ada");
  const auto bo = c.spawn("Bo");
  const std::string one = runs_add_artifact(c, ada.scope, "notes.md");
  const std::string two = runs_add_artifact(c, ada.scope, "plan.md");
  const auto missing = c.core->runs().share_artifacts(ada.scope, bo.scope, {one, "nothing", two});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no artifact `nothing` to pass on");
  // What came before the miss is registered; what came after it is not.
  const auto partial = *c.folder.store->projects().list_artifacts(bo.scope);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].id.str(), one);

  const auto shared =
      c.core->runs().share_artifacts(ada.scope, bo.scope, {"notes.md", two.substr(0, 8)});
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_EQ((*shared)[0].id, one);
  EXPECT_EQ((*shared)[0].name, "notes.md");
  EXPECT_EQ((*shared)[1].id, two);
  const auto first = *c.folder.store->projects().list_artifacts(bo.scope);
  EXPECT_EQ(*c.core->runs().share_artifacts(ada.scope, bo.scope, {one, two}), *shared);
  EXPECT_EQ(*c.folder.store->projects().list_artifacts(bo.scope), first);
  EXPECT_EQ(c.core->runs().share_artifacts(ada.scope, bo.scope, {})->size(), 0u);

  // A task's artifacts come from its sender's scope.
  c.task("t-a", "Ada");
  const auto id =
      c.core->runs().create_run("Bo", spec::TaskSpec("read").with_artifacts({"plan.md"}),
                                record::Origin::by_agent("Ada", "t-a"), {}, {});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(c.core->tasks().task(*id)->inputs, std::vector<record::ArtifactRef>{(*shared)[1]});
}

TEST(ShareFolder, GivesAColleagueItsCreatorsFolderOnce) {
  AgentsCore c;
  const auto ada = c.spawn("Ada");
  const auto bo = c.spawn("Bo");
  EXPECT_TRUE(c.core->runs().share_folder("Ada", bo));  // Ada has no folder: nothing happens
  EXPECT_FALSE((*c.folder.store->projects().get(bo.scope))->workspace);
  auto mine = **c.folder.store->projects().get(ada.scope);
  mine.workspace = "/work/ada";
  ASSERT_TRUE(c.folder.store->projects().put(mine));
  EXPECT_TRUE(c.core->runs().share_folder("Ada", bo));
  EXPECT_EQ((*c.folder.store->projects().get(bo.scope))->workspace, "/work/ada");
  mine.workspace = "/work/elsewhere";
  ASSERT_TRUE(c.folder.store->projects().put(mine));
  EXPECT_TRUE(c.core->runs().share_folder("Ada", bo));
  EXPECT_EQ((*c.folder.store->projects().get(bo.scope))->workspace, "/work/ada");
}

}  // namespace
}  // namespace vok_orchestrate::core
