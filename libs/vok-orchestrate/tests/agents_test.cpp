// Agents: creation and update with their limits, records and events; the creating turn; chat
// creation once per request; agent states; names a model gives; the standing role.
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_os/log.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_test/child_process.hpp"
#include "worker_fixture.hpp"

namespace vok_orchestrate::core {
namespace {

using record::AgentRecord;
using record::AgentState;
using record::TaskState;
using testing::AgentsCore;
using vok_os::sync::CancelToken;

// Drives agent creation, update, states and name look-up through the live core, and checks the
// results in up to four places: the returned value, the live table, the stored record and the
// event feed. Most tests build a fresh AgentsCore, call spawn_record or create_chat_agent, and
// then look at what a refusal left behind. How far a refused creation got shows in the project
// count, the lanes resolved or closed, and the receipts. The tests that read the live state
// directly take its lock in a short block and let it go before calling the core again.
std::string agents_repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Creating an agent also stores a project for it, so this count tells whether a refused creation
// stopped before or after that step.
std::size_t agents_projects(const AgentsCore& c) {
  auto all = c.folder.store->projects().list();
  EXPECT_TRUE(all);
  return all ? all->size() : 0;
}

TEST(SpawnRecord, RefusesSpecsPastTheirLimitsAndWritesNothing) {
  struct Case {
    std::string name;
    spec::AgentSpec spec;
    std::string error;  // empty: accepted
  };
  // Starts from a spec that is accepted as it stands and applies one change, so a refusal can only
  // come from that change.
  const auto with = [](auto set) {
    spec::AgentSpec s("a");
    set(s);
    return s;
  };
  // Limits come in pairs, the longest accepted value and one past it. Lengths of display text are
  // counted in characters: 120 times a two-byte letter is 240 bytes and still passes.
  const std::vector<Case> cases = {
      {"title of 120 characters, two bytes each",
       with([&](auto& s) { s.title = agents_repeat("é", 120); }), ""},
      {"title of 121", with([&](auto& s) { s.title = agents_repeat("t", 121); }),
       "display metadata is too long"},
      {"description of 500", with([&](auto& s) { s.description = agents_repeat("d", 500); }), ""},
      {"description of 501", with([&](auto& s) { s.description = agents_repeat("d", 501); }),
       "display metadata is too long"},
      {"look of 64", with([&](auto& s) { s.look = agents_repeat("l", 64); }), ""},
      {"look of 65", with([&](auto& s) { s.look = agents_repeat("ü", 65); }),
       "display metadata is too long"},
      {"standing of 4000", with([&](auto& s) { s.standing = agents_repeat("s", 4000); }), ""},
      {"standing of 4001", with([&](auto& s) { s.standing = agents_repeat("s", 4001); }),
       "the standing role is too long"},
      {"name of 64 bytes", spec::AgentSpec(agents_repeat("n", 64)), ""},
      {"name of 65 bytes", spec::AgentSpec(agents_repeat("n", 65)),
       "`" + agents_repeat("n", 65) + "` is not a valid agent name (letters, digits, - _ .)"},
      {"empty name", spec::AgentSpec(""), "`` is not a valid agent name (letters, digits, - _ .)"},
      {"name with a space", spec::AgentSpec("a b"),
       "`a b` is not a valid agent name (letters, digits, - _ .)"},
      {"name with a slash", spec::AgentSpec("a/b"),
       "`a/b` is not a valid agent name (letters, digits, - _ .)"},
      {"name mixing its characters", spec::AgentSpec("Ab-1.c_2"), ""},
      {"offered profile", with([](auto& s) { s.profile_name = "writer"; }), ""},
      {"profile not offered", with([](auto& s) { s.profile_name = "boss"; }),
       "no profile `boss` (offered: coordinator, writer)"},
  };
  for (const Case& c : cases) {
    // A new core for each case keeps the expected project count at zero and the list of resolved
    // lanes empty.
    AgentsCore core;
    const auto made = core.core->agents().spawn_record(c.spec, std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt);
    if (c.error.empty()) {
      EXPECT_TRUE(made) << c.name << ": " << made.error().message();
      continue;
    }
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().message(), c.error) << c.name;
    EXPECT_FALSE(core.stored(record::kAgentKind, AgentRecord::record_id("p", c.spec.name)))
        << c.name;
    // These checks run before anything is stored, unlike some later refusals in creation, which
    // leave the agent's project behind.
    EXPECT_EQ(agents_projects(core), 0u) << c.name;
    EXPECT_TRUE(core.resolver->resolved.empty()) << c.name;  // refused before any lane
  }
  // No profiles are offered here, and the message says `none` rather than ending in an empty list.
  AgentsCore bare({}, {});
  spec::AgentSpec s("a");
  s.profile_name = "coordinator";
  EXPECT_EQ(bare.core->agents().spawn_record(s, {}, {}, {}, {}).error().message(),
            "no profile `coordinator` (offered: none)");
}

TEST(SpawnRecord, CreatesTheAgentWithItsOwnProjectRecordAndOneEvent) {
  AgentsCore c;
  // Subscribed before the creation, so that its event can arrive on this feed.
  auto feed = c.core->events().subscribe();
  spec::AgentSpec s = spec::AgentSpec("Ada").with_role("research").with_model("m-1");
  s.parent = "Boss";
  const auto made = c.core->agents().spawn_record(s, std::nullopt, std::string("req-1"),
                                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->name, "Ada");
  EXPECT_EQ(made->project, "p");
  EXPECT_EQ(made->state, AgentState::Idle);
  EXPECT_EQ(made->model, "m-1");
  EXPECT_EQ(made->account, "acct");
  EXPECT_EQ(made->creation_request, "req-1");
  EXPECT_FALSE(made->creation_task);
  EXPECT_EQ(made->spec, s);
  EXPECT_EQ(made->updated_ms, made->created_ms);  // one moment, read once
  // The lane is named by project and agent, `p/Ada`, and is resolved once for a creation.
  EXPECT_EQ(c.resolver->resolved, std::vector<std::string>{"p/Ada"});

  const auto own = c.folder.store->projects().get(made->scope);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->name, "Ada");
  EXPECT_EQ((*own)->target, "research");
  // The parent of the agent's project is the core's project `p`. It is not related to the spec's
  // parent agent, Boss, which appears in the event further down.
  ASSERT_TRUE((*own)->parent);
  EXPECT_EQ((*own)->parent->str(), "p");

  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  ASSERT_TRUE(stored);
  // The returned, stored and live copies must agree in every field, so a later restart loads the
  // same agent this call reported.
  EXPECT_EQ(*vok_core::json::from_value<AgentRecord>(*stored), *made);
  EXPECT_EQ(c.core->agents().agent("Ada"), *made);
  {
    auto state = c.core->live().lock();
    // The 7 is what the fixture's resolver answers as its default version; the live entry keeps it
    // beside the record.
    EXPECT_EQ(state->agents.at("Ada").model_version, 7u);
  }
  const auto spawned = testing::next_event<event::kind::AgentSpawned>(feed);
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->agent, "Ada");
  EXPECT_EQ(spawned->parent, "Boss");
  EXPECT_EQ(spawned->model, "m-1");
}

