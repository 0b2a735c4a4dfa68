// Failures of a work item's executions: which outcomes are failures, their digests and
// identities (checked against b3sum), the listing with each person's marks, and resolving or
// opening a failure again with its refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "read_helpers.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/general/resolution.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;
using vok_store::records::RecordTransaction;

// Lists the failures as `user` sees them, inside a records transaction on project "p". The caller
// passes the tasks and turns to look at. An error is reported as a test failure and gives an empty
// list.
std::vector<WorkFailure> resolution_list(GeneralFixture& f, const std::string& user,
                                         const board::WorkItem& item,
                                         const std::vector<record::TaskRecord>& tasks,
                                         const std::vector<TurnOfWork>& turns = {}) {
  auto got = f.store().records().transact(
      "p", [&](RecordTransaction& tx) -> Result<std::vector<WorkFailure>> {
        return failures(tx, user, item, tasks, turns);
      });
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::vector<WorkFailure>{};
}

// The record is both saved and returned: the listing takes task records as arguments, while
// resolve_work_failure gets just an id and needs the stored record.
record::TaskRecord resolution_failed(GeneralFixture& f, std::string id, std::uint64_t finished,
                                     std::optional<std::string> error) {
  record::TaskRecord t = testing::core_task(std::move(id));
  t.state = record::TaskState::Failed;
  t.finished_ms = finished;
  t.error = std::move(error);
  f.c.folder.save(t);
  return t;
}

// Two hashes with different roles are fixed here. The digest covers the outcome and so tells one
// failure of a task from the next; the identity covers person, work item and execution and is the
// key a mark is stored under. Changing the hashed JSON would stop stored marks from matching.
TEST(WorkFailureDigest, TaskFailureDigestAndIdentityAsB3sumComputesThem) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  const auto t = resolution_failed(f, "t-1", 5, "boom");
  const auto list = resolution_list(f, "user", item, {t});
  ASSERT_EQ(list.size(), 1u);
  // The hashed text is a compact JSON array with the state word, the finishing time and the error
  // text first. The task id is not part of it.
  EXPECT_EQ(list[0].digest, "v1:" + testing::digest_by("b3sum", R"(["failed",5,"boom",null,[]])"));
  EXPECT_EQ(list[0].error, "boom");
  EXPECT_FALSE(list[0].interrupted);
  EXPECT_EQ(identity("user", item.id, WorkRunRef::task("t-1")),
            "wf-" + testing::digest_by(
                        "b3sum", R"(["user",")" + item.id + R"(",{"kind":"task","task":"t-1"}])"));
  // No error text: the fallback; an empty text stays empty.
  EXPECT_EQ(
      resolution_list(f, "user", item, {resolution_failed(f, "t-2", 5, std::nullopt)})[0].error,
      "Could not finish");
  // A missing text and an empty one are different: nullopt gets the fallback, while "" is shown as
  // it stands.
  EXPECT_EQ(resolution_list(f, "user", item, {resolution_failed(f, "t-3", 5, "")})[0].error, "");
  // A task of an automation run is left out; a cancelled or done one is no failure.
  record::TaskRecord in_run = resolution_failed(f, "t-4", 5, "x");
  // The run is set on the copy handed to the listing and not saved, so it is the passed record
  // that decides the omission.
  in_run.run = "run-1";
  record::TaskRecord cancelled = testing::core_task("t-5");
  cancelled.state = record::TaskState::Cancelled;
  f.c.folder.save(cancelled);
  EXPECT_TRUE(resolution_list(f, "user", item, {in_run, cancelled}).empty());
}

