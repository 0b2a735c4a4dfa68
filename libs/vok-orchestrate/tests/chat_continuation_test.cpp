// A chat that handed work to colleagues goes on by itself once the last of them has ended:
// their ends come back to the chat's agent as result mails, and one continuation turn of the
// chat starts with them in its brief; a thread task's model lane is open only while the task
// runs. Through the real runner on the scripted model, and the decision itself on the core.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "road_fixture.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::testing {
namespace {

using record::TaskRecord;
using record::TaskState;

// The road model, with what each call was given noted (the system text and every message).
class ChatModel final : public vok_model::Provider {
 public:
  explicit ChatModel(std::shared_ptr<RoadModel> road) : road_(std::move(road)) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_model::CancelToken& cancel) const override {
    std::string seen(system);
    for (const auto& m : messages) seen += "\n" + m.content;
    {
      std::lock_guard held(mutex_);
      asked_.push_back(std::move(seen));
    }
    return road_->complete(system, messages, tools, cancel);
  }
  std::string describe() const override { return "chat model"; }
  std::string model_id() const override { return "mock-script"; }
  std::vector<std::string> asked() const {
    std::lock_guard held(mutex_);
    return asked_;
  }

 private:
  std::shared_ptr<RoadModel> road_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// Every lane answers with the chat model; the lanes resolved and closed are noted.
class ChatLanes final : public Lanes {
 public:
  explicit ChatLanes(std::shared_ptr<vok_model::Provider> model)
      : Lanes(4), lanes_(std::move(model)) {}
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string> spec,
                                     const vok_os::sync::CancelToken& cancel) override {
    {
      std::lock_guard held(mutex_);
      resolved_.emplace_back(lane);
    }
    return lanes_.resolve(lane, std::move(spec), cancel);
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken&) override {
    std::lock_guard held(mutex_);
    closed_.emplace_back(lane);
  }

  std::vector<std::string> resolved() const {
    std::lock_guard held(mutex_);
    return resolved_;
  }
  std::vector<std::string> closed() const {
    std::lock_guard held(mutex_);
    return closed_;
  }

 private:
  OneModelLanes lanes_;
  mutable std::mutex mutex_;
  std::vector<std::string> resolved_;
  std::vector<std::string> closed_;
};

vok_tools::Registry chat_road_tools(std::shared_ptr<RoadNotes> notes) {
  vok_tools::Registry registry;
  registry.register_adapter(std::move(notes));
  return registry;
}

// The model's script for turns that each read the notes (or write one, for an answer that
// begins with "!") and then answer with one of `answers` ("|" between them), in order.
std::string chat_road_script(std::string_view answers) {
  std::string script = "[";
  for (std::size_t at = 0; at <= answers.size();) {
    const std::size_t end = std::min(answers.find('|', at), answers.size());
    std::string_view answer = answers.substr(at, end - at);
    const bool writes = answer.starts_with('!');
    if (writes) answer.remove_prefix(1);
    if (at > 0) script += ",";
    script += fmt::format(
        R"({{"tool_calls": [{{"name": "{}", "arguments": {{}}}}]}}, {{"content": "{}"}})",
        writes ? "notes.write" : "notes.read", answer);
    at = end + 1;
  }
  return script + "]";
}

// A core of project "p" driven by the task runner on the scripted model (the turns of
// `answers`, see above; changes ask through the orchestrator when `gated`), with the agents
// "writer" (who hands work to "ada" and "bob"), "ada" and "bob", and a per-agent service.
struct ChatRoad {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  std::shared_ptr<RoadNotes> notes = std::make_shared<RoadNotes>();
  core::EngineHandle engine;
  std::shared_ptr<RoadModel> road;
  std::shared_ptr<ChatModel> model;
  std::shared_ptr<ChatLanes> lanes;
  std::shared_ptr<std::vector<std::string>> released = std::make_shared<std::vector<std::string>>();
  core::Handle core;

