// Work snapshots: an item's task tree with missing ids, its General turns and waiting
// execution, pages with their cursor and the archived filter, narrowing to one conversation,
// and the template of an item's first request.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "read_helpers.hpp"
#include "vok_orchestrate/general/snapshot.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;

// Saves a finished task straight into the task folder, with the creation time given by the caller
// because the snapshots list tasks by it. A caller that changes the returned record has to save it
// again, as the change touches only its own copy.
record::TaskRecord snapshot_task(GeneralFixture& f, std::string id, std::uint64_t created,
                                 std::optional<std::string> parent = std::nullopt,
                                 std::optional<std::string> conversation = std::nullopt) {
  record::TaskRecord t = testing::core_task(std::move(id));
  t.created_ms = created;
  t.parent = std::move(parent);
  t.conversation = std::move(conversation);
  t.state = record::TaskState::Done;
  f.c.folder.save(t);
  return t;
}

// Keeps the order of the list, so comparing ids also checks how the tasks were sorted.
std::vector<std::string> snapshot_ids(const std::vector<record::TaskRecord>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.id);
  return out;
}

TEST(WorkSnapshot, TheTaskTreeTurnsAndTheWaitingExecution) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  // The child is saved before its parent and has the earlier creation time, so neither the saving
  // order nor the tree gives the order expected below.
  snapshot_task(f, "t-b", 5, "t-a");
  snapshot_task(f, "t-a", 9);
  // This task reaches the item from its own side: it names the item, while the item's task list
  // doesn't mention it. It is saved a second time once the name is set.
  record::TaskRecord named = snapshot_task(f, "t-n", 1);
  named.item = item.id;
  f.c.folder.save(named);
  // t-a is listed and found, t-b joins as its child, and t-c has no record and must be reported as
  // missing.
  item.tasks = {"t-a", "t-c"};
  f.put_record(board::kWorkKind, item.id, item);
  const std::string chat = f.chat(item.id);
  // Two submissions for the same item, one to an agent and one to General. Both count as receipts,
  // but only the second may appear among the General turns.
  const auto agent = f.admit_agent(chat, item.id);
  const auto general = f.admit(chat, item.id);

  auto page = work_detail(*f.c.core, "user", item.id);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->entries.size(), 1u);
  const WorkEntry& e = page->entries[0];
  // Sorted by creation time, 1, 5 and 9, which puts the child t-b ahead of its parent t-a.
  EXPECT_EQ(snapshot_ids(e.tasks), (std::vector<std::string>{"t-n", "t-b", "t-a"}));
  EXPECT_EQ(e.missing_tasks, std::vector<std::string>{"t-c"});
  ASSERT_EQ(e.general.size(), 1u);
  EXPECT_EQ(e.general[0].state, GeneralWorkState::Pending);
  EXPECT_EQ(e.active_receipt, general.id);
  EXPECT_EQ(e.target, admission::WorkTarget::general());
  EXPECT_EQ(e.receipts.size(), 2u);
  EXPECT_EQ(e.targets.at(agent.id), admission::WorkTarget::agent("writer"));
  EXPECT_EQ(e.origins, std::vector<std::string>({"", "manual"}));
  EXPECT_FALSE(e.conversation_missing);

  EXPECT_EQ(work_detail(*f.c.core, "", item.id).error().message(), "a user identity is required");
  EXPECT_EQ(work_detail(*f.c.core, "user", "w-none").error().message(),
            "the work item is unavailable");
  // A run without a record fails the whole detail, whereas a task without one is merely listed as
  // missing.
  item.run = "run-1";
  f.put_record(board::kWorkKind, item.id, item);
  EXPECT_EQ(work_detail(*f.c.core, "user", item.id).error().message(),
            "the automation execution is missing");
}

