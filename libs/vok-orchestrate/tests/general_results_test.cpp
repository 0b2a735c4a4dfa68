// The answer of conversation work: retained once and only by the runtime that holds the work,
// its produced files published as outputs, restored after a runtime was killed between
// retaining it and recording its turn, and removed only once the task is done with it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "test_driver.hpp"
#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/general/results.hpp"
#include "vok_orchestrate/record/saved_result.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;
using vok_runtime::session::Session;

// Work of agent "writer" answered in `chat`, held by this fixture's core, in scope `scope`.
record::TaskRecord results_task(GeneralFixture& f, const std::string& id, const std::string& chat,
                                std::string scope = "p") {
  record::TaskRecord t = testing::core_task(id, "p", "wr-" + id);
  t.conversation = chat;
  // save_work_result accepts an answer only when this token is that of the running core, so tests
  // of foreign work overwrite it.
  t.execution_owner = f.c.core->claimant().token;
  t.execution_scope = std::move(scope);
  f.c.folder.save(t);
  return t;
}

// Opening can fail or find no session. Either is reported as a test failure and yields an empty
// Session, so the helper never dereferences a missing one.
Session results_open(GeneralFixture& f, const std::string& chat) {
  auto opened = vok_runtime::session::open_for_execution(*f.c.folder.engine, chat);
  EXPECT_TRUE(opened && *opened);
  return opened && *opened ? std::move(**opened) : Session{};
}

vok_runtime::harness::HarnessOutcome results_answer(std::string answer) {
  vok_runtime::harness::HarnessOutcome out;
  out.answer = std::move(answer);
  out.steps = 2;
  return out;
}

// A retained answer of turn 0 of `chat`.
record::SavedResult results_saved(const std::string& chat, std::string answer,
                                  bool cancelled = false) {
  record::SavedResult r;
  r.conversation = chat;
  r.input = "in";
  r.answer = std::move(answer);
  r.cancelled = cancelled;
  return r;
}

// An empty string stands for success, so a comparison that fails prints the error message itself.
std::string results_error(const Status& s) {
  return s ? "" : s.error().message();
}

// Saving does two things: it retains the answer under the task id and records a turn in the
// conversation. Repeating it must not record a second turn, and a save that is refused must leave
// both as they were.
TEST(WorkResults, ARetainedResultIsKeptOnceAndOnlyByTheRuntimeHoldingTheWork) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  results_task(f, "t-1", chat);
  Session conversation = results_open(f, chat);
  const Session before = conversation;  // a retry starts from the handle the crash left

  // After one save the conversation has one turn, and the retained record points at it with index
  // 0.
  ASSERT_EQ(results_error(save_work_result(*f.c.core, "t-1", conversation, "write the notes",
                                           results_answer("written"))),
            "");
  EXPECT_EQ(f.turn_count(chat), 1u);
  const auto saved = f.get<record::SavedResult>(record::kSavedResultKind, "t-1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->conversation, chat);
  EXPECT_EQ(saved->index, 0u);
  EXPECT_EQ(saved->answer, "written");
  EXPECT_EQ(saved->input, "write the notes");

  // The same result again (a retried save) changes nothing; another one is refused.
  Session retry = before;
  // The retry uses the handle from before the first save, which knows nothing of the recorded
  // turn. The count still stays at 1, so the repeat is recognised from what was stored.
  EXPECT_EQ(results_error(save_work_result(*f.c.core, "t-1", retry, "write the notes",
                                           results_answer("written"))),
            "");
  EXPECT_EQ(f.turn_count(chat), 1u);
  Session other = before;
  // Same task and input but another answer: the first retained answer wins and stays unchanged, as
  // the comparison below checks.
  EXPECT_EQ(results_error(save_work_result(*f.c.core, "t-1", other, "write the notes",
                                           results_answer("something else"))),
            "this task already has another saved result");
  EXPECT_EQ(f.get<record::SavedResult>(record::kSavedResultKind, "t-1"), saved);

  // Work held by another runtime, or answered in another conversation, is not this one's.
  record::TaskRecord elsewhere = results_task(f, "t-2", chat);
  elsewhere.execution_owner = "another-runtime";
  f.c.folder.save(elsewhere);
  // t-3 has this core's token but names a new conversation, while the session opened below is on
  // `chat`. Only the conversation differs, so that check is tested apart from the owner's.
  results_task(f, "t-3", f.chat(item.id));
  for (const std::string task : {"t-2", "t-3"}) {
    Session s = results_open(f, chat);
    EXPECT_EQ(results_error(save_work_result(*f.c.core, task, s, "in", results_answer("a"))),
              "this runtime does not own the work result")
        << task;
    EXPECT_FALSE(f.has(record::kSavedResultKind, task)) << task;
  }
  Session s = results_open(f, chat);
  EXPECT_EQ(results_error(save_work_result(*f.c.core, "t-none", s, "in", results_answer("a"))),
            "no task `t-none`");
  // None of the four refused saves, the conflicting answer included, added a turn to the
  // conversation.
  EXPECT_EQ(f.turn_count(chat), 1u);
}

