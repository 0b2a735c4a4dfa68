// Settling General work: the result retained once, the board item moved by it, the one
// "work" event; a running turn and an item with work still going on; cancelling a message
// that never started.
#include <string>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/settle.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;

// Looks only at the variant's alternative, so other kinds of event in the batch don't disturb the
// count. Callers pass what they have just drained from a feed, so each count covers the time since
// the drain before it.
std::size_t settle_work_events(const std::vector<event::EventKind>& events) {
  std::size_t n = 0;
  for (const auto& e : events)
    if (std::holds_alternative<event::kind::Work>(e)) ++n;
  return n;
}

TEST(GeneralSettle, ACompletedTurnIsRetainedOnceAndItsItemDone) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id);
  // Subscribed once the item, conversation and message exist, so the count further down covers the
  // settling alone.
  auto feed = f.c.core->events().subscribe();

  // Still pending: nothing retained, nothing moved.
  EXPECT_EQ(*settle_general_work(*f.c.core, receipt.id), std::nullopt);
  EXPECT_FALSE(f.has(kResultKind, receipt.id));

  // Longer than the 200 characters a log line keeps of an answer. The clip applies to the answer
  // before the prefix goes on: the line expected below is "finished: ", then 200 letters, then the
  // ellipsis.
  const std::string answer(250, 'a');
  f.turn(chat, 0, answer);
  // Two layers come back: the outer one tells whether the call failed, the inner optional whether
  // there is a result yet. The assertion needs both before anything is dereferenced, and its
  // message tells the two apart.
  auto first = settle_general_work(*f.c.core, receipt.id);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error().message());
  EXPECT_EQ((*first)->state, GeneralWorkState::Completed);
  EXPECT_EQ(f.get<GeneralWorkResult>(kResultKind, receipt.id), **first);
  const auto moved = *f.get<board::WorkItem>(board::kWorkKind, item.id);
  EXPECT_EQ(moved.state, board::WorkState::Done);
  // The item's done time is the result's own time, to the millisecond. Taking a separate clock
  // reading for the item would break this equality.
  EXPECT_EQ(moved.done_ms, (*first)->at_ms);
  EXPECT_EQ(moved.log.back().by, "user");
  EXPECT_EQ(moved.log.back().text, "finished: " + std::string(200, 'a') + "…");
  EXPECT_EQ(moved.log.size(), item.log.size() + 1);
  // The core's cache holds the item as committed.
  EXPECT_EQ(f.c.core->work().item(item.id), moved);
  EXPECT_EQ(settle_work_events(f.drain(feed)), 1u);

  // Again: the same result, no change and no event, even after the turn record changes.
  f.turn(chat, 0, "", "rewritten");
  f.set_turn_count(chat, 1);
  // The turn record now carries an error, yet the completed result comes back. Once a result is
  // retained it outranks the turn, so settling must look for it before it reads the turn again.
  EXPECT_EQ(*settle_general_work(*f.c.core, receipt.id), *first);
  // Comparing the whole item also catches a second log line or a shifted done time, which a check
  // of the state alone would miss.
  EXPECT_EQ(*f.get<board::WorkItem>(board::kWorkKind, item.id), moved);
  EXPECT_EQ(settle_work_events(f.drain(feed)), 0u);
  // An unknown identity is an error, unlike a pending message, which succeeds with an empty
  // optional.
  EXPECT_EQ(settle_general_work(*f.c.core, "wr-none").error().message(),
            "no work submission with that identity");
}

TEST(GeneralSettle, TheItemFollowsTheOutcome) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<std::string> error;
    bool cancelled;
    board::WorkState want_state;
    std::optional<std::string> want_blocked;
    std::string want_line;
  };
  // Each row pairs a turn's outcome with the state, blocker and last log line it must leave. The
  // blocker and the line have separate bounds, 300 and 200 characters: an error of 400 letters
  // ends as 300 plus an ellipsis in one and 200 plus an ellipsis in the other.
  const Case cases[] = {
      {"failed with a text", "", "the model refused", false, board::WorkState::Doing,
       "the model refused", "the model refused"},
      {"incomplete without a text", "", std::nullopt, false, board::WorkState::Doing,
       "the conversation was interrupted", "the conversation was interrupted"},
      {"cancelled", "", std::nullopt, true, board::WorkState::Todo, std::nullopt, "cancelled"},
      // The blocker keeps the whole error (within the board's own bound); the line is clipped.
      {"failed with a long text", "", std::string(250, 'e'), false, board::WorkState::Doing,
       std::string(250, 'e'), std::string(200, 'e') + "…"},
      // A model service's error past the blocker's bound is cut there, as every blocker is.
      {"failed with a text past the blocker's bound", "", std::string(400, 'e'), false,
       board::WorkState::Doing, std::string(300, 'e') + "…", std::string(200, 'e') + "…"},
  };
  for (const Case& c : cases) {
    GeneralFixture f;
    board::WorkItem item = f.item(f.board());
    item.set_state("user", c.cancelled ? board::WorkState::Done : board::WorkState::Doing);
    f.put_record(board::kWorkKind, item.id, item);
    const std::string chat = f.chat(item.id);
    const WorkReceipt receipt = f.admit(chat, item.id);
    auto t = f.turn(chat, 0, c.answer, c.error);
    // A row with neither an error nor a cancellation stands for an interrupted turn. It has no
    // text of its own, so the blocker and the line fall back to a fixed sentence.
    if (!c.error && !c.cancelled) t["incomplete"] = true;
    if (c.cancelled) t["cancelled"] = true;
    // The flags above were set on a local value, so the turn has to be stored again before
    // settling can see them.
    f.put_turn(chat, 0, t);
    // Checks only that the call succeeded; what it did is read from the stored item below.
    ASSERT_TRUE(settle_general_work(*f.c.core, receipt.id)) << c.name;
    const auto moved = *f.get<board::WorkItem>(board::kWorkKind, item.id);
    EXPECT_EQ(moved.state, c.want_state) << c.name;
    EXPECT_EQ(moved.blocked, c.want_blocked) << c.name;
    EXPECT_EQ(moved.log.back().text, c.want_line) << c.name;
    if (c.cancelled) {
      EXPECT_EQ(moved.done_ms, std::nullopt);
    }
  }
}