  explicit ChatRoad(std::string_view answers, bool gated = false)
      : store(std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()))),
        engine(std::make_shared<const vok_runtime::engine::Engine>(
            vok_runtime::engine::Engine::create(store, chat_road_tools(notes)))),
        road(std::make_shared<RoadModel>(chat_road_script(answers))),
        model(std::make_shared<ChatModel>(road)),
        lanes(std::make_shared<ChatLanes>(model)) {
    auto made = core::Inner::make(core::CoreSettings{
        .engine = engine,
        .project = "p",
        .driver = core::task_runner(
            core::RunnerOptions{.attempt = {.commit_pause = std::chrono::milliseconds(1),
                                            .commit_most_pause = std::chrono::milliseconds(1)}}),
        .models = lanes,
        .per_agent = {std::make_shared<AgentsService>("web", released)},
        .gate = gated ? std::make_shared<vok_runtime::approval::ApprovalGate>(
                            std::make_shared<RoadSilent>())
                      : nullptr});
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
    for (spec::AgentSpec spec : {spec::AgentSpec("writer").with_delegates_to({"ada", "bob"}),
                                 spec::AgentSpec("ada"), spec::AgentSpec("bob")}) {
      auto agent = core->agents().spawn_record(std::move(spec), std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt);
      EXPECT_TRUE(agent) << agent.error().message();
    }
  }
  ~ChatRoad() {
    if (core) core->waits().wait_drivers();
  }

  // The person's request `id` to "writer", stored and known to the core, not started.
  void request(const std::string& id, const std::string& objective) {
    TaskRecord t = core_task(id);
    t.objective = objective;
    t.person = true;
    ASSERT_TRUE(record::save_task(*store, t));
    ASSERT_TRUE(core->tasks().add_task(t));
  }
  // Work the request `from` hands to `to` (a child of the request unless `apart`), not
  // started.
  std::string hand_off(const std::string& from, const std::string& to, const std::string& objective,
                       bool apart = false) {
    auto made = core->runs().create_run(
        to, spec::TaskSpec(objective), record::Origin::by_agent("writer", from),
        apart ? std::nullopt : std::optional<std::string>(from), "key-" + from + "-" + to);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : std::string();
  }
  // Starts the task and waits until it and everything its end started have run.
  TaskRecord run(const std::string& id) {
    EXPECT_TRUE(core->runs().start(id));
    auto done = core->waits().wait_final(id, vok_os::sync::CancelToken::never());
    EXPECT_TRUE(done && *done);
    core->waits().wait_drivers();
    return *core->tasks().task(id);
  }
  std::vector<TaskRecord> continuations_of(const std::string& request) const {
    std::vector<TaskRecord> out;
    for (TaskRecord& t : core->tasks().all())
      if (t.continues == request) out.push_back(std::move(t));
    return out;
  }
  std::vector<record::Mail> result_mails(const std::string& agent) const {
    std::vector<record::Mail> out;
    const std::optional<record::AgentRecord> found = core->agents().agent(agent);
    for (const record::Mail& m : found->inbox)
      if (m.result) out.push_back(m);
    return out;
  }
};

constexpr const char* kFourAnswers =
    "I asked ada and bob.|The announcement is drafted.|The sketch is drawn.|"
    "Both parts are in: here is the launch plan.";

TEST(ChatContinuation, TheLastColleagueToFinishContinuesTheChatOnce) {
  ChatRoad chat(kFourAnswers);
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement");
  const std::string bob = chat.hand_off("t-ask", "bob", "draw the sketch");
  EXPECT_EQ(chat.run("t-ask").state, TaskState::Done);

  // The first colleague's end brings its mail; bob still works, so nothing continues yet.
  EXPECT_EQ(chat.run(ada).state, TaskState::Done);
  const auto first = chat.result_mails("writer");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].from, "ada");
  EXPECT_EQ(first[0].text, "finished: write the announcement");
  EXPECT_EQ(first[0].context, "The announcement is drafted.");
  EXPECT_EQ(first[0].task, ada);
  EXPECT_FALSE(first[0].thread);
  EXPECT_TRUE(chat.continuations_of("t-ask").empty());
  // The mail is kept in the stored agent too.
  auto stored = record::load_agents(*chat.store, "p");
  ASSERT_TRUE(stored);
  const auto writer = std::ranges::find(stored->records, "writer", &record::AgentRecord::name);
  ASSERT_NE(writer, stored->records.end());
  EXPECT_EQ(writer->inbox.size(), 1u);

  // The last one's end starts exactly one continuation, which runs with both results.
  EXPECT_EQ(chat.run(bob).state, TaskState::Done);
  const auto continued = chat.continuations_of("t-ask");
  ASSERT_EQ(continued.size(), 1u);
  const TaskRecord& k = continued[0];
  EXPECT_EQ(k.owner, "writer");
  EXPECT_EQ(k.objective, threads::kContinuation);
  EXPECT_EQ(k.handoff_key, threads::continuation_key("t-ask", 0));
  EXPECT_TRUE(k.origin.is_external());
  EXPECT_FALSE(k.person);
  EXPECT_FALSE(k.parent);
  EXPECT_EQ(k.state, TaskState::Done);
  EXPECT_EQ(k.result, "Both parts are in: here is the launch plan.");

  const auto asked = chat.model->asked();
  ASSERT_EQ(asked.size(), 8u);  // four turns of two calls: no second continuation
  const std::string& brief = asked.back();
  for (const char* part : {"== MESSAGES ==", "- from ada: finished: write the announcement",
                           "The announcement is drafted.", "- from bob: finished: draw the sketch",
                           "The sketch is drawn."})
    EXPECT_NE(brief.find(part), std::string::npos) << part;
  EXPECT_NE(brief.find(std::string(threads::kContinuation)), std::string::npos);
  // The continuation took the mails.
  EXPECT_TRUE(chat.result_mails("writer").empty());
}