TEST(SpawnRecord, AStoredAgentThatDoesNotReadIsNeverMadeOver) {
  AgentsCore c;
  // Stored after the core loaded, and missing what every agent record has.
  const vok_core::json::Value damaged{{"name", "Ada"}, {"project", "p"}, {"notes", "kept"}};
  // Written straight to the store, so the live table knows nothing of Ada and the creation has to
  // notice the record itself.
  ASSERT_TRUE(c.folder.store->records().put(record::kAgentKind, "p/Ada", "p", damaged));
  const auto made = c.core->agents().spawn_record(spec::AgentSpec("Ada"), std::nullopt,
                                                  std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with(
      "the stored record of agent `Ada` cannot be read (missing field `scope`)"))
      << made.error().message();
  // The whole value is compared, including the `notes` key no agent record has: the refusal leaves
  // the damaged data for someone to repair.
  EXPECT_EQ(c.stored(record::kAgentKind, "p/Ada"), damaged);
  EXPECT_FALSE(c.core->agents().agent("Ada"));
  // A readable one of a name not live here is still made over, as before.
  EXPECT_TRUE(c.folder.store->records().remove(record::kAgentKind, "p/Ada"));
  // With the damaged record gone the same call succeeds, so the record and not the name was in the
  // way.
  EXPECT_TRUE(c.core->agents().spawn_record(spec::AgentSpec("Ada"), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt));
}

TEST(SpawnRecord, AnUpdateKeepsTheHistoryAndRevivesATerminatedAgent) {
  AgentsCore c;
  spec::AgentSpec first("Ada");
  first.standing = "be brief";
  first.groups = {"g-1"};
  const AgentRecord made = *c.core->agents().spawn_record(first, {}, {}, {}, {});
  (void)c.core->agents().update_agent("Ada", [](AgentRecord& a) {
    a.tasks_done = 3;
    a.inbox.push_back(record::Mail{.from = "Bo", .text = "hi", .at_ms = 1});
  });
  c.core->agents().set_agent_state("Ada", AgentState::Terminated);
  // The subscription is taken under the state lock, and the lambda's end releases it. Holding it
  // longer would block the core calls that follow.
  auto watch = [&] {
    auto state = c.core->live().lock();
    return state->agents.at("Ada").state_tx.subscribe();
  }();
  // Marks the terminated state as seen, so that the later read shows what the update sent to this
  // receiver.
  ASSERT_EQ(watch.borrow_and_update(), AgentState::Terminated);

  // Spawning a name that already exists is an update: the spec is replaced, while scope, creation
  // time, counters and inbox stay with the agent.
  const AgentRecord again =
      *c.core->agents().spawn_record(spec::AgentSpec("Ada").with_role("new role"), {}, {}, {}, {});
  EXPECT_EQ(again.state, AgentState::Idle);
  EXPECT_EQ(watch.borrow_and_update(), AgentState::Idle);  // the waiters were woken
  EXPECT_EQ(again.spec.role, "new role");
  EXPECT_EQ(again.spec.standing, "be brief");  // empty in the new spec: kept
  // Groups follow the same rule as the standing role: an empty list in the new spec means keep,
  // not clear.
  EXPECT_EQ(again.spec.groups, std::vector<std::string>{"g-1"});
  EXPECT_EQ(again.scope, made.scope);
  EXPECT_EQ(again.created_ms, made.created_ms);
  EXPECT_EQ(again.tasks_done, 3u);
  EXPECT_EQ(again.inbox.size(), 1u);
  EXPECT_EQ(agents_projects(c), 1u);  // no second project

  // Values that are not empty do replace the old ones.
  spec::AgentSpec third("Ada");
  third.standing = "be thorough";
  third.groups = {"g-2"};
  const AgentRecord replaced = *c.core->agents().spawn_record(third, {}, {}, {}, {});
  EXPECT_EQ(replaced.spec.standing, "be thorough");
  EXPECT_EQ(replaced.spec.groups, std::vector<std::string>{"g-2"});
}