TEST(GeneralSettle, WorkStillGoingOnKeepsTheItemButTheResultIsRetained) {
  GeneralFixture f;
  board::WorkItem item = f.item(f.board());
  record::TaskRecord task = testing::core_task("t-run");
  task.state = record::TaskState::Running;
  f.c.folder.save(task);
  // Only t-run was saved. The id without a record comes first, so the search for work still going
  // on has to get past it without failing and still find the running task behind it.
  item.tasks = {"t-gone", "t-run"};
  f.put_record(board::kWorkKind, item.id, item);
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id);
  f.turn(chat, 0, "done");
  auto feed = f.c.core->events().subscribe();
  ASSERT_TRUE(*settle_general_work(*f.c.core, receipt.id));
  EXPECT_TRUE(f.has(kResultKind, receipt.id));
  // The item is compared whole: while t-run is running, settling may not even add a log line. With
  // no change to the item there is no work event either.
  EXPECT_EQ(*f.get<board::WorkItem>(board::kWorkKind, item.id), item);
  EXPECT_EQ(settle_work_events(f.drain(feed)), 0u);
}

TEST(GeneralSettle, CancellingAMessageThatNeverStarted) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);

  // Pending: the slot goes, the index is given up.
  const WorkReceipt pending = f.admit(chat, item.id);
  auto feed = f.c.core->events().subscribe();
  // True means that this call did the cancelling, false that there was nothing left to cancel; an
  // unknown message is an error instead.
  EXPECT_TRUE(*cancel_unstarted_general_work(*f.c.core, pending.id));
  // With the slot gone, index 0 of the conversation is free again, and the next two admissions in
  // this test take that same index.
  EXPECT_FALSE(f.has(kSlotKind, slot_id(chat, 0)));
  EXPECT_EQ(f.get<GeneralWorkResult>(kResultKind, pending.id)->state, GeneralWorkState::Cancelled);
  EXPECT_EQ(*general_work_state(*f.c.core, pending.id), GeneralWorkState::Cancelled);
  EXPECT_EQ(f.get<board::WorkItem>(board::kWorkKind, item.id)->log.back().text,
            "cancelled before starting");
  EXPECT_EQ(settle_work_events(f.drain(feed)), 1u);
  EXPECT_FALSE(*cancel_unstarted_general_work(*f.c.core, pending.id));  // twice

  // Starting: the slot and its owner stay; the owner's end removes it.
  const WorkReceipt starting = f.admit(chat, item.id);
  ASSERT_TRUE(begin_general_work(*f.c.core, starting.id)->begun());
  EXPECT_TRUE(*cancel_unstarted_general_work(*f.c.core, starting.id));
  EXPECT_TRUE(f.get<GeneralSlot>(kSlotKind, slot_id(chat, 0))->owner);
  // Beginning a cancelled message is not an error: the call succeeds, and its outcome names the
  // state that kept the work from starting.
  EXPECT_EQ(begin_general_work(*f.c.core, starting.id)->outcome,
            (decltype(GeneralWorkStart::outcome){
                GeneralWorkStart::NotPending{GeneralWorkState::Cancelled}}));
  // The order begin, cancel, end matters here: cancelling leaves an owned slot in place, and only
  // the end clears it, so that the admission below finds index 0 free.
  ASSERT_TRUE(end_general_work(*f.c.core, starting.id));
  EXPECT_FALSE(f.has(kSlotKind, slot_id(chat, 0)));

  // A turn already written: not cancelled, nothing written.
  const WorkReceipt ran = f.admit(chat, item.id);
  f.turn(chat, 0, "done", std::nullopt, true);
  EXPECT_FALSE(*cancel_unstarted_general_work(*f.c.core, ran.id));
  // A cancelled result retained here would stand in for the turn's real outcome from then on,
  // since settling returns a retained result before it looks at the turn.
  EXPECT_FALSE(f.has(kResultKind, ran.id));
  EXPECT_EQ(cancel_unstarted_general_work(*f.c.core, "wr-none").error().message(),
            "the admitted message is unavailable");
}

}  // namespace
}  // namespace vok_orchestrate::general
