// Work views of tracked requests: the whole JSON of a view and of a page (every key, in
// order, nulls written), the state word each kind of snapshot sums up to, the questions of
// tasks, conversations and automation runs, the outputs without repeats, the buttons, and
// the answer a work item keeps.
#include "vok_interact/work/work.hpp"

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_interact::work {
namespace {

namespace json = vok_core::json;
namespace general = vok_orchestrate::general;
using vok_orchestrate::record::TaskRecord;
using vok_orchestrate::record::TaskState;
using GState = general::GeneralWorkState;

// Shared by the view calls here; the conversation test also asks it for the expected wording, so
// that test does not fix the text itself.
const vok_turn::labels::Labels kLabels;

// The id is what decides whether two outputs are the same, so tests can give one id two names.
ArtifactRef artifact(std::string id, std::string name) {
  return ArtifactRef{.id = std::move(id), .name = std::move(name), .kind = "file"};
}

// A task with fixed texts and a creation time of 10. It has no result, finish time, question or
// outputs until a test sets them.
TaskRecord task(std::string id, TaskState state) {
  TaskRecord t;
  t.id = std::move(id);
  t.project = "p";
  t.owner = "writer";
  t.objective = "o";
  t.state = state;
  t.created_ms = 10;
  return t;
}

// Builds an item and the records it points to. With no tasks it stands for work that has not
// begun: no run, conversation, failure or turn.
WorkEntry entry(std::vector<TaskRecord> tasks = {}) {
  WorkEntry e;
  e.item.id = "w-00000001";
  e.item.project = "p";
  e.item.title = "File the report";
  e.item.updated_ms = 500;
  // The ids are copied before the records are moved away; in the other order the loop would find
  // no tasks and the item would name none.
  for (const auto& t : tasks) e.item.tasks.push_back(t.id);
  e.tasks = std::move(tasks);
  return e;
}

// A failure refers to its task by id, so that id should be one given to `entry`. The two flags
// select the resolved and interrupted states.
general::WorkFailure failure(std::string task, std::string error, bool resolved = false,
                             bool interrupted = false) {
  return general::WorkFailure{.run = general::WorkRunRef::task(std::move(task)),
                              .digest = "v1:" + std::string(64, 'a'),
                              .error = std::move(error),
                              .resolved = resolved,
                              .interrupted = interrupted};
}

// A conversation turn in the given state. It gets a result only when an answer or a time is
// passed, so `turn(state)` has no result while `turn(state, answer)` has one without a time.
general::TurnOfWork turn(GState state, std::optional<std::string> answer = std::nullopt,
                         std::optional<std::uint64_t> at = std::nullopt) {
  general::TurnOfWork g;
  g.receipt.id = "r-1";
  g.state = state;
  if (answer || at) {
    g.result.emplace();
    g.result->answer = std::move(answer);
    g.result->at_ms = at;
  }
  return g;
}

// Action, class and input are the same in each request, so the preview tells them apart. A task id
// marks the request as asked on behalf of that task.
ApprovalRequest request(std::string preview, std::optional<std::string> task = std::nullopt) {
  ApprovalRequest r;
  r.action = "files.write";
  r.grant_class = "files:write";
  r.preview = std::move(preview);
  r.input = json::Value{{"path", "a.txt"}};
  r.task = std::move(task);
  return r;
}

std::string dump(const json::Value& v) {
  return json::dump(v);
}

// A done and a failed task together: the failure decides the state, yet the done task's result
// still becomes the summary.
TEST(WorkView, TheWholeJsonOfAFailedItemHasEveryKeyInOrder) {
  TaskRecord done = task("t-1", TaskState::Done);
  // The summary trims the ends and turns each run of spaces and line breaks into one space, giving
  // "The report is filed."
  done.result = "  The report\n\n is   filed. ";
  done.finished_ms = 100;
  done.outputs = {artifact("a1", "report.md")};
  TaskRecord failed = task("t-2", TaskState::Failed);
  failed.created_ms = 20;
  // Id "a1" appears in both tasks. The outputs keep its first name, "report.md", and drop
  // "copy.md", so two outputs remain out of three.
  failed.outputs = {artifact("a1", "copy.md"), artifact("a2", "notes.md")};
  WorkEntry e = entry({done, failed});
  e.failures = {failure("t-2", "disk full")};

  // The text is compared whole, so a renamed, moved or left-out key fails here. `root_task` is the
  // first task and `retry_task` the failed one.
  EXPECT_EQ(dump(to_json(view(std::move(e), kLabels, {}))),
            R"({"delivery_error":null,"run":null,"id":"w-00000001","project":"p",)"
            R"("title":"File the report","target":null,"start_receipt":null,)"
            R"("conversation":null,"conversation_missing":false,"root_task":"t-1",)"
            R"("tasks":["t-1","t-2"],"state":"failed","status":"Could not finish",)"
            R"("reason":null,"questions":[],"summary":"The report is filed.",)"
            R"("error":"disk full","failures":[{"run":{"kind":"task","task":"t-2"},)"
            R"("digest":"v1:)" +
                std::string(64, 'a') +
                R"(","error":"disk full","resolved":false,"interrupted":false}],)"
                R"("outputs":[{"id":"a1","name":"report.md","kind":"file"},)"
                R"({"id":"a2","name":"notes.md","kind":"file"}],"origin":"manual",)"
                R"("updated_ms":500,"cancel_tasks":[],"cancel_conversation":false,)"
                R"("retry_task":"t-2"})");
}