// A settled turn lists in its worked-out state with its retained result beside it: one retained
// as failed over a turn that reads completed, one whose conversation was deleted since it ended.
TEST(WorkSnapshot, ATurnWithAResultListsInItsOwnStateBesideTheResult) {
  GeneralFixture f;
  const board::WorkItem item = f.item(f.board());
  const std::string failed_chat = f.chat(item.id);
  const auto failed = f.admit(failed_chat, item.id, "first");
  f.turn(failed_chat, 0, "half an answer");
  // Written directly instead of by settling, because settling this turn would not give a failed
  // result. This is how the retained state and the turn's own state come to differ.
  f.put_record(general::kResultKind, failed.id,
               GeneralWorkResult{failed.id,
                                 failed_chat,
                                 0,
                                 GeneralWorkState::Failed,
                                 std::nullopt,
                                 std::string("the model stopped"),
                                 {},
                                 1});
  const std::string gone_chat = f.chat(item.id);
  const auto gone = f.admit(gone_chat, item.id, "second");
  f.turn(gone_chat, 0, "the answer");
  f.put_record(general::kResultKind, gone.id,
               GeneralWorkResult{gone.id,
                                 gone_chat,
                                 0,
                                 GeneralWorkState::Completed,
                                 std::string("the answer"),
                                 std::nullopt,
                                 {},
                                 2});
  // The conversation goes only after its turn and result are stored, so the Deleted state below
  // comes from the missing conversation and not from a turn that never ran.
  f.drop_chat(gone_chat);

  auto page = work_detail(*f.c.core, "user", item.id);
  ASSERT_TRUE(page) << page.error().message();
  const WorkEntry& e = page->entries.at(0);
  ASSERT_EQ(e.general.size(), 2u);
  EXPECT_EQ(e.general[0].receipt.id, failed.id);
  // The state is worked out from the turn, which has an answer and no error. The retained result
  // is shown next to it and doesn't overwrite it.
  EXPECT_EQ(e.general[0].state, GeneralWorkState::Completed);
  ASSERT_TRUE(e.general[0].result);
  EXPECT_EQ(e.general[0].result->state, GeneralWorkState::Failed);
  EXPECT_EQ(e.general[1].receipt.id, gone.id);
  EXPECT_EQ(e.general[1].state, GeneralWorkState::Deleted);
  ASSERT_TRUE(e.general[1].result);
  EXPECT_EQ(e.general[1].result->state, GeneralWorkState::Completed);
  // The answer is still readable from the retained result although the conversation that held it
  // is gone.
  EXPECT_EQ(e.general[1].result->answer, "the answer");
  // The failure the item lists is the retained one.
  ASSERT_EQ(e.failures.size(), 1u);
  // The turn reads as completed, so this text can only come from the retained result. The deleted
  // conversation adds no failure, because its result is a completed one.
  EXPECT_EQ(e.failures[0].error, "the model stopped");
}

TEST(WorkSnapshot, PagesCursorsAndArchivedItems) {
  GeneralFixture f;
  const auto b = f.board();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    board::WorkItem w = f.item(b, "Item " + std::to_string(i));
    // Gives the items the times 100 to 104, so that newest first means Item 4 down to Item 0
    // however quickly they were created.
    w.updated_ms = 100 + static_cast<std::uint64_t>(i);
    // Archived for one user only. Item 2 must vanish from ann's normal pages and still appear for
    // bo.
    if (i == 2) w.archived_by = {"ann"};
    f.put_record(board::kWorkKind, w.id, w);
    ids.push_back(w.id);
  }
  const auto shown = [](const WorkPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.item.id);
    return out;
  };
  // A limit of 0 is raised to 1, so a page asked for with it still shows the newest item.
  EXPECT_EQ(shown(*work_page(*f.c.core, "ann", false, std::nullopt, 0)),
            std::vector<std::string>{ids[4]});
  const auto four = *work_page(*f.c.core, "ann", false, std::nullopt, 4);
  EXPECT_EQ(shown(four), (std::vector<std::string>{ids[4], ids[3], ids[1], ids[0]}));
  // The page is full, yet it has no cursor. Four items are visible to ann and all four are shown,
  // so a full page alone must not produce a cursor, and the archived item must not count as
  // something left.
  EXPECT_EQ(four.next, std::nullopt);
  const auto two = *work_page(*f.c.core, "ann", false, std::nullopt, 2);
  EXPECT_EQ(shown(two), (std::vector<std::string>{ids[4], ids[3]}));
  ASSERT_TRUE(two.next);
  // The cursor is a JSON array with the update time and id of the last entry shown, here Item 3
  // with 100 + 3 = 103. The next page goes on after that entry.
  EXPECT_EQ(*two.next, "[103,\"" + ids[3] + "\"]");
  // Continues below Item 3 and passes over the archived Item 2, so Items 1 and 0 remain. The
  // cursor is handed back exactly as it was received.
  const auto rest = *work_page(*f.c.core, "ann", false, two.next, 500);
  EXPECT_EQ(shown(rest), (std::vector<std::string>{ids[1], ids[0]}));
  // With the flag set the page holds the archived items alone, not the archived ones added to the
  // rest.
  EXPECT_EQ(shown(*work_page(*f.c.core, "ann", true, std::nullopt, 10)),
            std::vector<std::string>{ids[2]});
  EXPECT_EQ(work_page(*f.c.core, "bo", false, std::nullopt, 10)->entries.size(), 5u);
  EXPECT_EQ(work_page(*f.c.core, "", false, std::nullopt, 10).error().message(),
            "a user identity is required");
}