TEST(SpawnRecord, AModelChangeNeedsAnIdleAgentAndIsWrittenWithTheRecord) {
  AgentsCore c;
  // The fourth argument is the id of a model change. An agent that does not exist cannot be idle,
  // so the change is refused with the same message as for a busy one.
  const auto absent = c.core->agents().spawn_record(spec::AgentSpec("Ada").with_model("m-2"), {},
                                                    {}, std::string("mc-0"), {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "the agent is busy");
  EXPECT_EQ(agents_projects(c), 1u);  // the new agent's project stays, stored before the refusal

  c.spawn("Ada");
  // Passes a creation request and its value along with the change id, to see which of the two
  // receipts is written.
  const auto changed = c.core->agents().spawn_record(spec::AgentSpec("Ada").with_model("m-2"), {},
                                                     std::string("req"), std::string("mc-1"),
                                                     vok_core::json::Value::object());
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->model, "m-2");
  // The receipt is stored under the change id and compared as text, which fixes its keys and their
  // order.
  EXPECT_EQ(c.stored("orch_model_change", "mc-1")->dump(),
            R"({"agent":"Ada","project":"p","model":"m-2"})");
  EXPECT_FALSE(c.stored("orch_chat_creation", "req"));  // the model change wins

  c.core->agents().set_agent_state("Ada", AgentState::Running);
  const auto busy =
      c.core->agents().spawn_record(spec::AgentSpec("Ada"), {}, {}, std::string("mc-2"), {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "the agent is busy");
  // A refused change leaves no receipt, so the same id cannot later look as if it had been carried
  // out.
  EXPECT_FALSE(c.stored("orch_model_change", "mc-2"));
  // The refused spec names no model, so had it been applied the agent would now be on the
  // resolver's `default-model`.
  EXPECT_EQ(c.core->agents().agent("Ada")->model, "m-2");
}

TEST(SpawnRecord, AChatCreationValueNeedsItsRequest) {
  AgentsCore c;
  // The last argument is the value to store for a chat creation. It is kept under the request id,
  // so without one there is no key to store it by.
  const auto refused = c.core->agents().spawn_record(spec::AgentSpec("Ada"), {}, {}, {},
                                                     vok_core::json::Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing creation request");
  EXPECT_FALSE(c.stored(record::kAgentKind, "p/Ada"));
  EXPECT_FALSE(c.core->agents().agent("Ada"));
  EXPECT_EQ(agents_projects(c), 1u);  // stored before the refusal, and left
}

TEST(SpawnRecord, AFinishedCreatingTurnIsRefusedAndItsLaneClosed) {
  AgentsCore c;
  c.spawn("Boss");
  // The pair is the creating task and its root; here a task is its own root.
  const auto creating = [&](std::string task) {
    return std::optional(std::pair<std::string, std::string>{task, task});
  };
  // A live turn of an idle owner may create.
  c.task("t-live", "Boss");
  EXPECT_TRUE(
      c.core->agents().spawn_record(spec::AgentSpec("One"), creating("t-live"), {}, {}, {}));
  EXPECT_EQ(c.core->agents().agent("One")->creation_task, "t-live");

  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // Each case breaks one condition of an active turn: the task must be known, not finished, not
  // cancelled and not asked to stop, and its owner must not be suspended. The first case does
  // nothing, because the loop has already removed the task.
  const std::vector<Case> cases = {
      {"unknown task", [] {}},
      {"finished",
       [&] {
         auto t = c.task("t-x", "Boss");
         (void)c.core->tasks().update_task(
             "t-x", [](record::TaskRecord& r) { r.state = TaskState::Done; });
       }},
      {"cancelled token",
       [&] {
         c.task("t-x", "Boss");
         c.core->tasks().cancel_token("t-x").cancel();
       }},
      {"asked to stop",
       [&] {
         c.task("t-x", "Boss");
         c.core->tasks().stop("t-x", stop::Suspend{});
       }},
      {"owner suspended",
       [&] {
         c.task("t-x", "Boss");
         c.core->agents().set_agent_state("Boss", AgentState::Suspended);
       }},
  };
  for (const Case& k : cases) {
    {
      // Removes the live entry of the previous case, so that the next can add the same id. The
      // block ends the lock before set_agent_state is called.
      auto state = c.core->live().lock();
      state->tasks.erase("t-x");
    }
    // Undoes a suspension of the owner, so each case fails for its own reason alone.
    c.core->agents().set_agent_state("Boss", AgentState::Idle);
    k.make();
    // All cases share one core and their leftovers add up, so the checks compare with counts taken
    // just before the call.
    const std::size_t projects = agents_projects(c);
    const std::size_t closed = c.resolver->closed_lanes().size();
    const auto made =
        c.core->agents().spawn_record(spec::AgentSpec("Two"), creating("t-x"), {}, {}, {});
    ASSERT_FALSE(made) << k.name;
    EXPECT_EQ(made.error().message(), "the creating turn is no longer active") << k.name;
    // The lane is resolved before the turn is checked, so the refusal has to close it. One close
    // too few would leave a lane open for an agent that does not exist.
    EXPECT_EQ(c.resolver->closed_lanes().size(), closed + 1) << k.name;
    EXPECT_EQ(c.resolver->closed_lanes().back(), "p/Two") << k.name;
    EXPECT_EQ(agents_projects(c), projects + 1) << k.name;  // its project stored first, and left
    EXPECT_FALSE(c.core->agents().agent("Two")) << k.name;
  }
}

TEST(SpawnRecord, EveryCreationAndUpdateIsAnnouncedOnce) {
  AgentsCore c;
  auto feed = c.core->events().subscribe();
  c.spawn("Ada");
  c.spawn("Ada");
  (void)c.core->agents().spawn_record(spec::AgentSpec("Ada"), {}, {}, std::string("x"),
                                      {});  // a change
  // An event of another kind marks the end, so the loop below can count what came before it
  // without a time limit.
  c.core->events().emit(event::kind::Group{"end"});
  int spawned = 0;
  while (true) {
    auto got = feed.recv(CancelToken::never());
    ASSERT_TRUE(got);
    // The feed can also carry items that are not events of this core; those are skipped.
    const auto* e = std::get_if<event::OrchEvent>(&*got);
    if (!e) continue;
    if (std::holds_alternative<event::kind::Group>(e->kind)) break;
    if (std::holds_alternative<event::kind::AgentSpawned>(e->kind)) ++spawned;
  }
  // One creation, one update and one model change make three: an update is announced with the same
  // event as a creation.
  EXPECT_EQ(spawned, 3);
}

// Two processes on one store folder: while another live runtime holds admitted work of the
// agent, the agent cannot be created or changed here; once that runtime is killed, it can.
TEST(SpawnRecord, AnAgentWithWorkInAnotherLiveRuntimeIsRefusedUntilThatRuntimeDies) {
  vok_test::TempDir dir;
  {
    const vok_store::Store store = vok_test::open_store(dir.path());
    ASSERT_TRUE(record::save_task(store, testing::core_task("t-1", "p", "s-1")));
  }
  vok_test::ChildProcess holder(vok_test::beside_test("vok_orchestrate_test_holder"),
                                {dir.path().string(), "p", "t-1"});
  // Waits for the child to report that it holds the task. Without this the creation below could
  // run first and be accepted.
  ASSERT_EQ(holder.line(), "held");

  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  const auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  testing::TestDriver driver;
  auto core = *Inner::make(CoreSettings{.engine = engine,
                                        .project = "p",
                                        .driver = driver.driver(),
                                        .models = std::make_shared<testing::AgentsResolver>()});
  const auto refused = core->agents().spawn_record(spec::AgentSpec("writer"), {}, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this agent has work in another live runtime; use its connection");
  EXPECT_FALSE(core->agents().agent("writer"));
  // The hold is on one agent, not the project, so another name can still be created while the
  // child lives.
  EXPECT_TRUE(core->agents().spawn_record(spec::AgentSpec("other"), {}, {}, {}, {}));

  // The child is killed and gets no chance to give its work back, so the hold must end with the
  // process itself.
  holder.kill();
  const auto allowed = core->agents().spawn_record(spec::AgentSpec("writer"), {}, {}, {}, {});
  EXPECT_TRUE(allowed) << allowed.error().message();
}

TEST(SpawnRecord, AnAgentOnAnExternalProgramTakesNoModelLane) {
  auto program = std::make_shared<testing::FakeProgram>();
  // The catalog offers one program under the name `codex`; with the empty second argument the core
  // offers no profiles.
  AgentsCore c({}, {}, spec::AgentSpec::all_tools(),
               std::make_shared<testing::FakeCatalog>(program, "codex"));
  const auto made = c.core->agents().spawn_record(
      spec::AgentSpec("Cody").with_model("agent:codex:o4"), {}, {}, {}, {});
  ASSERT_TRUE(made) << made.error().message();
  // No model account is involved, so the program's display name stands in its place, while the
  // model keeps the full text of the spec.
  EXPECT_EQ(made->account, "Fake Program");
  EXPECT_EQ(made->model, "agent:codex:o4");
  EXPECT_TRUE(c.resolver->resolved.empty());
}

TEST(SpawnRecord, AnAgentOnAProgramThisAppCannotRunIsNotMade) {
  // The same spec as in the test before, but without a catalog it is refused rather than passed to
  // the resolver as a model name.
  AgentsCore c;  // no catalog of programs
  const auto refused = c.core->agents().spawn_record(
      spec::AgentSpec("Cody").with_model("agent:codex:o4"), {}, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "`agent:codex` names nothing this app can run");
  EXPECT_FALSE(c.core->agents().agent("Cody"));
  EXPECT_TRUE(c.resolver->resolved.empty());
}

TEST(SpawnRecord, TheAgentsSessionEventsAreAnnouncedOnlyForAnAgentThatCameToBe) {
  AgentsCore c;
  // The fixture's resolver hands this one session to every agent, the refused Ghost included,
  // which is what lets a forgotten listener show up.
  c.resolver->session = vok_model::session::ManagedSession::create(
      {.lane = "agent/p/Ada",
       .account =
           std::make_shared<vok_model::session::Account>(vok_model::capacity::Limiter::create(
               "acct", vok_model::capacity::Capacity{.max_concurrent = 1}))});
  auto feed = c.core->events().subscribe();
  // A refused creation leaves no listener behind.
  ASSERT_FALSE(c.core->agents().spawn_record(spec::AgentSpec("Ghost"), {}, {}, {},
                                             vok_core::json::Value::object()));
  // Nobody should be listening yet. Had Ghost left a listener, the first session event on the feed
  // would carry its name instead of Ada's.
  c.resolver->session->lane().emit(vok_model::session::session_event::Released{"idle"});
  c.spawn("Ada");
  c.resolver->session->lane().emit(vok_model::session::session_event::Released{"idle"});
  const auto said = testing::next_event<event::kind::Session>(feed);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->agent, "Ada");
  // The fixture's destructor allows for an empty handle, so the core can be dropped early here
  // while the session lives on in the resolver.
  c.core.reset();  // the listener holds the core weakly: a later event finds it gone
  c.resolver->session->lane().emit(vok_model::session::session_event::Released{"late"});
}

TEST(SetCreationRequest, StampsTheLiveAgentAndItsRecord) {
  AgentsCore c;
  c.spawn("Ada");
  // The call reports nothing, so its effect is checked in the live table and in the store. An
  // unknown agent is ignored and not created.
  c.core->agents().set_creation_request("Ada", "colleague:1");
  c.core->agents().set_creation_request("Ada",
                                        "colleague:2");  // the later claim replaces the earlier
  c.core->agents().set_creation_request("Ghost", "x");   // unknown: nothing
  EXPECT_EQ(c.core->agents().agent("Ada")->creation_request, "colleague:2");
  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  EXPECT_EQ(vok_core::json::from_value<AgentRecord>(*stored)->creation_request, "colleague:2");
  EXPECT_FALSE(c.core->agents().agent("Ghost"));
}

TEST(NamedProfiles, ALaterProfileOfTheSameNameReplacesTheEarlierAtTheEnd) {
  std::vector<NamedProfile> profiles;
  register_profile(profiles, {"coordinator", "first", nullptr});
  register_profile(profiles, {"writer", "writes", nullptr});
  register_profile(profiles, {"coordinator", "second", nullptr});
  // Three registrations leave two profiles: the first coordinator is removed and the new one
  // appended, so the order shifts as well.
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].name, "writer");
  EXPECT_EQ(profiles[1].name, "coordinator");
  EXPECT_EQ(profiles[1].summary, "second");
}