TEST(ChatContinuation, AFailedOrStoppedColleagueSendsWhatBecameOfItsWork) {
  ChatRoad chat("Asked.|Carrying on without them.");
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement");
  const std::string bob = chat.hand_off("t-ask", "bob", "draw the sketch");
  chat.run("t-ask");

  chat.road->fail_first(1);  // ada's only attempt fails
  const TaskRecord failed = chat.run(ada);
  ASSERT_EQ(failed.state, TaskState::Failed);
  ASSERT_TRUE(failed.error);
  ASSERT_TRUE(core::Control{*chat.core}.cancel(bob));
  EXPECT_EQ(chat.run(bob).state, TaskState::Cancelled);

  const auto continued = chat.continuations_of("t-ask");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].result, "Carrying on without them.");
  const auto asked = chat.model->asked();
  ASSERT_EQ(asked.size(), 5u);  // the request, ada's failed attempt, the continuation
  for (const std::string& part :
       {std::string("- from ada: could not finish: write the announcement"), *failed.error,
        std::string("- from bob: was stopped before it finished: draw the sketch")})
    EXPECT_NE(asked.back().find(part), std::string::npos) << part;
}

// A continuation runs in its chat's mode: in a chat that acts alone its change goes through
// without a question.
TEST(ChatContinuation, AContinuationActsAloneInAChatThatActsAlone) {
  ChatRoad chat("Asked.|Drafted.|!Noted.", /*gated=*/true);
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement");
  chat.run("t-ask");
  // The person lets the agent's conversation, which the request made, act alone.
  const auto session = chat.core->agents().agent("writer")->session;
  ASSERT_TRUE(session);
  auto opened = vok_runtime::session::open(*chat.engine, *session);
  ASSERT_TRUE(opened && *opened);
  ASSERT_TRUE((*opened)->set_execution_mode(*chat.engine, (*opened)->record.execution_mode_revision,
                                            vok_core::ExecutionMode::Auto));

  auto feed = chat.core->events().subscribe();
  EXPECT_EQ(chat.run(ada).state, TaskState::Done);
  const auto continued = chat.continuations_of("t-ask");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].state, TaskState::Done);
  EXPECT_EQ(std::ranges::count(chat.notes->calls(), "notes.write"), 1);
  while (auto got = feed.try_recv()) {
    if (const auto* e = std::get_if<event::OrchEvent>(&*got)) {
      EXPECT_FALSE(std::holds_alternative<event::kind::Asked>(e->kind));
    }
  }
}

TEST(ChatContinuation, AColleagueThatEndsFirstReachesTheRequestsOwnTurn) {
  // The colleague ends while the request has not even run: the request's turn is not cut in
  // on, and it gets the result itself, so nothing continues after it.
  ChatRoad chat("The part is done.|Here is the plan.");
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement");
  EXPECT_EQ(chat.run(ada).state, TaskState::Done);
  EXPECT_EQ(chat.result_mails("writer").size(), 1u);
  EXPECT_TRUE(chat.continuations_of("t-ask").empty());

  EXPECT_EQ(chat.run("t-ask").state, TaskState::Done);
  const auto asked = chat.model->asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_NE(asked.back().find("- from ada: finished: write the announcement"), std::string::npos);
  EXPECT_TRUE(chat.continuations_of("t-ask").empty());
  EXPECT_TRUE(chat.result_mails("writer").empty());
}