TEST(WorkView, APageCarriesItsViewsInOrderAndItsCursor) {
  WorkPage page;
  // The first entry has no tasks and the second has one that is queued, so a page that reordered
  // its items would be noticed.
  page.entries.push_back(entry());
  page.entries.push_back(entry({task("t-9", TaskState::Queued)}));
  page.entries[1].item.id = "w-00000002";
  page.next = "cursor-7";
  const json::Value written = to_json(project(std::move(page), kLabels, {}));
  ASSERT_EQ(written["items"].size(), 2U);
  EXPECT_EQ(written["items"][0]["id"], "w-00000001");
  EXPECT_EQ(written["items"][0]["state"], "waiting");
  EXPECT_EQ(written["items"][0]["reason"], "Waiting to start");
  // A task that is still queued can be cancelled, so its id is offered.
  EXPECT_EQ(written["items"][1]["cancel_tasks"], json::Value::array({"t-9"}));
  EXPECT_EQ(dump(written["next"]), R"("cursor-7")");
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "next"}));
  // The last page writes its cursor as null and does not drop the key; an empty page still has its
  // `items` array.
  EXPECT_EQ(dump(to_json(project(WorkPage{}, kLabels, {}))), R"({"items":[],"next":null})");
  std::vector<std::string> view_keys;
  const json::Value& first = written["items"][0];
  for (auto it = first.begin(); it != first.end(); ++it) view_keys.push_back(it.key());
  // This count goes with the full JSON in the test above; adding or removing a key means changing
  // both.
  EXPECT_EQ(view_keys.size(), 24U);
}