// A mark counts only while its digest equals that of the current failure. The test resolves a
// failure, lets the task fail again with a new finishing time, and then goes through the refusals.
TEST(WorkFailureResolution, ResolvedPerPersonUntilTheOutcomeChanges) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  record::TaskRecord t = resolution_failed(f, "t-1", 5, "boom");
  // The stored item must list the task, because resolve_work_failure checks that the execution
  // belongs to the item it is given.
  item.tasks = {"t-1"};
  f.put_record(board::kWorkKind, item.id, item);
  const WorkRunRef ref = WorkRunRef::task("t-1");
  const std::string digest = resolution_list(f, "user", item, {t})[0].digest;

  // Subscribing comes before the first change, so the count below covers both calls.
  auto feed = f.c.core->events().subscribe();
  ASSERT_TRUE(resolve_work_failure(*f.c.core, "user", item.id, ref, digest, true));
  // Resolving twice is accepted and publishes again: two calls, two events, still one mark under
  // one identity.
  ASSERT_TRUE(resolve_work_failure(*f.c.core, "user", item.id, ref, digest, true));
  EXPECT_EQ(f.drain(feed).size(), 2u);
  EXPECT_TRUE(resolution_list(f, "user", item, {t})[0].resolved);
  // The person is part of the mark's identity, so a mark by "user" leaves the failure open for
  // "ann".
  EXPECT_FALSE(resolution_list(f, "ann", item, {t})[0].resolved);
  const auto mark = f.get<Resolution>(kResolutionKind, identity("user", item.id, ref));
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->digest, digest);

  // Failed again after a retry: another finishing time, another digest, open again.
  t = resolution_failed(f, "t-1", 6, "boom");
  // The old mark is still stored, but it holds the digest for finishing time 5. The digest for
  // time 6 differs, so the failure lists as open.
  const auto again = resolution_list(f, "user", item, {t});
  EXPECT_NE(again[0].digest, digest);
  EXPECT_FALSE(again[0].resolved);
  // The digest must be the current one for opening too, so a caller holding an outdated listing
  // can't change the mark.
  EXPECT_EQ(resolve_work_failure(*f.c.core, "user", item.id, ref, digest, false).error().message(),
            "the failure changed; review its current result");
  // Opening one never resolved by this person deletes nothing and still publishes.
  ASSERT_TRUE(resolve_work_failure(*f.c.core, "ann", item.id, ref, again[0].digest, false));
  // One event covers the two calls above: the refused one published nothing and the one by "ann"
  // published once.
  EXPECT_EQ(f.drain(feed).size(), 1u);
  // Opening for "ann" removes nothing of the mark kept for "user", even though that mark's digest
  // is now outdated.
  EXPECT_TRUE(f.has(kResolutionKind, identity("user", item.id, ref)));

  struct Refusal {
    std::string user;
    std::string work;
    WorkRunRef run;
    std::string error;
  };
  // This task names the item in its own `item` field and isn't in item.tasks. It therefore passes
  // the membership check and is refused only because a done task has no failure.
  record::TaskRecord done = testing::core_task("t-ok");
  done.state = record::TaskState::Done;
  done.item = item.id;
  f.c.folder.save(done);
  // 257 characters is one above the accepted length; 256 is accepted at the end of the test. An
  // execution that doesn't exist gets the same message as one of another item.
  const Refusal refusals[] = {
      {"", item.id, ref, "a user identity is required"},
      {std::string(257, 'u'), item.id, ref, "a user identity is required"},
      {"user", "w-none", ref, "the work item is unavailable"},
      {"user", item.id, WorkRunRef::task("t-none"), "this execution belongs to another work item"},
      {"user", item.id, WorkRunRef::general("wr-none"),
       "this execution belongs to another work item"},
      {"user", item.id, WorkRunRef::automation("run-x"),
       "this execution belongs to another work item"},
      {"user", item.id, WorkRunRef::task("t-ok"), "this execution no longer has that failure"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(resolve_work_failure(*f.c.core, r.user, r.work, r.run, again[0].digest, true)
                  .error()
                  .message(),
              r.error)
        << r.user.size() << " " << r.work;
  // None of the refusals published an event, so listeners see changes only.
  EXPECT_TRUE(f.drain(feed).empty());
  EXPECT_TRUE(
      resolve_work_failure(*f.c.core, std::string(256, 'u'), item.id, ref, again[0].digest, true));
}

// Membership is found by walking from a task to its parent until one belongs to the item. The walk
// must also end when the parents form a circle.
TEST(WorkFailureResolution, ATaskBelongsThroughItsParentsAndALoopIsRefused) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  record::TaskRecord root = testing::core_task("t-root");
  root.state = record::TaskState::Done;
  f.c.folder.save(root);
  // Only the root is listed by the item. The leaf is reached in two steps, t-leaf to t-mid to
  // t-root, and none of its own fields names the item.
  item.tasks = {"t-root"};
  f.put_record(board::kWorkKind, item.id, item);
  record::TaskRecord mid = testing::core_task("t-mid");
  mid.parent = "t-root";
  mid.state = record::TaskState::Done;
  f.c.folder.save(mid);
  record::TaskRecord leaf = resolution_failed(f, "t-leaf", 9, "deep");
  leaf.parent = "t-mid";
  f.c.folder.save(leaf);
  const auto digest = resolution_list(f, "user", item, {leaf})[0].digest;
  EXPECT_TRUE(
      resolve_work_failure(*f.c.core, "user", item.id, WorkRunRef::task("t-leaf"), digest, true));

  // t-a and t-b are each other's parent and neither is listed by the item, so following parents
  // without remembering the visited ones would not end.
  record::TaskRecord a = resolution_failed(f, "t-a", 1, "x");
  a.parent = "t-b";
  f.c.folder.save(a);
  record::TaskRecord b = testing::core_task("t-b");
  b.parent = "t-a";
  f.c.folder.save(b);
  // The listing gives a current digest for t-a, which means the refusal below comes from
  // membership and not from an outdated digest.
  const auto loop_digest = resolution_list(f, "user", item, {a})[0].digest;
  EXPECT_EQ(
      resolve_work_failure(*f.c.core, "user", item.id, WorkRunRef::task("t-a"), loop_digest, true)
          .error()
          .message(),
      "this execution belongs to another work item");
}