TEST(ChatContinuation, ARequestThatFailedIsNotContinued) {
  ChatRoad chat("The part is done.");
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement", true);
  chat.road->fail_first(1);
  EXPECT_EQ(chat.run("t-ask").state, TaskState::Failed);
  EXPECT_EQ(chat.run(ada).state, TaskState::Done);
  EXPECT_EQ(chat.result_mails("writer").size(), 1u);  // left for the person's next turn
  EXPECT_TRUE(chat.continuations_of("t-ask").empty());
  EXPECT_EQ(chat.model->asked().size(), 3u);
}

TEST(ChatContinuation, WorkThatWasAllStoppedContinuesNothing) {
  ChatRoad chat("Asked.");
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement");
  chat.run("t-ask");
  ASSERT_TRUE(core::Control{*chat.core}.cancel(ada));
  EXPECT_EQ(chat.run(ada).state, TaskState::Cancelled);
  const auto mails = chat.result_mails("writer");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].text, "was stopped before it finished: write the announcement");
  EXPECT_EQ(mails[0].context, "");
  EXPECT_TRUE(chat.continuations_of("t-ask").empty());
  EXPECT_EQ(chat.model->asked().size(), 2u);  // the request's turn only
}

TEST(ChatContinuation, WorkHandedOnByAColleagueBringsNoResultMail) {
  // bob's work comes from ada's task, not from a chat: ada hears of it the usual way once her
  // task has ended, and no chat continues.
  ChatRoad chat("Asked.|Passed on.|Continued.|Drawn.");
  ASSERT_TRUE(chat.core->agents().spawn_record(spec::AgentSpec("ada").with_delegates_to({"bob"}),
                                               std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt));
  chat.request("t-ask", "plan the launch");
  const std::string ada = chat.hand_off("t-ask", "ada", "write the announcement");
  chat.run("t-ask");
  auto bob = chat.core->runs().create_run("bob", spec::TaskSpec("draw the sketch"),
                                          record::Origin::by_agent("ada", ada), ada, "key-ada-bob");
  ASSERT_TRUE(bob) << bob.error().message();
  chat.run(ada);
  chat.run(*bob);
  EXPECT_TRUE(chat.result_mails("ada").empty());
  const auto inbox = chat.core->agents().agent("ada")->inbox;
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].text, fmt::format("Task {} (bob) is done: Drawn.", *bob));
  // ada's own result came back to the chat, which continued once, right after her.
  const auto continued = chat.continuations_of("t-ask");
  ASSERT_EQ(continued.size(), 1u);
  EXPECT_EQ(continued[0].result, "Continued.");
}

// ---- a thread's model lane ----

TEST(ThreadLanes, AThreadTasksLaneIsOpenWhileItRunsAndClosedWithItsEnd) {
  ChatRoad chat("Answered in the side thread.");
  const auto side = chat.core->chats().start_thread("writer");
  ASSERT_TRUE(side) << side.error().message();
  const std::string lane = "p/writer/thread/" + *side;
  chat.request("t-side", "answer on the side");
  (void)chat.core->tasks().update_task("t-side", [&](TaskRecord& r) { r.thread = *side; });
  EXPECT_EQ(chat.run("t-side").state, TaskState::Done);

  const auto resolved = chat.lanes->resolved();
  EXPECT_NE(std::ranges::find(resolved, lane), resolved.end());
  EXPECT_EQ(chat.lanes->closed(), std::vector<std::string>{lane});
  EXPECT_EQ(*chat.released, std::vector<std::string>{"web:" + lane});
  EXPECT_TRUE(chat.core->live().lock()->agents.at("writer").open_threads.empty());
  // A lane that is not open is left alone.
  chat.core->chats().close_thread_models("writer", *side);
  EXPECT_EQ(chat.lanes->closed().size(), 1u);
  EXPECT_EQ(chat.released->size(), 1u);
}