TEST(WorkSnapshot, NarrowingToOneConversationAndTheTemplate) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  const std::string one = f.chat(item.id);
  const std::string two = f.chat(item.id);
  snapshot_task(f, "t-1", 1, std::nullopt, one);
  // Has no conversation of its own, so it can only be kept or dropped together with its parent
  // t-1.
  snapshot_task(f, "t-1b", 2, "t-1");
  snapshot_task(f, "t-2", 3, std::nullopt, two);
  item.tasks = {"t-1", "t-2"};
  item.run = "run-1";
  f.put_record(board::kWorkKind, item.id, item);
  // The run belongs to the second conversation, so selecting the first must drop it and selecting
  // the second must keep it.
  f.put_run("run-1", automation::RunPhase::completed, {}, two);
  const auto first = f.admit(one, item.id, "first request");
  // Finishes the first request before the second is admitted, which leaves the second as the one
  // still waiting in this conversation.
  f.turn(one, 0, "ok");
  const auto second = f.admit(one, item.id, "second");
  const auto other = f.admit(two, item.id, "other");

  auto detail = work_detail(*f.c.core, "user", item.id);
  ASSERT_TRUE(detail) << detail.error().message();
  // Moved out because selecting a conversation narrows the entry in place.
  WorkEntry e = std::move(detail->entries[0]);
  // A refused selection must leave the entry as it was, since the same entry is narrowed for real
  // right after.
  EXPECT_EQ(e.select_conversation("wr-none").error().message(),
            "the selected execution belongs to another work item");
  const auto latest = e.select_conversation(first.id);
  ASSERT_TRUE(latest) << latest.error().message();
  // The receipt passed in only picks the conversation. What comes back is the latest submission
  // there, so asking with the first one yields the second.
  EXPECT_EQ(latest->id, second.id);
  // t-1b stays through its parent. t-2 belongs to the other conversation and goes, both from the
  // entry's tasks and from the item's own list.
  EXPECT_EQ(snapshot_ids(e.tasks), (std::vector<std::string>{"t-1", "t-1b"}));
  EXPECT_EQ(e.item.tasks, std::vector<std::string>{"t-1"});
  EXPECT_EQ(e.receipts.size(), 2u);
  EXPECT_EQ(e.general.size(), 2u);
  EXPECT_EQ(e.run, std::nullopt);
  // The run is cleared in the entry and in its copy of the item, so the two can't disagree.
  EXPECT_EQ(e.item.run, std::nullopt);
  EXPECT_EQ(e.item.conversation, one);
  EXPECT_EQ(e.active_receipt, second.id);

  // Read afresh, because the entry above has already lost everything outside the first
  // conversation.
  auto detail_again = work_detail(*f.c.core, "user", item.id);
  ASSERT_TRUE(detail_again) << detail_again.error().message();
  WorkEntry again = std::move(detail_again->entries[0]);
  ASSERT_TRUE(again.select_conversation(other.id));
  EXPECT_TRUE(again.run);

  // A run record that does not read as a run fails the entry.
  f.put(automation::kRunKind, "run-1",
        vok_core::json::Value{{"id", "run-1"}, {"phase", "completed"}, {"conversation", two}});
  const auto unread = work_detail(*f.c.core, "user", item.id);
  ASSERT_FALSE(unread);
  // A record that is there but can't be read gives a JSON error, distinct from the error for a run
  // that is missing.
  EXPECT_TRUE(unread.error().is<OrchError::Json>()) << unread.error().message();

  const auto from_start = work_template(*f.c.core, item.id, second.id);
  ASSERT_TRUE(from_start) << from_start.error().message();
  // Selecting the second submission still gives the text of the first one: the template comes from
  // the request that opened the selected conversation.
  EXPECT_EQ(from_start->objective, "first request");
  // Comparing the text fixes what a comparison of fields would not: the order of the keys, the
  // empty artifact list, and a model written as null instead of being left out.
  EXPECT_EQ(
      testing::compact(*from_start),
      R"({"objective":"first request","artifacts":[],"target":{"kind":"general","model":null}})");
  EXPECT_EQ(work_template(*f.c.core, item.id, other.id)->objective, "other");
  EXPECT_EQ(work_template(*f.c.core, item.id, "wr-none").error().message(),
            "the selected submission belongs to another work item");
  EXPECT_EQ(work_template(*f.c.core, "w-none", std::nullopt).error().message(),
            "the original work submission is unavailable");
}

}  // namespace
}  // namespace vok_orchestrate::general