TEST(CreationRoom, TheSmallestBudgetAndTheAgentsMadeUnderTheRoot) {
  AgentsCore c;
  c.spawn("Boss");
  // The task the creating turn goes back to, with room for five agents of its own.
  record::TaskRecord root = testing::core_task("t-root");
  root.owner = "Boss";
  root.budget.max_delegations = 5;
  c.folder.save(root);
  c.core->tasks().add_task(root);
  record::TaskRecord turn = testing::core_task("t-turn");
  turn.owner = "Boss";
  // This link is how the root is found from the turn, so room is counted for the whole line of
  // work and not for each turn.
  turn.continues = "t-root";
  c.folder.save(turn);
  c.core->tasks().add_task(turn);
  const auto creating = std::optional(std::pair<std::string, std::string>{"t-turn", "t-root"});
  ASSERT_TRUE(c.core->agents().spawn_record(spec::AgentSpec("One"), creating, {}, {}, {}));
  {
    // creation_room works on the state it is handed, so the caller holds the lock across the calls
    // and the budget changes in this block.
    auto state = c.core->live().lock();
    const auto room = core::creation_room(*state, c.resolver.get(), "Boss", "t-turn");
    ASSERT_TRUE(room) << room.error().message();
    EXPECT_EQ(room->root, "t-root");
    EXPECT_EQ(room->limit, 5u);
    // The agent One was made with t-root as its root, and so uses one of the five places.
    EXPECT_EQ(room->count, 1u);
    EXPECT_EQ(room->model, "default-model");
    // Now both tasks set a limit, 3 on the turn and 5 on the root, and the smaller one holds.
    state->tasks.at("t-turn").record.budget.max_delegations = 3;
    EXPECT_EQ(core::creation_room(*state, c.resolver.get(), "Boss", "t-turn")->limit, 3u);
    state->tasks.at("t-turn").record.budget.max_delegations.reset();
    state->tasks.at("t-root").record.budget.max_delegations.reset();
    // With no limit on either task the built-in one of 8 applies; an unset budget does not mean
    // unlimited.
    EXPECT_EQ(core::creation_room(*state, c.resolver.get(), "Boss", "t-turn")->limit, 8u);
    EXPECT_EQ(core::creation_room(*state, c.resolver.get(), "Ghost", "t-turn").error().message(),
              "no agent named `Ghost`");
    EXPECT_EQ(core::creation_room(*state, c.resolver.get(), "Boss", "t-none").error().message(),
              "no task `t-none`");
    // The task exists and is active but belongs to Boss, so for One it does not count as a
    // creating turn.
    EXPECT_EQ(core::creation_room(*state, c.resolver.get(), "One", "t-turn").error().message(),
              "the creating turn is no longer active");
  }
}