TEST(WorkView, StatesReasonsAndErrors) {
  // An empty `reason` or `error` is a check too: the view must then have none. `name` only labels
  // a failed row.
  struct Case {
    std::string name;
    WorkEntry entry;
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::string> error;
  };
  std::vector<Case> cases;
  {
    // An open question outranks the task's own state: the task is running, yet the item asks for
    // attention.
    TaskRecord asking = task("t-1", TaskState::Running);
    asking.question = vok_orchestrate::record::Question::ask(request("write a.txt"), 5);
    cases.push_back({"question over running", entry({asking}), "attention", {}, {}});
  }
  cases.push_back({"running", entry({task("t-1", TaskState::Running)}), "in_progress", {}, {}});
  // This row and the next two are all "waiting"; only the reason tells a paused task, one behind
  // an earlier step and one not begun apart.
  cases.push_back(
      {"suspended", entry({task("t-1", TaskState::Suspended)}), "waiting", "Paused", {}});
  cases.push_back({"after another",
                   entry({task("t-1", TaskState::Pending)}),
                   "waiting",
                   "Waiting for an earlier step",
                   {}});
  cases.push_back({"nothing at all", entry(), "waiting", "Waiting to start", {}});
  {
    // A done task whose result is only whitespace has delivered nothing, so the item reads as not
    // started instead of completed.
    TaskRecord blank = task("t-1", TaskState::Done);
    blank.result = "  \n ";
    cases.push_back(
        {"blank result delivers nothing", entry({blank}), "waiting", "Waiting to start", {}});
  }
  {
    // An error of 700 characters is cut to 499 and an ellipsis, 500 characters in all. In bytes it
    // is 502, since the ellipsis takes three in UTF-8.
    WorkEntry e = entry({task("t-1", TaskState::Failed)});
    e.failures = {failure("t-1", std::string(700, 'e'))};
    cases.push_back({"long failure", std::move(e), "failed", {}, std::string(499, 'e') + "…"});
  }
  {
    // The task is still failed, but marking its failure resolved changes the state and removes the
    // error from the view.
    WorkEntry e = entry({task("t-1", TaskState::Failed)});
    e.failures = {failure("t-1", "disk full", true)};
    cases.push_back({"resolved", std::move(e), "resolved", {}, {}});
  }
  {
    // The interruption wins over the finished result, and the failure's error stays visible beside
    // the advice to continue.
    TaskRecord done = task("t-1", TaskState::Done);
    done.result = "kept";
    WorkEntry e = entry({done});
    e.failures = {failure("t-1", "cut off", false, true)};
    cases.push_back({"interrupted over a result", std::move(e), "interrupted",
                     "Open the conversation to continue", "cut off"});
  }
  {
    // Without the missing id this entry would be "waiting"; a task whose record cannot be found
    // makes it failed, with a fixed message.
    WorkEntry e = entry();
    e.missing_tasks = {"t-gone"};
    cases.push_back(
        {"missing records", std::move(e), "failed", {}, "Some work records are unavailable"});
  }
  {
    // No failure is recorded here; the deleted turn by itself makes the item failed and supplies
    // the error.
    WorkEntry e = entry();
    e.general = {turn(GState::Deleted)};
    cases.push_back({"deleted chat", std::move(e), "failed", {}, "The conversation was deleted"});
  }
  cases.push_back({"cancelled", entry({task("t-1", TaskState::Cancelled)}), "cancelled", {}, {}});
  {
    // A conversation's answer completes an item that has no tasks.
    WorkEntry e = entry();
    e.general = {turn(GState::Completed, "An answer", 9)};
    cases.push_back({"general answer", std::move(e), "completed", {}, {}});
  }
  {
    WorkEntry e = entry();
    e.general = {turn(GState::Starting)};
    cases.push_back({"general starting", std::move(e), "in_progress", {}, {}});
  }
  // The reference is not const because the entry is moved into `view`. The other fields are left
  // alone and can be compared afterwards.
  for (auto& c : cases) {
    const WorkView v = view(std::move(c.entry), kLabels, {});
    const json::Value written = to_json(v);
    EXPECT_EQ(written["state"], c.state) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
    // The status must be the label of the state the view holds, so the wording can change without
    // touching the table.
    EXPECT_EQ(written["status"], std::string(state_label(v.state))) << c.name;
  }
}