TEST(ThreadLanes, TerminatingTheAgentClosesTheLaneOfItsRunningThreadTask) {
  ChatRoad chat("");
  const auto side = chat.core->chats().start_thread("writer");
  ASSERT_TRUE(side);
  const std::string lane = "p/writer/thread/" + *side;
  chat.request("t-side", "answer on the side");
  (void)chat.core->tasks().update_task("t-side", [&](TaskRecord& r) { r.thread = *side; });
  chat.road->hold();
  ASSERT_TRUE(chat.core->runs().start("t-side"));
  chat.road->wait_calls(1);
  EXPECT_EQ(chat.core->live().lock()->agents.at("writer").open_threads,
            std::set<std::string>{lane});

  ASSERT_TRUE(chat.core->agents().terminate("writer"));
  EXPECT_EQ(agents_final(*chat.core, "t-side").state, TaskState::Cancelled);
  chat.core->waits().wait_drivers();
  // The lane by its name, once: the turn's own end found it closed already.
  const auto closed = chat.lanes->closed();
  EXPECT_EQ(std::ranges::count(closed, lane), 1);
  EXPECT_EQ(*chat.released, (std::vector<std::string>{"web:p/writer", "web:" + lane}));
}

// ---- the decision, on the core with the test driver (whose tasks take no mail) ----

TEST(ContinueChat, ARequestGetsAtMostThreeContinuationsAndANewRequestCountsAgain) {
  AgentsCore c;
  c.spawn("writer", {"ada"});
  c.spawn("ada");
  (void)c.core->agents().update_agent("writer",
                                      [](record::AgentRecord& a) { a.session = "s-main"; });
  c.task("t-ask", "writer");
  (void)c.core->tasks().update_task("t-ask", [](TaskRecord& r) { r.person = true; });
  auto part =
      c.core->runs().create_run("ada", spec::TaskSpec("part"),
                                record::Origin::by_agent("writer", "t-ask"), "t-ask", "key-part");
  ASSERT_TRUE(part);
  ASSERT_TRUE(c.core->runs().start(*part));
  agents_final(*c.core, *part);
  ASSERT_EQ(c.core->agents().agent("writer")->inbox.size(), 1u);  // its result mail

  const auto continuations = [&](const std::string& request) {
    std::vector<TaskRecord> out;
    for (TaskRecord& t : c.core->tasks().all())
      if (t.continues == request) out.push_back(std::move(t));
    return out;
  };
  const auto continue_and_settle = [&](std::optional<std::string> thread) {
    const std::size_t before = c.core->tasks().all().size();
    c.core->chats().continue_chat("writer", std::move(thread));
    c.core->waits().wait_drivers();
    return c.core->tasks().all().size() - before;
  };
  // The request has not run yet: its chat is not cut in on. Nor is another thread continued.
  EXPECT_EQ(continue_and_settle(std::nullopt), 0u);
  (void)c.core->tasks().update_task("t-ask", [](TaskRecord& r) { r.state = TaskState::Done; });
  EXPECT_EQ(continue_and_settle("s-side"), 0u);

  // The default conversation named by its id is the default conversation.
  for (std::size_t n = 0; n < threads::kMaxContinuations; ++n)
    EXPECT_EQ(continue_and_settle(n == 0 ? std::optional<std::string>("s-main") : std::nullopt),
              1u);
  auto made = continuations("t-ask");
  ASSERT_EQ(made.size(), 3u);
  std::vector<std::string> keys;
  for (const TaskRecord& k : made) {
    keys.push_back(k.handoff_key.value_or(""));
    EXPECT_FALSE(k.thread);
    EXPECT_EQ(k.objective, threads::kContinuation);
  }
  std::ranges::sort(keys);
  std::vector<std::string> expected{threads::continuation_key("t-ask", 0),
                                    threads::continuation_key("t-ask", 1),
                                    threads::continuation_key("t-ask", 2)};
  std::ranges::sort(expected);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(continue_and_settle(std::nullopt), 0u);  // a fourth is not made

  // A new request of the person counts from nothing.
  c.task("t-again", "writer");
  (void)c.core->tasks().update_task("t-again", [](TaskRecord& r) {
    r.person = true;
    r.state = TaskState::Done;
    r.created_ms = record::now_ms() + 1000;
  });
  EXPECT_EQ(continue_and_settle(std::nullopt), 1u);
  made = continuations("t-again");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].handoff_key, threads::continuation_key("t-again", 0));

  // A suspended agent is not continued.
  ASSERT_TRUE(core::Control{*c.core}.suspend("writer"));
  EXPECT_EQ(continue_and_settle(std::nullopt), 0u);
}