TEST(CreateChatAgent, OncePerCreationRequest) {
  AgentsCore c;
  spec::AgentSpec s = spec::AgentSpec("Ada").with_instructions("help");
  const auto first = c.core->agents().create_chat_agent(s, "ck-1", true);
  ASSERT_TRUE(first) << first.error().message();
  const auto receipt = c.stored("orch_chat_creation", "ck-1");
  ASSERT_TRUE(receipt);
  // The receipt keeps a BLAKE3 digest of the spec's JSON text. Comparing digests tells a repeated
  // request from a new one that reuses its id.
  const std::string digest = vok_core::hash::blake3_hex(*vok_core::json::to_text(s));
  EXPECT_EQ(receipt->dump(), R"({"agent":"Ada","project":"p","digest":")" + digest + R"("})");
  EXPECT_EQ(first->creation_request, "ck-1");

  // Subscribed after the first creation, so anything before the marker below must come from the
  // repeat.
  auto feed = c.core->events().subscribe();
  const auto again = c.core->agents().create_chat_agent(s, "ck-1", true);
  ASSERT_TRUE(again);
  // A repeat answers with the existing agent, unchanged, so a client that lost the first answer
  // can ask again.
  EXPECT_EQ(*again, *first);
  c.core->events().emit(event::kind::Group{"end"});
  auto next = feed.recv(CancelToken::never());
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<event::kind::Group>(
      std::get<event::OrchEvent>(*next).kind));  // the repeat announced nothing

  // The same request id with other instructions gives another digest and is refused, rather than
  // answered with an agent the caller did not ask for.
  EXPECT_EQ(c.core->agents()
                .create_chat_agent(spec::AgentSpec("Ada").with_instructions("other"), "ck-1", true)
                .error()
                .message(),
            "that creation request has different inputs");
  // A new request id is a new creation, and here an existing name is refused. spawn_record would
  // have updated the agent instead.
  EXPECT_EQ(c.core->agents().create_chat_agent(s, "ck-2", true).error().message(),
            "an agent with that name already exists");
  // The fixture's resolver refuses the model named `missing`. No receipt is written for the failed
  // request, so its id is not used up.
  EXPECT_EQ(c.core->agents()
                .create_chat_agent(spec::AgentSpec("Bo").with_model("missing"), "ck-3", true)
                .error()
                .message(),
            "that model, account or reasoning effort is unavailable");
  EXPECT_FALSE(c.stored("orch_chat_creation", "ck-3"));

  // A repeat does not revive an ended agent as spawn_record does; it reports the agent as it is
  // now.
  c.core->agents().set_agent_state("Ada", AgentState::Terminated);
  const auto ended = c.core->agents().create_chat_agent(s, "ck-1", true);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, AgentState::Terminated);
}