// The only task is done and belongs to the item's run, so its state is not used: the run waits for
// approval and the item needs attention.
TEST(WorkView, TheRunDecidesWhenEveryTaskIsOneOfItsSteps) {
  TaskRecord step = task("t-1", TaskState::Done);
  step.run = "run-1";
  WorkEntry e = entry({step});
  e.item.run = "run-1";
  // A stored run with questions in two places: in its steps, and in the `questions` map. "rq-1"
  // and "rq-3" are open, while "rq-2" already has a decision and must not be shown.
  e.run = json::Value{
      {"id", "run-1"},
      {"phase", "waiting_approval"},
      {"cancel_requested", false},
      {"origin", {{"kind", "schedule_manual"}, {"schedule", "s-1"}, {"request", "q-1"}}},
      {"updated_ms", 900},
      {"output", {{"text", "Run output"}}},
      {"steps",
       {{{"question",
          {{"id", "rq-1"},
           {"title", "Send it?"},
           {"detail", "to the list"},
           {"digest", "d1"},
           {"files", {{{"id", "f1"}, {"name", "a.csv"}, {"kind", "file"}}}}}}},
        {{"output", {{"files", {{{"id", "f2"}, {"name", "b.txt"}, {"kind", "file"}}}}}}}}},
      {"questions",
       {{"z", {{"id", "rq-3"}, {"title", "Later?"}, {"detail", "z"}, {"digest", "d3"}}},
        {"a",
         {{"id", "rq-2"},
          {"title", "Done?"},
          {"detail", "a"},
          {"digest", "d2"},
          {"decision", "allow_once"}}}}}};
  // The entry is passed as a copy because the variants further down each start from `e`.
  const WorkView v = view(e, kLabels, {});
  const json::Value written = to_json(v);
  EXPECT_EQ(written["state"], "attention");
  EXPECT_EQ(written["origin"], "manual");
  // The run's time, 900, is shown in place of the item's 500, and the summary is the run's output
  // because the task has no result.
  EXPECT_EQ(written["updated_ms"], 900);
  EXPECT_EQ(written["summary"], "Run output");
  EXPECT_EQ(written["cancel_conversation"], true);
  ASSERT_EQ(v.questions.size(), 2U);
  // A run's question is identified by run, question and digest together. Its files are listed with
  // the question itself.
  EXPECT_EQ(dump(written["questions"][0]),
            R"({"files":[{"id":"f1","name":"a.csv","kind":"file"}],"request":null,)"
            R"("id":{"run":"run-1","question":"rq-1","digest":"d1"},"task":null,)"
            R"("title":"Send it?","detail":"to the list","choices":[{"label":"Approve",)"
            R"("decision":"allow_once"},{"label":"Deny","decision":"deny"}]})");
  // The step's question comes first and the one from the map after it; the decided "rq-2" is
  // skipped.
  EXPECT_EQ(written["questions"][1]["id"]["question"], "rq-3");

  // A question about an action is worded as the chat's card words it: the file a link leads
  // the write to, never the raw call.
  WorkEntry linked = e;
  (**linked.run)["questions"]["z"]["title"] = R"(files.write(path="notes/git/config", …))";
  (**linked.run)["questions"]["z"]["action"] = {
      {"action", "files.write"}, {"summary", "Write a file"},
      {"risk", "mutate"},        {"input", {{"path", "notes/git/config"}}},
      {"class", "files.write"},  {"preview", R"(files.write(path="notes/git/config"))"},
      {"target", ".git/config"}};
  const WorkView shown = view(linked, kLabels, {});
  ASSERT_EQ(shown.questions.size(), 2U);
  EXPECT_EQ(shown.questions[1].detail,
            "Save .git/config (named notes/git/config through a link) in the project folder. A "
            "file with that name is replaced.");
  // The stored title is the raw call, so the view has to replace it as well as the detail.
  EXPECT_EQ(shown.questions[1].title.find("files.write"), std::string::npos)
      << shown.questions[1].title;
  // Only what a step put out counts as an output: "f2" is listed, while "f1", attached to a
  // question, is not.
  EXPECT_EQ(dump(written["outputs"]), R"([{"id":"f2","name":"b.txt","kind":"file"}])");

  // All questions decided: still "attention" from the phase, with no questions.
  WorkEntry decided = e;
  (**decided.run)["steps"][0]["question"]["decision"] = "deny";
  (**decided.run)["questions"]["z"]["decision"] = "deny";
  const WorkView d = view(std::move(decided), kLabels, {});
  EXPECT_EQ(state_word(d.state), "attention");
  EXPECT_TRUE(d.questions.empty());
  // A cancel asked while waiting offers no questions either.
  WorkEntry cancelling = e;
  (**cancelling.run)["cancel_requested"] = true;
  EXPECT_TRUE(view(std::move(cancelling), kLabels, {}).questions.empty());
  // A failed run whose failures are resolved is "resolved".
  WorkEntry ended = e;
  (**ended.run)["phase"] = "failed";
  // The phase alone would make the run failed; the failure's `resolved` flag turns that into
  // "resolved".
  ended.failures = {failure("t-1", "x", true)};
  EXPECT_EQ(state_word(view(std::move(ended), kLabels, {}).state), "resolved");
}