// Conversation turns and an automation run go into one listing. A completed turn counts as a
// failure when its answer is blank, and a cancelled one is left out.
TEST(WorkFailureResolution, GeneralTurnsAndTheItemsRun) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  struct Case {
    std::string name;
    std::optional<GeneralWorkResult> kept;  // else the state is derived from a failed turn
    std::optional<std::string> want;        // none: no failure
    bool interrupted;
  };
  // The receipt id stays empty here because it is known only after admission; the loop below fills
  // it in before storing the result.
  const auto kept = [&](GeneralWorkState s, std::optional<std::string> answer,
                        std::optional<std::string> error) {
    return GeneralWorkResult{"", chat, 0, s, std::move(answer), std::move(error), {}, 1};
  };
  // An answer of only white space counts as blank. The result's own error text goes before the
  // fallback: "lost" is shown instead of "No result was saved".
  const Case cases[] = {
      {"blank answer", kept(GeneralWorkState::Completed, " \n", std::nullopt),
       "No result was saved", false},
      {"blank answer with an error", kept(GeneralWorkState::Completed, std::nullopt, "lost"),
       "lost", false},
      {"an answer", kept(GeneralWorkState::Completed, "fine", std::nullopt), std::nullopt, false},
      {"failed without a text", kept(GeneralWorkState::Failed, std::nullopt, std::nullopt),
       "The conversation was interrupted", false},
      {"interrupted", kept(GeneralWorkState::Interrupted, std::nullopt, "stopped"), "stopped",
       true},
      {"cancelled", kept(GeneralWorkState::Cancelled, std::nullopt, std::nullopt), std::nullopt,
       false},
  };
  std::vector<TurnOfWork> turns;
  std::vector<std::optional<std::string>> wanted;
  for (const Case& c : cases) {
    const admission::WorkReceipt r = f.admit(chat, item.id);
    if (c.kept) {
      GeneralWorkResult k = *c.kept;
      k.receipt = r.id;
      f.put_record(kResultKind, r.id, k);
    }
    // The turn is handed over as Pending, yet the expected errors follow the results stored under
    // the receipt ids, so a retained result outweighs the state passed in.
    turns.push_back(TurnOfWork{r, GeneralWorkState::Pending, std::nullopt});
    wanted.push_back(c.want);
  }
  item.run = "run-1";
  automation::Run run = f.put_run("run-1", automation::RunPhase::interrupted);
  run.output.text = "half";
  f.put_record(automation::kRunKind, run.id, run);
  const auto list = resolution_list(f, "user", item, {}, turns);
  std::vector<std::string> errors;
  for (const auto& w : list) errors.push_back(w.error);
  // Turns keep the order they were given in and the run comes last. Of six turns, the answered and
  // the cancelled one drop out, which leaves four, and the run makes five.
  EXPECT_EQ(errors, (std::vector<std::string>{"No result was saved", "lost",
                                              "The conversation was interrupted", "stopped",
                                              "The execution stopped"}));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_TRUE(list[3].interrupted);
  EXPECT_TRUE(list[4].interrupted);
  EXPECT_EQ(list[4].run, WorkRunRef::automation("run-1"));
  // A run's digest covers its phase word, error and output. The error is hashed as null, not as
  // the fallback "The execution stopped" that the listing shows.
  EXPECT_EQ(
      list[4].digest,
      "v1:" + testing::digest_by("b3sum", R"(["interrupted",null,{"text":"half","files":[]}])"));
  // A run record that does not read as a run fails the listing.
  f.put(automation::kRunKind, "run-1",
        vok_core::json::Value{{"id", "run-1"}, {"phase", "failed"}, {"error", "x"}});
  // failure() is asked about the run directly. The unreadable record has to come back as a Json
  // error, because an empty optional would mean that the run did not fail.
  const auto unread = f.store().records().transact(
      "p", [&](RecordTransaction& tx) -> Result<std::optional<WorkFailure>> {
        return failure(tx, WorkRunRef::automation("run-1"));
      });
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<OrchError::Json>()) << unread.error().message();
  // A completed turn without any retained result.
  const std::string chat2 = f.chat(item.id);
  // No result is stored under this receipt, so the failure has to be worked out from the recorded
  // turn, whose answer is empty.
  const admission::WorkReceipt bare = f.admit(chat2, item.id);
  f.turn(chat2, 0, "");
  auto got = f.store().records().transact(
      "p", [&](RecordTransaction& tx) -> Result<std::optional<WorkFailure>> {
        return failure(tx, WorkRunRef::general(bare.id));
      });
  // The outer check is for an error, the inner one for "no failure"; both must pass before the
  // text can be read.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->error, "No result was saved");
}

}  // namespace
}  // namespace vok_orchestrate::general