// A request whose receipt names an agent the table no longer holds (its record did not read
// at the start) is refused as an unknown agent and makes nothing; a stop while the creation
// waits for the lock is no refusal (not NotAllowed, which a client's change would settle as
// "refused"), so the change is taken up again at the next start.
TEST(CreateChatAgent, AReceiptWithoutItsAgentIsAnUnknownAgentAndAStopRefusesNothing) {
  AgentsCore c;
  const spec::AgentSpec s = spec::AgentSpec("Cy").with_instructions("help");
  // The digest is the true one for this spec, so the refusal cannot come from different inputs but
  // only from the absent agent.
  const std::string digest = vok_core::hash::blake3_hex(*vok_core::json::to_text(s));
  ASSERT_TRUE(c.folder.store->records().put(
      "orch_chat_creation", "ck-9", "p",
      vok_core::json::Value{{"agent", "Cy"}, {"project", "p"}, {"digest", digest}}));
  const auto made = c.core->agents().create_chat_agent(s, "ck-9", true);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<OrchError::UnknownAgent>()) << made.error().message();
  EXPECT_EQ(made.error().message(), "no agent named `Cy`");
  EXPECT_FALSE(c.core->agents().agent("Cy"));

  // The test holds the creation lock itself, so the call below has to wait for it; the token,
  // cancelled beforehand, is what ends that wait.
  auto held = c.core->owners().creation_lock().try_lock();
  ASSERT_TRUE(held);
  CancelToken stop;
  stop.cancel();
  const auto stopped =
      c.core->agents().create_chat_agent(spec::AgentSpec("Dee"), "ck-10", true, stop);
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(stopped.error().is<OrchError::NotAllowed>()) << stopped.error().message();
  EXPECT_FALSE(c.core->agents().agent("Dee"));
}

TEST(CreateChatAgent, OnlyThePersonsOwnPageMakesAnAgentThatActsAlone) {
  AgentsCore c;
  spec::AgentSpec s("Ada");
  s.allow_mutate = true;
  // The last argument tells whether the request comes from the person's own page. With false,
  // allow_mutate is dropped and the agent is still made, so the caller must look at the returned
  // spec to see it.
  const auto client = c.core->agents().create_chat_agent(s, "ck-1", false);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE(client->spec.allow_mutate);
  EXPECT_FALSE(c.core->agents().acts_alone("Ada"));
  // The client's repeat of the same request is recognised as the same creation.
  EXPECT_TRUE(c.core->agents().create_chat_agent(s, "ck-1", false));

  s.name = "Bo";
  const auto own = c.core->agents().create_chat_agent(s, "ck-2", true);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->spec.allow_mutate);
  EXPECT_TRUE(c.core->agents().acts_alone("Bo"));
}