TEST(WorkView, TheOriginIsTheKindOfWhatStartedTheStoredRun) {
  namespace automation = vok_orchestrate::automation;
  namespace origin = automation::origin;
  // A schedule started by hand counts as "manual", like a plain manual start; only a start at a
  // schedule's own slot is "schedule".
  const std::vector<std::pair<automation::RunOrigin, std::string>> cases = {
      {origin::Manual{.request = "q-1"}, "manual"},
      {origin::Schedule{.schedule = "s-1", .slot_ms = 60'000}, "schedule"},
      {origin::ScheduleManual{.schedule = "s-1", .request = "q-2"}, "manual"},
      {origin::Webhook{.endpoint = "e-1", .source = "git", .account = "a", .event = "push"},
       "webhook"},
  };
  for (const auto& [started_by, word] : cases) {
    // The run as the orchestrator stores it, written by its own codec.
    automation::Run run;
    run.id = "run-1";
    run.project = "p";
    run.phase = automation::RunPhase::completed;
    run.origin = started_by;
    auto stored = json::to_value(run);
    // Writing the run can fail, so this is checked before the value is taken. A failure ends the
    // whole test, not just this round.
    ASSERT_TRUE(stored) << word;
    WorkEntry e = entry();
    // The item's reference and the stored run are both set, with the same id, as in the test
    // above.
    e.item.run = "run-1";
    e.run = std::move(*stored);
    EXPECT_EQ(to_json(view(std::move(e), kLabels, {}))["origin"], word) << word;
  }
}

// Of two task questions and three approvals, one of each is shown: the unanswered question of
// "t-1" and approval 7.
TEST(WorkView, ConversationApprovalsAndTaskQuestions) {
  TaskRecord asking = task("t-1", TaskState::Waiting);
  asking.question = vok_orchestrate::record::Question::ask(request("write a.txt"), 5);
  TaskRecord answered = task("t-2", TaskState::Waiting);
  answered.question = vok_orchestrate::record::Question::ask(request("write b.txt"), 5);
  // A question with an answer is no longer open, so "t-2" adds nothing although the task still
  // waits.
  answered.question->answer = vok_runtime::approval::ApprovalDecision::Deny;
  WorkEntry e = entry({asking, answered});
  e.item.conversation = "chat-1";
  // Approval 4 names a task and approval 8 belongs to another conversation, so both are left out.
  // Task "t-1" shows its own question instead.
  const std::vector<ConversationQuestion> approvals = {
      {.conversation = "chat-1", .request = request("write c.txt", "t-1"), .id = 4},
      {.conversation = "chat-1", .request = request("write d.txt"), .id = 7},
      {.conversation = "chat-2", .request = request("write e.txt"), .id = 8},
  };
  const WorkView v = view(std::move(e), kLabels, approvals);
  ASSERT_EQ(v.questions.size(), 2U);
  const json::Value first = to_json(v.questions[0]);
  // The id's form follows the source: a task's question keeps its own id, and a conversation's
  // approval is a bare number with a null task.
  EXPECT_EQ(first["id"], asking.question->id);
  EXPECT_EQ(first["task"], "t-1");
  EXPECT_EQ(first["title"], vok_turn::approval::approval_title(asking.question->request));
  EXPECT_EQ(first["detail"], kLabels.approval_line(asking.question->request));
  const json::Value second = to_json(v.questions[1]);
  EXPECT_EQ(dump(second["id"]), "7");
  EXPECT_EQ(second["task"], json::Value());
  EXPECT_EQ(second["files"], json::Value::array());
}

// The answer kept is the one with the latest finish time, whether it comes from a task or from a
// conversation turn.
TEST(WorkView, RetainedAnswerAndSummary) {
  TaskRecord first = task("t-1", TaskState::Done);
  first.result = "first";
  first.finished_ms = 50;
  TaskRecord second = task("t-2", TaskState::Done);
  second.result = "second";
  second.finished_ms = 50;
  EXPECT_EQ(retained_answer(entry({first, second})), "second");  // equal: the later wins
  // The creation time, 99, does not stand in for the missing finish time, so the task that
  // finished at 50 wins.
  TaskRecord unfinished = task("t-3", TaskState::Done);
  unfinished.result = "no finish time";
  unfinished.created_ms = 99;
  EXPECT_EQ(retained_answer(entry({first, unfinished})), "first");

  WorkEntry with_turn = entry({first});
  // The turn's 60 is later than the task's 50, so the chat's answer is kept.
  with_turn.general = {turn(GState::Completed, "from the chat", 60)};
  EXPECT_EQ(retained_answer(with_turn), "from the chat");
  with_turn.general = {turn(GState::Completed, "from the chat", 50)};
  EXPECT_EQ(retained_answer(with_turn), "first");  // a finish not earlier than the turn wins
  // A turn without a time loses to a task that has one.
  with_turn.general = {turn(GState::Completed, "no time")};
  EXPECT_EQ(retained_answer(with_turn), "first");
  EXPECT_EQ(retained_answer(entry()), std::nullopt);

  // The whitespace in the middle becomes one space, leaving 701 characters. The summary keeps 300
  // + 1 + 298 = 599 of them and an ellipsis, 600 in all, so collapsing must come before cutting.
  TaskRecord long_one = task("t-1", TaskState::Done);
  long_one.result = std::string(300, 'a') + "   \n " + std::string(400, 'b');
  const WorkView v = view(entry({long_one}), kLabels, {});
  ASSERT_TRUE(v.summary);
  EXPECT_EQ(*v.summary, std::string(300, 'a') + " " + std::string(298, 'b') + "…");
  // The task is done, so there is nothing to offer for a retry.
  EXPECT_EQ(v.retry_task, std::nullopt);
}

}  // namespace
}  // namespace vok_interact::work