// For a task that is a step of a run, the answer must also reach the run record. If that record is
// missing or can't be read, nothing is retained, so the same save can be tried again once the run
// is there.
TEST(WorkResults, AnAutomationStepGetsTheAnswerAsItsOutput) {
  GeneralFixture f;
  const std::string chat = f.chat(f.item(f.board()).id);
  record::TaskRecord t = results_task(f, "t-run", chat);
  t.run = "run-1";
  f.c.folder.save(t);
  Session s = results_open(f, chat);
  // The task names run-1, but no such record is stored yet.
  EXPECT_EQ(results_error(save_work_result(*f.c.core, "t-run", s, "in", results_answer("42"))),
            "the execution is unavailable");
  EXPECT_FALSE(f.has(record::kSavedResultKind, "t-run"));  // the transaction changed nothing

  // A run record that does not read as a run fails the save, which keeps nothing.
  f.put(automation::kRunKind, "run-1",
        vok_core::json::Value{{"id", "run-1"},
                              {"steps", {{{"receipt", "t-other"}}, {{"receipt", "t-run"}}}}});
  // The stored JSON has matching receipts but does not read as a full run, so the save ends with a
  // Json error instead of patching the output into it.
  const auto unread = save_work_result(*f.c.core, "t-run", s, "in", results_answer("42"));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<OrchError::Json>()) << unread.error().message();
  EXPECT_FALSE(f.has(record::kSavedResultKind, "t-run"));

  // The step is matched by its receipt, which here is the task id. Another step stands first, so
  // taking the first one would not pass.
  f.put_run("run-1", automation::RunPhase::running,
            {automation::StepExecution{.id = "s0", .receipt = "t-other"},
             automation::StepExecution{.id = "s1", .receipt = "t-run"}});
  EXPECT_EQ(results_error(save_work_result(*f.c.core, "t-run", s, "in", results_answer("42"))), "");
  const auto run = f.store().records().get("automation_run", "run-1");
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((**run)["output"]["text"], "42");
}

// Files reach a task through the invocations recorded for it. Publishing gathers them into the
// task's outputs without duplicates and leaves out copies marked as taken before a change.
TEST(WorkOutputs, ProducedFilesBecomeOutputsOnceAndPreChangeCopiesNever) {
  GeneralFixture f;
  const std::string chat = f.chat(f.item(f.board()).id);
  // The work runs in a child project of "p". Its files and invocations are stored in the child's
  // scope, while listing happens in "p", so the two can be told apart.
  const vok_core::Project child =
      vok_core::Project::create("child", "").with_parent(vok_core::ProjectId("p"));
  ASSERT_TRUE(f.store().projects().put(child));
  const std::string scope = child.id.str();
  // The id is made from the name, so different names give different artifacts. The `before` flag
  // in the metadata is what marks a pre-change copy.
  const auto artifact = [&](const std::string& name, bool before) {
    auto a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes(name),
                                        vok_core::artifact::ArtifactKind::Fixed::Text, name, 1,
                                        vok_core::artifact::Provenance{});
    if (before) a.meta = vok_core::json::Value{{"before", true}};
    EXPECT_TRUE(f.store().projects().put_artifact(scope, a));
    return a;
  };
  // `work` holds the task id and is the link by which publishing finds the invocation and its
  // produced files.
  const auto call = [&](const std::string& task, std::vector<vok_core::ArtifactId> produced) {
    auto c = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Read,
                                          vok_core::json::Value::object());
    c.work = task;
    c.produced = std::move(produced);
    EXPECT_TRUE(f.store().invocations().create(scope, c));
  };

  struct Case {
    std::string task;
    bool run;  // a step of an automation run: no entry in the project's artifacts
  };
  for (const Case& c : {Case{"t-chat", false}, Case{"t-step", true}}) {
    const auto report = artifact(c.task + ".md", false);
    const auto copy = artifact(c.task + ".md.before", true);
    record::TaskRecord t = results_task(f, c.task, chat, scope);
    if (c.run) t.run = "run-1";
    f.c.folder.save(t);
    // The task is added to the running core as well as saved, because publishing has to update
    // both copies.
    ASSERT_TRUE(f.c.core->tasks().add_task(t));
    // The report is produced by two invocations and published twice, which could give four
    // entries. One is expected, and none for the copy from the first call.
    call(c.task, {report.id, copy.id});
    call(c.task, {report.id});
    ASSERT_EQ(results_error(publish_work_outputs(*f.c.core, c.task)), "") << c.task;
    ASSERT_EQ(results_error(publish_work_outputs(*f.c.core, c.task)), "") << c.task;
    const auto stored = f.c.folder.stored(c.task);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->outputs, (std::vector<record::ArtifactRef>{record::ArtifactRef::of(report)}))
        << c.task;
    const auto live = f.c.core->tasks().task(c.task);  // the runtime's copy follows
    ASSERT_TRUE(live);
    EXPECT_EQ(live->outputs, stored->outputs) << c.task;
    // The artifact was stored in the child scope only, so finding it in "p" shows that publishing
    // put it there. For a step of a run it must not appear.
    const auto listed = f.store().projects().get_artifact("p", report.id.str());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->has_value(), !c.run) << c.task;
  }

  // A produced file that is gone refuses, and the outputs stay as they were.
  results_task(f, "t-gone", chat, scope);
  // The invocation names an artifact id that no project holds. Publishing refuses as a whole and
  // doesn't skip the file.
  call("t-gone", {vok_core::ArtifactId::of_bytes("never stored")});
  EXPECT_EQ(results_error(publish_work_outputs(*f.c.core, "t-gone")),
            "a produced work file is unavailable");
  EXPECT_TRUE(f.c.folder.stored("t-gone")->outputs.empty());

  // Without an execution scope the work runs in its agent's scope, which must be known.
  record::TaskRecord unscoped = results_task(f, "t-unscoped", chat);
  // With no scope set, publishing has to look up the agent "writer". The fixture has none by that
  // name, so the lookup's error comes back.
  unscoped.execution_scope.reset();
  f.c.folder.save(unscoped);
  EXPECT_EQ(results_error(publish_work_outputs(*f.c.core, "t-unscoped")),
            "no agent named `writer`");
}