TEST(CreateChatAgent, AClientCannotWidenTheToolsBeyondTheProjectsDefault) {
  // The third argument is the project's default tools, the widest set a client may hand to an
  // agent.
  AgentsCore c({}, {}, {"files.*", "web.search"});
  // Against that default, `*` and `web.*` are wider and are dropped, `files.read` lies within
  // `files.*`, and the last two equal entries of the default. Three of five remain, in the order
  // asked.
  const std::vector<std::string> asked = {"*", "files.read", " web.* ", "web.search", "files.*"};
  const auto client =
      c.core->agents().create_chat_agent(spec::AgentSpec("Ada").with_tools(asked), "ck-1", false);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(client->spec.tools, (std::vector<std::string>{"files.read", "web.search", "files.*"}));
  // The repeat is recognised although it again asks for the full list, which differs from the
  // tools the agent was given.
  EXPECT_TRUE(
      c.core->agents().create_chat_agent(spec::AgentSpec("Ada").with_tools(asked), "ck-1", false));
  const auto own =
      c.core->agents().create_chat_agent(spec::AgentSpec("Bo").with_tools(asked), "ck-2", true);
  ASSERT_TRUE(own);
  // From the person's own page the list is taken as written, even the blanks around `web.*`.
  EXPECT_EQ(own->spec.tools, asked);
}

TEST(AgentState, FollowsTheRunningTasks) {
  struct Case {
    std::string name;
    AgentState from;
    std::vector<TaskState> tasks;
    bool resume;
    AgentState to;
  };
  // One queued or running task makes the agent running, and it waits only when all tasks that
  // count are waiting. Suspension holds until a resume is asked for, and termination holds even
  // then.
  const std::vector<Case> cases = {
      {"only tasks that are gone", AgentState::Running, {}, false, AgentState::Idle},
      {"one waiting, one queued",
       AgentState::Idle,
       {TaskState::Waiting, TaskState::Queued},
       false,
       AgentState::Running},
      {"two waiting",
       AgentState::Running,
       {TaskState::Waiting, TaskState::Waiting},
       false,
       AgentState::Waiting},
      {"a suspended task does not count",
       AgentState::Running,
       {TaskState::Suspended},
       false,
       AgentState::Idle},
      {"suspended stays", AgentState::Suspended, {}, false, AgentState::Suspended},
      {"resumed follows again", AgentState::Suspended, {}, true, AgentState::Idle},
      {"terminated stays",
       AgentState::Terminated,
       {TaskState::Running},
       true,
       AgentState::Terminated},
  };
  for (const Case& k : cases) {
    AgentsCore c;
    c.spawn("Ada");
    c.core->agents().set_agent_state("Ada", k.from);
    // An id without a task stands first on each running list, to show that it neither counts as
    // work nor breaks the derivation.
    std::vector<std::string> running = {"t-gone"};
    for (std::size_t i = 0; i < k.tasks.size(); ++i) {
      const std::string id = "t-" + std::to_string(i);
      c.task(id, "Ada");
      (void)c.core->tasks().update_task(id, [&](record::TaskRecord& r) { r.state = k.tasks[i]; });
      running.push_back(id);
    }
    (void)c.core->agents().update_agent("Ada", [&](AgentRecord& a) { a.running = running; });
    // The second argument says whether a suspended agent may follow its tasks again.
    c.core->agents().settle_agent_state("Ada", k.resume);
    EXPECT_EQ(c.core->agents().agent_state("Ada"), k.to) << k.name;
    // The derived state must reach the store too, or a restart would bring the old one back.
    const auto stored = c.stored(record::kAgentKind, "p/Ada");
    EXPECT_EQ(vok_core::json::from_value<AgentRecord>(*stored)->state, k.to) << k.name;
  }
}

// A suspension made while the agent's state is being derived from its tasks is never replaced
// by the derived state: the derivation and its change are one section of the state mutex.
TEST(AgentState, ADerivedStateNeverReplacesASuspensionMadeMeanwhile) {
  AgentsCore c;
  c.spawn("Ada");
  c.task("t-0", "Ada");
  (void)c.core->tasks().update_task("t-0",
                                    [](record::TaskRecord& r) { r.state = TaskState::Running; });
  (void)c.core->agents().update_agent("Ada", [](AgentRecord& a) { a.running = {"t-0"}; });
  // The order of two threads cannot be forced here, so the race is run many times; a single round
  // would seldom meet the bad moment.
  for (int round = 0; round < 200; ++round) {
    c.core->agents().set_agent_state("Ada", AgentState::Running);
    std::atomic<bool> suspended = false;
    std::thread settling([&] {
      // Settles until well after the suspension: each derives "running" again.
      for (int i = 0; i < 4000 || !suspended.load(); ++i)
        c.core->agents().settle_agent_state("Ada", false);
    });
    // Gives the other thread a chance to begin, so the suspension is more likely to land in the
    // middle of its work.
    std::this_thread::yield();
    c.core->agents().set_agent_state("Ada", AgentState::Suspended);
    suspended = true;
    // Joined before the check, so no derivation is still under way that could change the state
    // after it was read.
    settling.join();
    ASSERT_EQ(c.core->agents().agent_state("Ada"), AgentState::Suspended) << "round " << round;
  }
}

