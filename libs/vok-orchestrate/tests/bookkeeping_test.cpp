// The bookkeeping of a task's turn: its events on the task and agent records, the budget,
// the outputs of its calls, late messages and the change a stop cut short.
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/invocation.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"

namespace vok_orchestrate::testing {

// The save order, held as a save of another task holds it while its copy is written.
struct SaveOrderAccess {
  // The lock is returned by value, so the caller owns the save order until it unlocks it or lets
  // it go out of scope.
  static std::unique_lock<std::mutex> hold(core::Inner& core) {
    return std::unique_lock(core.saves_mutex_);
  }
};

namespace {

using HE = vok_runtime::events::HarnessEvent;
using record::TaskRecord;

// Each call carries 5 cached tokens whatever its other numbers, so a test can tell from the sum
// how many calls were counted: three calls give 15.
HE bookkeeping_model_call(std::uint32_t prompt, std::uint32_t completion, bool measured = true) {
  HE::ModelCall call;
  call.usage.prompt_tokens = prompt;
  call.usage.completion_tokens = completion;
  call.usage.cached_tokens = 5;
  call.usage.measured = measured;
  return HE{call};
}
HE bookkeeping_tool_call(std::string id, std::string action,
                         vok_core::json::Value input = vok_core::json::Value::object()) {
  return HE{HE::ToolCall{std::move(id), std::move(action), std::move(input)}};
}
// The invocation may be left empty, for a result that points to no stored call. The duration is
// fixed so that a test can find it again on the recorded call.
HE bookkeeping_tool_result(std::string id, bool ok, std::string summary,
                           std::string invocation = "") {
  HE::ToolResult r;
  r.id = std::move(id);
  r.ok = ok;
  r.summary = std::move(summary);
  r.invocation = std::move(invocation);
  r.duration_ms = 12;
  return HE{r};
}

// A core with agent "writer" and its task "t1" (whose budget is `budget`).
struct Booked {
  // `c` has to be declared first, since `writer` is spawned in it. That spawn is also logged, so
  // the log of each test using this type begins with `agent_spawned`.
  AgentsCore c;
  record::AgentRecord writer = c.spawn("writer");
  TaskRecord task;
  // The task is both saved in the folder and added to the core. The tests compare these two:
  // `stored` reads the saved copy and `live()` the record in memory, and the two may differ while
  // events are held.
  explicit Booked(spec::Budget budget = {}) {
    task = core_task("t1");
    task.budget = budget;
    c.folder.save(task);
    EXPECT_TRUE(c.core->tasks().add_task(task));
  }
  // Without a `HeldEvents` argument nothing is held back: the event is logged, and the task's copy
  // saved, by the time the call returns.
  void on(const HE& e) { c.core->turns().on_agent_event("t1", "writer", e); }
  // The result is dereferenced unchecked, so the task must still be in the core.
  TaskRecord live() const { return *c.core->tasks().task("t1"); }
  // The types of the whole log from its start, in log order. The limit of 10,000 is far above what
  // a test here writes.
  std::vector<std::string> types() const {
    auto events = c.core->events().events_after(0, 10'000);
    EXPECT_TRUE(events);
    std::vector<std::string> out;
    if (events)
      for (const auto& e : *events) out.emplace_back(e.type());
    return out;
  }
};

TEST(Bookkeeping, ReachingTheTokenBudgetIsAllowedAndPassingItStopsTheTaskAfterTheEvent) {
  Booked b(spec::Budget{.max_tokens = 1000});
  // 600 + 300 = 900 tokens; the next call adds 50 + 50 and lands exactly on the limit, which is
  // still allowed. The third adds 200 + 100 and makes 1300.
  b.on(bookkeeping_model_call(600, 300));
  b.on(bookkeeping_model_call(50, 50));  // exactly 1000
  EXPECT_FALSE(b.c.core->tasks().stop_reason("t1"));
  b.on(bookkeeping_model_call(200, 100));
  auto why = b.c.core->tasks().stop_reason("t1");
  ASSERT_TRUE(why);
  ASSERT_TRUE(std::holds_alternative<core::stop::Limit>(*why));
  EXPECT_EQ(std::get<core::stop::Limit>(*why).text, "tokens: 1300 of 1000");
  // Recording the reason is not enough: the token is what running work looks at, so it must be
  // cancelled too.
  EXPECT_TRUE(b.c.core->tasks().cancel_token("t1").is_cancelled());
  // The call that passed the limit is announced before the limit.
  const auto types = b.types();
  const auto over = std::ranges::find(types, "budget_exceeded");
  ASSERT_NE(over, types.end());
  // Stepping back one place is possible because the log starts with `agent_spawned`, so the limit
  // cannot be the first entry.
  EXPECT_EQ(*(over - 1), "agent");
  EXPECT_EQ(std::ranges::count(types, "agent"), 3);
  // The usage counts prompt and completion tokens; cached ones are kept apart.
  const TaskRecord stored = *b.c.folder.stored("t1");
  // 600 + 50 + 200 = 850 prompt tokens and 300 + 50 + 100 = 450 completion tokens. Together they
  // are the 1300 of the message, so the 15 cached tokens do not count towards the limit.
  EXPECT_EQ(stored.usage.prompt_tokens, 850U);
  EXPECT_EQ(stored.usage.completion_tokens, 450U);
  EXPECT_EQ(stored.usage.cached_tokens, 15U);
  EXPECT_EQ(stored.usage.model_calls, 3U);
}

TEST(Bookkeeping, TheModelCallLimitNamesTheStopWhenBothPassAtOnce) {
  // A limit of 0 model calls is a real limit and does not mean unlimited, so the first call
  // already passes it. Its 20 tokens pass the limit of 10 at the same moment.
  Booked b(spec::Budget{.max_tokens = 10, .max_model_calls = 0});
  b.on(bookkeeping_model_call(20, 0));
  auto why = b.c.core->tasks().stop_reason("t1");
  ASSERT_TRUE(why);
  EXPECT_EQ(std::get<core::stop::Limit>(*why).text, "model calls: 1 of 0");
}

TEST(Bookkeeping, AnUnmeasuredCallLeavesTheUsageUnmeasuredForTaskAndAgent) {
  Booked b;
  b.on(bookkeeping_model_call(1, 1, true));
  b.on(bookkeeping_model_call(1, 1, false));
  // A measured call after the unmeasured one must not turn the mark back: a sum with one unknown
  // part stays unknown.
  b.on(bookkeeping_model_call(1, 1, true));
  EXPECT_FALSE(b.live().usage.measured);
  EXPECT_FALSE(b.c.core->agents().agent("writer")->usage.measured);
  // The unmeasured call is still counted; only the reliability of the token sums is affected.
  EXPECT_EQ(b.c.core->agents().agent("writer")->usage.model_calls, 3U);
}

TEST(Bookkeeping, ToolCallsKeepTheNewestFiftyAndAResultCompletesTheNewestOfItsId) {
  Booked b;
  for (int i = 0; i < 60; ++i) b.on(bookkeeping_tool_call("c" + std::to_string(i), "fs.read"));
  TaskRecord t = b.live();
  ASSERT_EQ(t.tool_calls.size(), 50U);
  // Of the calls `c0` to `c59` the first ten were dropped to keep 50, so `c10` is now the oldest.
  EXPECT_EQ(t.tool_calls.front().id, "c10");
  EXPECT_EQ(t.tool_calls.back().id, "c59");

  // Two calls may share an id. Both are recorded, and the single result that follows has to pick
  // one of them.
  b.on(bookkeeping_tool_call("same", "fs.write"));
  b.on(bookkeeping_tool_call("same", "fs.write"));
  b.on(bookkeeping_tool_result("same", true, std::string(400, 'x'), "inv-1"));
  t = b.live();
  const auto& older = t.tool_calls[t.tool_calls.size() - 2];
  const auto& newer = t.tool_calls.back();
  // `ok` is an optional: empty means that no result has come yet, not that the call failed. The
  // newer call is therefore checked twice below, once for having a value and once for the value
  // itself.
  EXPECT_FALSE(older.ok);
  ASSERT_TRUE(newer.ok);
  EXPECT_TRUE(*newer.ok);
  EXPECT_EQ(newer.invocation, "inv-1");
  EXPECT_EQ(newer.duration_ms, 12);
  // The 400 characters are cut to 300 at most. The ellipsis takes several bytes in UTF-8, so its
  // size is computed and not counted as one.
  EXPECT_LE(newer.summary.size(), 300U + std::string("…").size());
}

TEST(Bookkeeping, AResultOfNoRecordedCallStillCountsAndIsSaved) {
  Booked b;
  b.on(bookkeeping_tool_result("ghost", false, "nothing"));
  // The count goes up with the result, not with the call: no call was announced here and the
  // stored usage still says 1. The list of calls gets no entry made up for it.
  EXPECT_EQ(b.c.folder.stored("t1")->usage.tool_calls, 1U);
  EXPECT_EQ(b.c.core->agents().agent("writer")->usage.tool_calls, 1U);
  EXPECT_TRUE(b.live().tool_calls.empty());
}

// A question answered while no turn waited stays for the next approval of its call: a tool
// result, even of the same call, does not take it away.
TEST(Bookkeeping, AToolResultLeavesAnAnsweredQuestionForItsApproval) {
  Booked b;
  (void)b.c.core->tasks().update_task("t1", [](TaskRecord& r) {
    vok_runtime::approval::ApprovalRequest request;
    request.action = "files.write";
    request.invocation = "inv-allowed";
    r.question = record::Question::ask(std::move(request), 5);
    // The answer is written straight into the record, which gives the state of a question answered
    // with no turn waiting for it.
    r.question->answer = vok_runtime::approval::ApprovalDecision::AllowOnce;
  });
  b.on(bookkeeping_tool_result("other", true, "read", "inv-other"));
  ASSERT_TRUE(b.live().question);
  // This result has the same invocation as the question, the closest match there can be, and the
  // answer must still be there afterwards.
  b.on(bookkeeping_tool_result("allowed", true, "saved", "inv-allowed"));
  ASSERT_TRUE(b.live().question);
  EXPECT_EQ(b.live().question->answer, vok_runtime::approval::ApprovalDecision::AllowOnce);
}

TEST(Bookkeeping, ARepeatedCallIsRecordedAsReusedAndSteps) {
  Booked b;
  b.on(HE{HE::Step{1}});
  // A repeated call arrives as this one event, with neither a tool call nor a result around it.
  // Its entry is therefore complete at once: reused, successful, and with the earlier result as
  // its summary.
  b.on(HE{HE::Duplicate{"fs.read", "the result of call 3"}});
  const TaskRecord t = b.live();
  ASSERT_EQ(t.tool_calls.size(), 1U);
  EXPECT_TRUE(t.tool_calls[0].reused);
  EXPECT_EQ(t.tool_calls[0].ok, true);
  EXPECT_EQ(t.tool_calls[0].summary, "the result of call 3");
  EXPECT_EQ(t.usage.steps, 1U);
  EXPECT_EQ(b.c.core->agents().agent("writer")->usage.steps, 1U);
}

TEST(Bookkeeping, TheAgentKeepsItsReasoningContextAndWhatItDoesNow) {
  Booked b;
  vok_runtime::events::ContextReport reason;
  reason.role = "reason";
  reason.step = 1;
  vok_runtime::events::ContextReport plan;
  plan.role = "plan";
  plan.step = 2;
  b.on(HE{HE::Context{reason}});
  // The planning context comes later and has a higher step, yet it must not replace the reasoning
  // one: the role decides, not the order.
  b.on(HE{HE::Context{plan}});
  ASSERT_TRUE(b.c.core->agents().agent("writer")->last_context);
  EXPECT_EQ(b.c.core->agents().agent("writer")->last_context->role, "reason");

  b.on(bookkeeping_tool_call("c1", "fs.write",
                             vok_core::json::Value{{"text", std::string(500, 'y')}}));
  // The guard keeps the live state locked to the end of the test, which is what lets `step` be a
  // reference into it.
  auto state = b.c.core->live().lock();
  const auto& step = state->agents.at("writer").step;
  ASSERT_TRUE(step);
  EXPECT_EQ(step->task, "t1");
  EXPECT_EQ(step->action, "fs.write");
  // The agent's current step keeps a shortened input, so a call that writes a large text does not
  // put all of it into the live state.
  EXPECT_LT((*step->input)["text"].get<std::string>().size(), 500U);
}

// The harness kind of each agent event logged so far, in order.
std::vector<std::size_t> bookkeeping_logged(const core::Inner& core) {
  // A kind is told by its index in the variant, so two steps with different numbers look the same
  // here. Events that are not agent events, such as `agent_spawned`, are left out.
  std::vector<std::size_t> out;
  const auto events = core.events().events_after(0, 10'000);
  EXPECT_TRUE(events);
  if (events)
    for (const auto& e : *events)
      if (const auto* a = std::get_if<event::kind::Agent>(&e.kind))
        out.push_back(a->event.kind.index());
  return out;
}

TEST(Bookkeeping, AStepIsHeldUntilItReachesAWaitThenLoggedAndSavedInOrder) {
  Booked b;
  // The subscription comes before the first event, so the feed shows everything the turn
  // announces.
  auto feed = b.c.core->events().subscribe();
  // The caller owns the held events and passes the same object to each call, so what one call
  // holds back a later one can log.
  core::Turns::HeldEvents held;
  const auto on = [&](const HE& e) { b.c.core->turns().on_agent_event("t1", "writer", e, held); };
  const auto index = [](const HE& e) { return e.kind.index(); };
  const HE step{HE::Step{1}};
  const HE call = bookkeeping_model_call(10, 5);
  const HE tool = bookkeeping_tool_call("c1", "fs.read");
  const HE result = bookkeeping_tool_result("c1", true, "read");
  const HE step2{HE::Step{2}};
  const HE context{HE::Context{}};

  on(step);
  on(call);
  // Nothing announced, logged or saved yet, though the live records count already.
  EXPECT_FALSE(feed.try_recv());
  EXPECT_TRUE(bookkeeping_logged(*b.c.core).empty());
  // The two copies differ on purpose while events are held: the live record has counted the model
  // call and the saved one has not.
  EXPECT_EQ(b.c.folder.stored("t1")->usage.model_calls, 0U);
  EXPECT_EQ(b.live().usage.model_calls, 1U);

  on(tool);  // the tool runs next: all three go now, in order, with the task's copy
  EXPECT_EQ(bookkeeping_logged(*b.c.core),
            (std::vector<std::size_t>{index(step), index(call), index(tool)}));
  TaskRecord stored = *b.c.folder.stored("t1");
  EXPECT_EQ(stored.usage.steps, 1U);
  EXPECT_EQ(stored.usage.model_calls, 1U);
  ASSERT_EQ(stored.tool_calls.size(), 1U);
  // The copy was saved as the tool was about to run, so it has the call without a result. Whoever
  // reads the folder during a long call can already see it.
  EXPECT_FALSE(stored.tool_calls[0].ok);
  for (const std::size_t want : {index(step), index(call), index(tool)}) {
    auto got = feed.try_recv();
    ASSERT_TRUE(got);
    const auto& e = std::get<event::OrchEvent>(*got);
    // An announced event already carries its number in the log, so holding it back did not send it
    // out unnumbered.
    EXPECT_GT(e.seq, 0U);
    EXPECT_EQ(std::get<event::kind::Agent>(e.kind).event.kind.index(), want);
  }

  on(result);
  on(step2);
  on(context);  // the model is asked next
  // The result and the second step waited for the context event, and the three went together: 3 +
  // 3 = 6.
  EXPECT_EQ(bookkeeping_logged(*b.c.core).size(), 6U);
  stored = *b.c.folder.stored("t1");
  EXPECT_EQ(stored.usage.steps, 2U);
  ASSERT_TRUE(stored.tool_calls[0].ok);
  EXPECT_TRUE(*stored.tool_calls[0].ok);

  // What the turn's end still holds is logged and saved then.
  on(bookkeeping_tool_result("c9", false, "late"));
  EXPECT_EQ(b.c.folder.stored("t1")->usage.tool_calls, 1U);
  b.c.core->turns().log_held(held);
  EXPECT_EQ(b.c.folder.stored("t1")->usage.tool_calls, 2U);
  EXPECT_EQ(bookkeeping_logged(*b.c.core).size(), 7U);
  b.c.core->turns().log_held(held);  // nothing left
  EXPECT_EQ(bookkeeping_logged(*b.c.core).size(), 7U);
}

TEST(Bookkeeping, AHeldCallThatPassesTheBudgetIsLoggedAtOnceBeforeTheLimit) {
  Booked b(spec::Budget{.max_model_calls = 1});
  core::Turns::HeldEvents held;
  // The step and the first model call, which just reaches the limit of 1, are both held. The
  // second model call makes 2 of 1, and that sends out all that is held without waiting for a tool
  // or a context.
  b.c.core->turns().on_agent_event("t1", "writer", HE{HE::Step{1}}, held);
  b.c.core->turns().on_agent_event("t1", "writer", bookkeeping_model_call(1, 1), held);
  EXPECT_FALSE(b.c.core->tasks().stop_reason("t1"));
  b.c.core->turns().on_agent_event("t1", "writer", bookkeeping_model_call(1, 1), held);
  ASSERT_TRUE(b.c.core->tasks().stop_reason("t1"));
  // The three agent events are the step and the two model calls, all ahead of the limit, although
  // two of them had been held.
  EXPECT_EQ(b.types(), (std::vector<std::string>{"agent_spawned", "agent", "agent", "agent",
                                                 "budget_exceeded"}));
  // The saved copy includes the call that broke the limit, so the stored usage agrees with the
  // reason for the stop.
  EXPECT_EQ(b.c.folder.stored("t1")->usage.model_calls, 2U);
}

// Events with no copy of the task to save do not wait for another task's save: they are
// logged and announced while it holds the save order. The batch after them, which saves the
// copy, waits for that save and is logged behind them, with the copy in its commit.
TEST(Bookkeeping, EventsWithoutACopyAreLoggedWhileAnotherSaveHoldsTheSaveOrder) {
  Booked b;
  auto feed = b.c.core->events().subscribe();
  const auto index = [](const HE& e) { return e.kind.index(); };
  const HE step{HE::Step{1}};
  const HE tool = bookkeeping_tool_call("c1", "fs.read");
  const HE result = bookkeeping_tool_result("c1", true, "read");
  const HE context{HE::Context{}};

  // The order is taken before the turn's thread starts, so the turn is sure to find it held when
  // it comes to save.
  auto order = SaveOrderAccess::hold(*b.c.core);
  // Locals are destroyed in reverse order, and a `jthread` joins in its destructor. Leaving the
  // test while `order` is locked would thus wait for a turn that itself waits for `order`, and the
  // test would hang.
  std::jthread turn([&] {
    core::Turns::HeldEvents held;
    for (const HE* e : {&step, &tool, &result, &context})
      b.c.core->turns().on_agent_event("t1", "writer", *e, held);
  });
  // The step and the tool call go as the tool runs: no copy is asked of them.
  std::vector<std::size_t> announced;
  // The turn runs on its own thread, so its two announcements are taken from the feed before the
  // log is read; otherwise the log could be read too early.
  for (int i = 0; i < 2; ++i)
    if (auto got = next_event<event::kind::Agent>(feed))
      announced.push_back(got->event.kind.index());
  // What is seen while the order is held is only kept in locals here. The checks on it follow once
  // the turn's thread has ended.
  const std::vector<std::size_t> logged_while_held = bookkeeping_logged(*b.c.core);
  const TaskRecord stored_while_held = *b.c.folder.stored("t1");
  order.unlock();  // before any check can end the test: the turn's thread waits for it
  turn.join();

  EXPECT_EQ(announced, (std::vector<std::size_t>{index(step), index(tool)}));
  EXPECT_EQ(logged_while_held, (std::vector<std::size_t>{index(step), index(tool)}));
  // A step and a tool call alone do not ask for a copy, so the saved task is still the one from
  // the start. With a model call in the same batch, as in the earlier test of held steps, the copy
  // is saved as the tool starts.
  EXPECT_EQ(stored_while_held.usage.steps, 0U);
  EXPECT_TRUE(stored_while_held.tool_calls.empty());
  // The rest came after the save, in the turn's order, with the task's copy.
  EXPECT_EQ(bookkeeping_logged(*b.c.core),
            (std::vector<std::size_t>{index(step), index(tool), index(result), index(context)}));
  const TaskRecord stored = *b.c.folder.stored("t1");
  EXPECT_EQ(stored.usage.steps, 1U);
  EXPECT_EQ(stored.usage.tool_calls, 1U);
  ASSERT_EQ(stored.tool_calls.size(), 1U);
  ASSERT_TRUE(stored.tool_calls[0].ok);
  EXPECT_TRUE(*stored.tool_calls[0].ok);
  // The feed already gave up its first two events above, so the next two are those of the second
  // batch.
  for (const std::size_t want : {index(result), index(context)}) {
    auto got = next_event<event::kind::Agent>(feed);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->event.kind.index(), want);
  }
}

TEST(Bookkeeping, EventsOfAMissingTaskOrAgentAreStillAnnounced) {
  // No agent is spawned here, so the log starts empty and the one entry expected below is the
  // event itself.
  AgentsCore c;
  c.core->turns().on_agent_event("nope", "nobody", bookkeeping_model_call(1, 1));
  auto events = c.core->events().events_after(0, 100);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1U);
  EXPECT_EQ(events->front().type(), "agent");
}

TEST(Bookkeeping, LateInputsBecomeMailInOrderAndTheTurnLetsGoOfItsQueue) {
  Booked b;
  vok_runtime::steer::Steering steering;
  {
    // The block releases the live state before the calls below. `keep_late_inputs` changes that
    // state itself, as the last check shows.
    auto state = b.c.core->live().lock();
    state->tasks.at("t1").steering = steering;
  }
  steering.push("one");
  steering.push("two");
  (void)steering.push_with_context({"three", "data"}, 1024);
  b.c.core->turns().keep_late_inputs("t1", "writer", steering, std::string("thread-9"));
  const auto inbox = b.c.core->agents().agent("writer")->inbox;
  ASSERT_EQ(inbox.size(), 3U);
  EXPECT_EQ(inbox[0].text, "one");
  EXPECT_EQ(inbox[1].text, "two");
  EXPECT_EQ(inbox[2].text, "three");
  EXPECT_EQ(inbox[2].context, "data");
  // The sender of a late input is not known any more, hence the `?`. The mail keeps the thread it
  // was given and names no task.
  for (const auto& m : inbox) {
    EXPECT_EQ(m.from, "?");
    EXPECT_EQ(m.thread, "thread-9");
    EXPECT_FALSE(m.task);
  }
  auto state = b.c.core->live().lock();
  // The task must drop its queue once the inputs have become mail; otherwise a later input could
  // go to a turn that no longer reads it.
  EXPECT_FALSE(state->tasks.at("t1").steering);
}

TEST(Bookkeeping, LateInputsStayWithinTheInboxBounds) {
  // The ten short texts together have 60 bytes, so it is the limit of 3 mails that applies and not
  // the one of 1024 bytes.
  AgentsCore c(core::InboxBounds{.mails = 3, .bytes = 1024});
  c.spawn("writer");
  ASSERT_TRUE(c.core->tasks().add_task(core_task("t1")));
  vok_runtime::steer::Steering steering;
  for (int i = 0; i < 10; ++i) steering.push("late " + std::to_string(i));
  c.core->turns().keep_late_inputs("t1", "writer", steering, std::nullopt);
  const auto inbox = c.core->agents().agent("writer")->inbox;
  ASSERT_EQ(inbox.size(), 3U);
  // The newest input is the last in the inbox, so making room costs older mails and not the one
  // that has just come.
  EXPECT_EQ(inbox.back().text, "late 9");
}

TEST(Bookkeeping, OutputsAreTheNewArtifactsOfTheRecordedCallsWithoutPreChangeCopies) {
  Booked b;
  const std::string scope = b.writer.scope;
  // The id is made from the name, so different names give different artifacts. They are stored
  // under the writer's scope, the same one the invocations below use.
  const auto artifact = [&](std::string name, bool before) {
    auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                        vok_core::ArtifactKind(), name, 1, vok_core::Provenance());
    // This mark in the metadata, and not the name, is what tells a copy from before a change apart
    // from a new output.
    if (before) a.meta = vok_core::json::Value{{"before", true}};
    EXPECT_TRUE(b.c.folder.store->projects().put_artifact(scope, a));
    return a;
  };
  const auto made = artifact("report.md", false);
  const auto copy = artifact("old.md", true);
  const auto listed = artifact("listed.md", false);
  vok_core::Invocation first = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                                            vok_core::json::Value::object());
  // The first call covers three cases at once: a new output, a copy from before the change, and an
  // artifact the task already lists.
  first.produced = {made.id, copy.id, listed.id};
  vok_core::Invocation second = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                                             vok_core::json::Value::object());
  // The second call produced the same artifact as the first, which must not give a second output.
  second.produced = {made.id};
  ASSERT_TRUE(b.c.folder.store->invocations().create(scope, first));
  ASSERT_TRUE(b.c.folder.store->invocations().create(scope, second));
  (void)b.c.core->tasks().update_task(
      "t1", [&](TaskRecord& t) { t.outputs.push_back(record::ArtifactRef::of(listed)); });
  b.on(bookkeeping_tool_call("a", "fs.write"));
  // The invocation id in the result links the recorded call to the stored invocation, and through
  // it to the artifacts it produced.
  b.on(bookkeeping_tool_result("a", true, "wrote", first.id.str()));
  b.on(bookkeeping_tool_call("b", "fs.write"));
  b.on(bookkeeping_tool_result("b", true, "wrote", second.id.str()));
  b.on(bookkeeping_tool_call("c", "fs.read"));  // no invocation yet: skipped

  b.c.core->turns().collect_outputs("t1", "writer", scope);
  std::vector<std::string> names;
  const auto stored = b.c.folder.stored("t1");
  ASSERT_TRUE(stored);
  for (const auto& out : stored->outputs) names.push_back(out.name);
  // The output that was already listed keeps its place and the new one follows. Of the four
  // produced entries only `report.md` is added.
  EXPECT_EQ(names, (std::vector<std::string>{"listed.md", "report.md"}));
  // Only an added output is announced, so `listed.md`, which the task had before, gets no event.
  EXPECT_EQ(std::ranges::count(b.types(), "artifact_produced"), 1);
  // Nothing new the second time.
  b.c.core->turns().collect_outputs("t1", "writer", scope);
  EXPECT_EQ(b.live().outputs.size(), 2U);
  EXPECT_EQ(std::ranges::count(b.types(), "artifact_produced"), 1);
}