// When the turn can't be recorded, restoring still returns an outcome: the call succeeds, the
// state is Failed, and the retained answer is given along with the reason. The answer isn't lost
// with the conversation.
TEST(WorkResults, ARestoreThatCannotCompleteFailsWithTheAnswerKept) {
  GeneralFixture f;
  const std::string retained = "the answer is retained but its conversation could not be saved: ";
  struct Case {
    std::string name;
    std::function<void(const std::string& chat)> arrange;
    std::string error;
  };
  // Each case spoils the conversation in another way: it is gone, it counts one turn that isn't
  // stored, or its turn 0 holds a different answer.
  const std::vector<Case> cases = {
      {"deleted", [&](const std::string& chat) { f.drop_chat(chat); },
       "the work conversation was deleted"},
      {"missing turn", [&](const std::string& chat) { f.set_turn_count(chat, 1); },
       "the saved work turn is missing"},
      {"other answer", [&](const std::string& chat) { f.turn(chat, 0, "not what was saved"); },
       "the saved result conflicts with this conversation"},
  };
  for (const Case& c : cases) {
    const std::string chat = f.chat(f.item(f.board()).id);
    // The task id comes from the element's position, t-0 to t-2. This works only because `c` is a
    // reference into the vector; a copy would have an unrelated address.
    const std::string task = "t-" + std::to_string(&c - cases.data());
    results_task(f, task, chat);
    f.put_record(record::kSavedResultKind, task, results_saved(chat, "kept"));
    c.arrange(chat);
    const auto restored = restore_work_result(*f.c.core, task);
    ASSERT_TRUE(restored && *restored) << c.name;
    EXPECT_EQ((*restored)->state, record::TaskState::Failed) << c.name;
    EXPECT_EQ((*restored)->result, "kept") << c.name;
    EXPECT_EQ((*restored)->error, retained + c.error) << c.name;
  }

  // Nothing retained: nothing to restore. A retained stop restores as cancelled.
  const auto none = restore_work_result(*f.c.core, "t-none");
  ASSERT_TRUE(none);
  // A task without a retained result gives success with an empty value, which callers must tell
  // apart from an error.
  EXPECT_FALSE(*none);
  const std::string chat = f.chat(f.item(f.board()).id);
  results_task(f, "t-stopped", chat);
  f.put_record(record::kSavedResultKind, "t-stopped", results_saved(chat, "half", true));
  const auto stopped = restore_work_result(*f.c.core, "t-stopped");
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->state, record::TaskState::Cancelled);
  EXPECT_EQ((*stopped)->error, "cancelled");
  // The stopped answer is recorded as a turn too, so the half-finished text stays in the
  // conversation.
  EXPECT_EQ(f.turn_count(chat), 1u);
}