TEST(AgentRecords, AnAgentThatCannotBeEncodedIsLoggedAsSuchAndStaysChanged) {
  AgentsCore c;
  c.spawn("Ada");
  // The capture must exist before the change, since the warning is logged during the call.
  const vok_os::log::Capture log;
  // The byte 0xff is not valid UTF-8 and cannot be written as JSON text, so the record cannot be
  // saved. The live agent still changes and the call succeeds; the log is where the failed save
  // shows.
  const auto changed = c.core->agents().update_agent(
      "Ada", [](AgentRecord& a) { a.spec.instructions = "not text: \xff"; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(c.core->agents().agent("Ada")->spec.instructions, "not text: \xff");
  const auto events = log.events();
  const auto said = std::ranges::find_if(events, [](const vok_os::log::Event& e) {
    return e.message.starts_with("could not encode an agent: ");
  });
  ASSERT_NE(said, events.end());
  EXPECT_EQ(said->level, vok_os::log::Level::warn);
}

// A change's copy is saved after the state mutex is let go, so the save of a change made before
// another can come after it: whatever copy a save is handed, it stores the agent as it is now.
TEST(AgentRecords, ALateSaveOfAnOlderCopyKeepsTheNewerChangeStored) {
  AgentsCore c;
  c.spawn("Ada");
  const AgentRecord before = *c.core->agents().agent("Ada");
  ASSERT_EQ(before.state, AgentState::Idle);
  c.core->agents().set_agent_state("Ada", AgentState::Terminated);
  // The argument says which agent to store, not what to store. Were the copy itself written, a
  // terminated agent would come back as idle after a restart.
  c.core->agents().save_agent(before);  // the idle copy of an earlier change, saved late
  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  ASSERT_TRUE(stored);
  EXPECT_EQ(vok_core::json::from_value<AgentRecord>(*stored)->state, AgentState::Terminated);
}

TEST(AgentState, SettingTheSameStateChangesNothing) {
  AgentsCore c;
  c.spawn("Ada");
  const std::uint64_t before = c.core->agents().agent("Ada")->updated_ms;
  auto feed = c.core->events().subscribe();
  c.core->agents().set_agent_state("Ada", AgentState::Idle);
  // A real change after the one without effect: the first state event on the feed must be this
  // one.
  c.core->agents().set_agent_state("Ada", AgentState::Waiting);
  const auto changed = testing::next_event<event::kind::AgentState>(feed);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->state, AgentState::Waiting);  // the first, idle to idle, said nothing
  // Not a strict comparison, since both changes may fall within the same millisecond.
  EXPECT_GE(c.core->agents().agent("Ada")->updated_ms, before);
  c.core->agents().set_agent_state("Ghost", AgentState::Waiting);  // unknown: nothing
  EXPECT_FALSE(c.core->agents().agent_state("Ghost"));
}

TEST(AgentNamed, ChoosesAmongTheReachableLiveAgents) {
  AgentsCore c;
  // Boss may reach two of the agents below; the others are there to be out of reach, ended or
  // ambiguous.
  c.spawn("Boss", {"Code-Reviewer", "Agent2"});
  c.spawn("Code-Reviewer");
  c.spawn("Agent2");
  c.spawn("Agent3");
  c.spawn("Old");
  c.spawn("Rev-A");
  c.spawn("Rev-B");
  c.core->agents().set_agent_state("Old", AgentState::Terminated);
  c.task("t-1", "Boss");
  // Case and the blank in place of a hyphen do not matter, so a name written loosely still finds
  // its agent.
  EXPECT_EQ(c.core->agents().agent_named("Boss", "t-1", "code reviewer"), "Code-Reviewer");
  using names::NameError;
  // Agent3 is live and the name fits, but Boss does not delegate to it. The error names it and
  // lists the reachable agents sorted, not in the order they were given.
  EXPECT_EQ(c.core->agents().agent_named("Boss", "t-1", "agent 3").error(),
            NameError(NameError::Kind::out_of_reach,
                      "you may not reach `Agent3`; you may reach: Agent2, Code-Reviewer"));
  // A terminated agent is treated as unknown and not as out of reach, even when its name is
  // spelled exactly.
  EXPECT_EQ(c.core->agents().agent_named("Boss", "t-1", "Old").error(),
            NameError(NameError::Kind::unknown,
                      "no agent you can reach is called `Old`. Agents: Agent2, Code-Reviewer"));
  // Two live names begin with `rev`, so none is chosen and both are offered. Ambiguity is reported
  // although Boss can reach neither.
  EXPECT_EQ(
      c.core->agents().agent_named("Boss", "t-1", "rev").error(),
      NameError(NameError::Kind::ambiguous, "`rev` could be Rev-A, Rev-B; use one of these names"));
}

TEST(SetStanding, TrimsBoundsAndAnnounces) {
  AgentsCore c;
  c.spawn("Ada");
  // Trimming comes before the count: 4004 characters with the blanks, 4000 without, which is just
  // within the limit.
  EXPECT_EQ(c.core->agents().set_standing("Ada", "  " + agents_repeat("s", 4000) + "  "),
            agents_repeat("s", 4000));
  EXPECT_EQ(c.core->agents().set_standing("Ada", agents_repeat("s", 4001)).error().message(),
            "the role is at most 4000 characters");
  EXPECT_EQ(c.core->agents().set_standing("Ghost", "x").error().message(),
            "no agent named `Ghost`");
  // Setting a blank role clears it. This is the way to remove a standing role, because
  // spawn_record takes an empty one as a wish to keep the old.
  EXPECT_EQ(c.core->agents().set_standing("Ada", " "), "");
  EXPECT_EQ(c.core->agents().agent("Ada")->spec.standing, "");
  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  EXPECT_EQ(vok_core::json::from_value<AgentRecord>(*stored)->spec.standing, "");
}

}  // namespace
}  // namespace vok_orchestrate::core