TEST(ResultMail, IsMadeOnlyForAFinishedHandOffFromAChat) {
  core::State state;
  TaskRecord ask = core_task("t-ask");
  ask.person = true;
  ask.thread = "s-side";
  TaskRecord follow = core_task("t-follow");
  follow.continues = "t-ask";
  TaskRecord inner = core_task("t-inner");
  inner.origin = record::Origin::by_agent("lead", "t-top");
  for (const TaskRecord& t : {ask, follow, inner}) state.tasks.emplace(t.id, core::TaskRt(t));

  const auto from = [](std::string origin_task, TaskState end) {
    TaskRecord t = core_task("t-part");
    t.owner = "ada";
    t.objective = "write the part";
    t.origin = record::Origin::by_agent("writer", std::move(origin_task));
    t.handoff_key = "key";
    t.state = end;
    t.result = "the part";
    t.error = "it broke";
    return t;
  };
  // The mail with the origin task looked up among `tasks`, as the core does.
  const auto mail_of = [](const core::State& tasks, const TaskRecord& task) {
    const TaskRecord* origin = nullptr;
    if (const auto* by = task.origin.agent())
      if (const auto it = tasks.tasks.find(by->task); it != tasks.tasks.end())
        origin = &it->second.record;
    return threads::result_mail(origin, task);
  };
  struct Case {
    const char* what;
    TaskRecord task;
    std::optional<std::string> text;  // none: no mail
    std::string context;
  };
  TaskRecord keyless = from("t-ask", TaskState::Done);
  keyless.handoff_key.reset();
  TaskRecord outside = from("t-ask", TaskState::Done);
  outside.origin = record::Origin::external();
  std::vector<Case> cases{
      {"done", from("t-ask", TaskState::Done), "finished: write the part", "the part"},
      {"failed", from("t-ask", TaskState::Failed), "could not finish: write the part", "it broke"},
      {"cancelled", from("t-ask", TaskState::Cancelled),
       "was stopped before it finished: write the part", ""},
      {"from a continuation", from("t-follow", TaskState::Done), "finished: write the part",
       "the part"},
      {"still running", from("t-ask", TaskState::Running), std::nullopt, ""},
      {"no hand-off key", keyless, std::nullopt, ""},
      {"from outside", outside, std::nullopt, ""},
      {"from another agent's task", from("t-inner", TaskState::Done), std::nullopt, ""},
      {"from a task no longer known", from("t-gone", TaskState::Done), std::nullopt, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto mail = mail_of(state, k.task);
    ASSERT_EQ(mail.has_value(), k.text.has_value());
    if (!mail) continue;
    EXPECT_EQ(mail->first, "writer");
    EXPECT_EQ(mail->second.from, "ada");
    EXPECT_EQ(mail->second.text, *k.text);
    EXPECT_EQ(mail->second.context, k.context);
    EXPECT_EQ(mail->second.task, "t-part");
    EXPECT_TRUE(mail->second.result);
    const auto& origin = state.tasks.at(k.task.origin.agent()->task).record;
    EXPECT_EQ(mail->second.thread, origin.thread);
  }
  EXPECT_FALSE(mail_of(core::State{}, from("t-ask", TaskState::Done)));
  // An origin task that is not the one the origin names brings nothing.
  EXPECT_FALSE(
      threads::result_mail(&state.tasks.at("t-follow").record, from("t-ask", TaskState::Done)));

  // Long objectives and results are clipped.
  TaskRecord long_one = from("t-ask", TaskState::Done);
  long_one.objective = std::string(170, 'o');
  long_one.result = std::string(8100, 'r');
  const auto mail = mail_of(state, long_one);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->second.text, "finished: " + std::string(160, 'o') + "…");
  EXPECT_EQ(mail->second.context, std::string(8000, 'r') + "…");
}

}  // namespace
}  // namespace vok_orchestrate::testing