TEST(Bookkeeping, TheChangeCutShortIsAMutatingCallLeftRunningOrMarkedInterrupted) {
  CoreFolder folder;
  // A real running process, so that a call can be recorded as still being worked on.
  Sleeper alive;
  // Stores one call under project `p`. With an error it is Failed, without one it is Running.
  const auto call = [&](std::string action, vok_core::RiskTier risk,
                        std::optional<std::uint32_t> pid, std::optional<std::string> error) {
    auto inv =
        vok_core::Invocation::create(std::move(action), risk, vok_core::json::Value::object());
    inv.status = vok_core::InvocationStatus::Running;
    inv.pid = pid;
    // The system may give a pid to another process later, so the start time is stored with it to
    // say which process is meant.
    if (pid == alive.pid()) inv.pid_start = alive.start();
    if (error) {
      inv.status = vok_core::InvocationStatus::Failed;
      inv.error = std::move(error);
    }
    EXPECT_TRUE(folder.store->invocations().create("p", inv));
  };
  const auto cut = [&] { return core::change_cut_short(*folder.store, "p", 0); };
  EXPECT_EQ(cut(), std::nullopt);
  // This call has no living process, like `fs.rename` at the end, which does count. Only the read
  // tier keeps it out.
  call("fs.read", vok_core::RiskTier::Read, 0xFFFFFFF0u, std::nullopt);     // read: never counts
  call("fs.write", vok_core::RiskTier::Mutate, alive.pid(), std::nullopt);  // still running
  // An ordinary failure is a finished call. It takes the exact interrupted text, as in `fs.delete`
  // below, for a failed call to count as cut short.
  call("fs.move", vok_core::RiskTier::Mutate, std::nullopt, std::string("other failure"));
  EXPECT_EQ(cut(), std::nullopt);
  call("fs.delete", vok_core::RiskTier::Mutate, std::nullopt,
       std::string(vok_core::invocation::kInterrupted));
  EXPECT_EQ(cut(), "fs.delete");
  // Calls made before the time asked about do not count.
  EXPECT_EQ(core::change_cut_short(*folder.store, "p", record::now_ms() + 60'000), std::nullopt);

  // A new folder for each of the next two cases: in the first one `fs.delete` would already give
  // an answer.
  CoreFolder orphan;
  auto inv = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                          vok_core::json::Value::object());
  inv.status = vok_core::InvocationStatus::Running;
  ASSERT_TRUE(orphan.store->invocations().create("p", inv));  // running, no process
  EXPECT_EQ(core::change_cut_short(*orphan.store, "p", 0), "fs.write");

  CoreFolder dead;
  auto gone = vok_core::Invocation::create("fs.rename", vok_core::RiskTier::Mutate,
                                           vok_core::json::Value::object());
  gone.status = vok_core::InvocationStatus::Running;
  gone.pid = 0xFFFFFFF0u;  // no such process
  ASSERT_TRUE(dead.store->invocations().create("p", gone));
  // The record still says Running, but its process is gone, so the change was cut short. Together
  // with `fs.write` on the living process above, this shows that the status alone does not decide.
  EXPECT_EQ(core::change_cut_short(*dead.store, "p", 0), "fs.rename");
}

}  // namespace
}  // namespace vok_orchestrate::testing