// The retained result may go only when the stored task is Done and holds the same answer. Until
// then it can be the one place where the answer is kept.
TEST(WorkResults, TheCleanUpRemovesTheResultOnlyOnceTheTaskIsDoneWithIt) {
  GeneralFixture f;
  struct Case {
    record::TaskState state;
    std::optional<std::string> result;
    bool removed;
  };
  // Each kept case breaks the rule in its own way: Failed with the same text, Done with another
  // text, and Running with no result yet.
  const std::vector<Case> cases = {
      {record::TaskState::Done, "kept", true},
      {record::TaskState::Failed, "kept", false},
      {record::TaskState::Done, "another answer", false},
      {record::TaskState::Running, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string task = "t-" + std::to_string(&c - cases.data());
    // No conversation "c-1" is created, so settling has to decide from the task and the retained
    // result alone.
    record::TaskRecord t = results_task(f, task, "c-1");
    t.state = c.state;
    t.result = c.result;
    f.c.folder.save(t);
    f.put_record(record::kSavedResultKind, task, results_saved("c-1", "kept"));
    EXPECT_EQ(results_error(settle_work_result(*f.c.core, task)), "");
    EXPECT_EQ(f.has(record::kSavedResultKind, task), !c.removed) << task;
  }
  // Settling an unknown task succeeds without doing anything, so the clean-up can be repeated.
  EXPECT_EQ(results_error(settle_work_result(*f.c.core, "t-none")), "");
}

// A runtime killed between retaining the answer and recording the turn: the next runtime
// records the turn once, checks it when restoring again, and settles with the answer.
TEST(WorkResults, AfterAKillBetweenRetainingAndRecordingTheTurnIsRecordedOnce) {
  vok_test::TempDir dir;
  std::string chat;
  {
    // The block ends this store handle before the child process works on the same directory.
    const vok_store::Store store = vok_test::open_store(dir.path());
    auto r = vok_runtime::session::SessionRecord::empty(
        vok_core::SessionId::create(), vok_core::ProjectId("p"),
        vok_runtime::session::CarryPolicy{}, std::nullopt);
    r.work_item = "w-1";
    chat = r.id.str();
    ASSERT_TRUE(store.sessions().create(chat, "p", *vok_core::json::to_value(r)));
    record::TaskRecord t = testing::core_task("t-w", "p", "wr-1");
    t.conversation = chat;
    t.execution_scope = "p";
    ASSERT_TRUE(record::save_task(store, t));
  }
  // The answer is retained by a separate process so that it can be killed for real. Its arguments
  // are the directory, project, task id, input and answer.
  vok_test::ChildProcess saver(vok_test::beside_test("vok_orchestrate_test_saver"),
                               {dir.path().string(), "p", "t-w", "write the notes", "written"});
  // Waiting for this line fixes the moment of the kill. Without it the process could die before
  // the answer was retained, and there would be nothing to restore.
  ASSERT_EQ(saver.line(), "retained");
  saver.kill();

  // A new store, engine and core over the same directory stand for the next runtime; all they know
  // of the killed one is what it stored.
  auto store = std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
  const auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  testing::TestDriver driver;
  auto core = *core::Inner::make(
      core::CoreSettings{.engine = engine, .project = "p", .driver = driver.driver()});
  // Reads the count from the stored session record, not from an open session, so it shows what
  // would survive another restart.
  const auto count = [&] {
    auto got = store->sessions().get(chat);
    EXPECT_TRUE(got && *got);
    return (**got)["turn_count"].get<std::uint32_t>();
  };
  EXPECT_EQ(count(), 0u);  // the killed runtime never recorded it

  // The first pass records the missing turn and takes the count from 0 to 1. The second finds that
  // turn with the same answer, so it reports Done again and the count stays at 1.
  for (int restart = 0; restart < 2; ++restart) {
    const auto restored = restore_work_result(*core, "t-w");
    ASSERT_TRUE(restored && *restored) << restart;
    EXPECT_EQ((*restored)->state, record::TaskState::Done) << restart;
    EXPECT_EQ((*restored)->result, "written") << restart;
    EXPECT_FALSE((*restored)->error) << ((*restored)->error.value_or(""));
    EXPECT_EQ(count(), 1u) << restart;
  }
  const auto turns = store->sessions().list_turns(chat, std::nullopt);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  // Only the killed process was given this input, so the turn's text must come from the retained
  // record.
  EXPECT_EQ(turns->front()["input"], "write the notes");
  EXPECT_EQ(turns->front()["answer"], "written");
  // The key may be left out; a missing `incomplete` counts as false, meaning a whole turn.
  EXPECT_EQ(turns->front().value("incomplete", false), false);

  // Settled done with the answer, the retained result goes.
  auto t = *record::get_task(*store, "t-w");
  // Settling reads the stored task, so the state and the matching answer have to be saved before
  // the call.
  t->state = record::TaskState::Done;
  t->result = "written";
  ASSERT_TRUE(record::save_task(*store, *t));
  ASSERT_TRUE(settle_work_result(*core, "t-w"));
  EXPECT_FALSE(*store->records().get(record::kSavedResultKind, "t-w"));
}

}  // namespace
}  // namespace vok_orchestrate::general
