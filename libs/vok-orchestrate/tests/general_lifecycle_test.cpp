// A General turn's state, result, input and life: the state derived from the slot, the
// conversation and its turn; the result a finished turn leaves; preparing, validating,
// beginning and ending a turn, with claims of live, exited and other programs.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;
using vok_store::records::RecordTransaction;

// Answers a claim whose process has certainly ended: the child exits at once and is reaped before
// the function returns. The token belongs to no live core, so tests can use the claim as one left
// behind by another program.
GeneralOwner lifecycle_exited_owner() {
  const pid_t child = ::fork();
  // `_exit` rather than `exit`: the forked copy must not run the test program's exit handlers or
  // flush its inherited output buffers a second time.
  if (child == 0) ::_exit(0);
  // Read before `waitpid`. Until it is reaped the child keeps its pid, even when it has already
  // exited, so the pid still refers to this child here; after reaping, the system may give the
  // number to another process.
  const auto start = vok_runtime::process::start_time(static_cast<std::uint32_t>(child));
  int status = 0;
  ::waitpid(child, &status, 0);
  return GeneralOwner{"gone-token", static_cast<std::uint32_t>(child), start};
}

Result<GeneralWorkState> lifecycle_state(GeneralFixture& f, const WorkReceipt& receipt) {
  return general_work_state(*f.c.core, receipt.id);
}

// Rewrites the whole slot, keeping the receipt id and replacing the owner; an empty `o` makes the
// slot unclaimed again. The receipt must come from `admit`, because `turn` is dereferenced and an
// agent's receipt has none.
void lifecycle_own(GeneralFixture& f, const WorkReceipt& receipt, std::optional<GeneralOwner> o) {
  f.put_record(kSlotKind, slot_id(receipt.conversation, *receipt.turn),
               GeneralSlot{receipt.id, std::move(o)});
}

// Each case sets up one combination of claim, turn record and turn count, and expects the state
// that follows from them. For example "recovered" leaves the slot unclaimed, records turn 0, then
// merges in `cancelled` and the interruption text, and must read as Interrupted and not Cancelled.
TEST(GeneralState, DerivedFromSlotConversationAndTurn) {
  enum class Turn { None, Recorded, Open };
  struct Case {
    std::string name;
    // True puts a claim of this test process in the slot; false leaves the slot without owner, as
    // `admit` wrote it.
    bool owner_alive;
    Turn turn;
    std::uint32_t count_after;    // the conversation's turn count (the index is 0)
    // Merged as JSON and not through the turn type, so a case can hold values the type could not,
    // such as a pid given as text.
    vok_core::json::Value patch;  // merged into the turn record
    GeneralWorkState want;
  };
  using V = vok_core::json::Value;
  // The error text is what separates two turns that both carry `cancelled`: with this text the
  // turn was interrupted, with another such as "stop" it was cancelled.
  const std::string interrupted(vok_runtime::session::kInterrupted);
  // The open cases need both a live owner in the slot and a live writer in the turn to be Running.
  // 4294967296 is 2^32, one past the largest 32-bit value, and would become 0 if it were cut to 32
  // bits; it must read as no live writer, like the negative and the text pid. In "writer gone" the
  // start time is null, so the pid alone has to show that the writer ended.
  const Case cases[] = {
      {"unclaimed", false, Turn::None, 0, V::object(), GeneralWorkState::Pending},
      {"claimed", true, Turn::None, 0, V::object(), GeneralWorkState::Starting},
      {"count moved without a turn", false, Turn::None, 1, V::object(),
       GeneralWorkState::Interrupted},
      {"completed", false, Turn::Recorded, 1, V::object(), GeneralWorkState::Completed},
      {"error", false, Turn::Recorded, 1, V{{"error", "boom"}}, GeneralWorkState::Failed},
      {"incomplete", false, Turn::Recorded, 1, V{{"incomplete", true}}, GeneralWorkState::Failed},
      {"cancelled", false, Turn::Recorded, 1, V{{"cancelled", true}, {"error", "stop"}},
       GeneralWorkState::Cancelled},
      {"recovered", false, Turn::Recorded, 1, V{{"cancelled", true}, {"error", interrupted}},
       GeneralWorkState::Interrupted},
      {"open, both alive", true, Turn::Open, 0, V::object(), GeneralWorkState::Running},
      {"open, no owner", false, Turn::Open, 0, V::object(), GeneralWorkState::Interrupted},
      {"open, pid past 32 bits", true, Turn::Open, 0, V{{"pid", 4294967296ULL}},
       GeneralWorkState::Interrupted},
      {"open, negative pid", true, Turn::Open, 0, V{{"pid", -1}}, GeneralWorkState::Interrupted},
      {"open, text pid", true, Turn::Open, 0, V{{"pid", "12"}}, GeneralWorkState::Interrupted},
      {"open, writer gone", true, Turn::Open, 0,
       V{{"pid", lifecycle_exited_owner().pid}, {"pid_start", nullptr}},
       GeneralWorkState::Interrupted},
  };
  // A new fixture per case keeps the conversations, slots and receipts of one case out of the
  // next.
  for (const Case& c : cases) {
    GeneralFixture f;
    const auto item = f.item(f.board());
    const std::string chat = f.chat(item.id);
    const WorkReceipt receipt = f.admit(chat, item.id);
    if (c.owner_alive) lifecycle_own(f, receipt, GeneralOwner::self("tok"));
    if (c.turn != Turn::None) {
      // For an open turn the helper ignores "done" and keeps the placeholder, which names this
      // process as its writer; the pid cases then override that writer through the patch.
      V t = f.turn(chat, 0, "done", std::nullopt, c.turn == Turn::Open);
      // `update` replaces only the keys in the patch and leaves the others, and the merged record
      // then overwrites turn 0 in place.
      t.update(c.patch);
      f.put_turn(chat, 0, t);
    }
    // Set last, because writing a recorded turn already moves the count to 1. This call is what
    // produces "count moved without a turn", where the count is 1 and no turn 0 exists.
    f.set_turn_count(chat, c.count_after);
    auto got = lifecycle_state(f, receipt);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Covers the order in which the records are consulted: a stored cancelled result first, then
// whether the conversation exists, and only then the slot.
TEST(GeneralState, DeletedUnlessCancelledAndTheRefusals) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id);
  EXPECT_EQ(general_work_state(*f.c.core, "wr-none").error().message(),
            "no work submission with that identity");
  // A missing slot.
  ASSERT_TRUE(f.store().records().remove(kSlotKind, slot_id(chat, 0)));
  // While the conversation lives, a missing slot is an error and is not read as pending work.
  EXPECT_EQ(lifecycle_state(f, receipt).error().message(), "the admitted General turn is missing");
  // Work of an agent in a live conversation is no General turn.
  const WorkReceipt agent = f.admit_agent(chat, item.id);
  EXPECT_EQ(lifecycle_state(f, agent).error().message(), "this is not a General turn");
  EXPECT_EQ(general_work_input(*f.c.core, agent.id).error().message(), "this work uses an agent");
  EXPECT_EQ(general_work_input(*f.c.core, "wr-none").error().message(),
            "the admitted message is unavailable");

  // Deleted, whatever else; a retained cancelled result wins over the deletion.
  const std::string other = f.chat(item.id);
  // Uses a second conversation, so that deleting the first one leaves this message untouched until
  // its own result is stored.
  const WorkReceipt kept = f.admit(other, item.id);
  f.drop_chat(chat);
  // The slot of this receipt was removed above, yet the answer is Deleted and not the missing-turn
  // error, so the deletion is decided before the slot is looked at.
  EXPECT_EQ(*lifecycle_state(f, receipt), GeneralWorkState::Deleted);
  f.put_record(
      kResultKind, kept.id,
      GeneralWorkResult{
          kept.id, other, 0, GeneralWorkState::Cancelled, std::nullopt, std::nullopt, {}, 1});
  f.drop_chat(other);
  EXPECT_EQ(*lifecycle_state(f, kept), GeneralWorkState::Cancelled);
}

// `result` works on an open record transaction, so the helper opens one on project "p" just for
// the call and passes its answer through.
Result<std::optional<GeneralWorkResult>> lifecycle_result(GeneralFixture& f,
                                                          const WorkReceipt& receipt) {
  return f.store().records().transact(
      "p", [&](RecordTransaction& tx) -> Result<std::optional<GeneralWorkResult>> {
        return result(tx, receipt);
      });
}

// Follows one message from pending, where there is no result yet, to a recorded turn, from which
// receipt, conversation, index, state, answer and time are all filled in.
TEST(GeneralResult, BuiltFromTheRecordedTurn) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id);
  EXPECT_EQ(*lifecycle_result(f, receipt), std::nullopt);  // pending
  // Recording turn 0 also moves the turn count to 1. The returned JSON is kept to compare its time
  // with the result's below.
  const auto t = f.turn(chat, 0, "the week was calm");
  const auto got = *lifecycle_result(f, receipt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->receipt, receipt.id);
  EXPECT_EQ(got->conversation, chat);
  EXPECT_EQ(got->turn, 0u);
  EXPECT_EQ(got->state, GeneralWorkState::Completed);
  EXPECT_EQ(got->answer, "the week was calm");
  EXPECT_EQ(got->error, std::nullopt);
  EXPECT_TRUE(got->outputs.empty());
  // The time is the turn's own and not the moment the result is built, so building it later gives
  // the same value.
  EXPECT_EQ(got->at_ms,
            static_cast<std::uint64_t>(
                vok_core::json::from_value<vok_runtime::session::Turn>(t)->at.unix_ms()));
  // Not stored by building it.
  EXPECT_FALSE(f.has(kResultKind, receipt.id));

  // An empty answer is null; the error is kept.
  const std::string chat2 = f.chat(item.id);
  const WorkReceipt failed = f.admit(chat2, item.id);
  f.turn(chat2, 0, "", "the model refused");
  const auto second = *lifecycle_result(f, failed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, GeneralWorkState::Failed);
  EXPECT_EQ(second->answer, std::nullopt);
  EXPECT_EQ(second->error, "the model refused");
}

// The objective comes first, then the context after a blank line, then the inputs under their
// heading. A context of white space alone adds nothing, while any other context is kept exactly,
// including its outer spaces.
TEST(GeneralInput, ObjectiveContextAndInputs) {
  Submission s;
  s.spec = spec::TaskSpec("Summarise");
  EXPECT_EQ(submission_input(s), "Summarise");
  s.spec.context = "   \n ";
  EXPECT_EQ(submission_input(s), "Summarise");
  s.spec.context = "  last week ";
  EXPECT_EQ(submission_input(s), "Summarise\n\n  last week ");
  vok_core::Artifact a = vok_core::Artifact::create(vok_core::ArtifactId::of_bytes("x"),
                                                    vok_core::ArtifactKind::Fixed::Text, "notes.md",
                                                    1, vok_core::Provenance{});
  // Each artifact becomes one line with its id, name and kind. The blank-line rule holds here too,
  // so the heading stands apart from the context.
  s.artifacts.push_back(a);
  EXPECT_EQ(submission_input(s),
            "Summarise\n\n  last week \n\n== INPUTS ==\n- art:" + a.id.str() + " notes.md (text)");
}

// Walks one message through its whole life and checks the slot at each step: claimed by the core,
// refused to a second begin, released at the end.
TEST(GeneralLifecycle, BeginTwiceThenEndThenTheTurnRecorded) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id, "summarise the week");

  auto first = begin_general_work(*f.c.core, receipt.id);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->begun());
  EXPECT_EQ(std::get<GeneralWorkStart::Begun>(first->outcome).input, "summarise the week");
  EXPECT_EQ(first->receipt, receipt);
  const auto slot = f.get<GeneralSlot>(kSlotKind, slot_id(chat, 0));
  ASSERT_TRUE(slot && slot->owner);
  // The claim carries the core's token as well as the pid and start time of this process. The
  // token identifies the instance, and the other two let a later reader tell whether the process
  // still lives.
  EXPECT_EQ(slot->owner->token, f.c.core->claimant().token);
  EXPECT_EQ(slot->owner->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(slot->owner->pid_start, vok_runtime::process::own_start());

  // A second begin by the very same core is no error: the call succeeds and its outcome says the
  // turn is already Starting.
  auto second = begin_general_work(*f.c.core, receipt.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome,
            (decltype(second->outcome){GeneralWorkStart::NotPending{GeneralWorkState::Starting}}));

  // The turn is recorded before the claim is released, so that the state read afterwards comes
  // from the turn and is Completed.
  f.turn(chat, 0, "calm");
  ASSERT_TRUE(end_general_work(*f.c.core, receipt.id));
  // Ending clears the owner but keeps the slot, which still ties index 0 to this receipt.
  EXPECT_EQ(f.get<GeneralSlot>(kSlotKind, slot_id(chat, 0))->owner, std::nullopt);
  auto after = begin_general_work(*f.c.core, receipt.id);
  EXPECT_EQ(after->outcome,
            (decltype(after->outcome){GeneralWorkStart::NotPending{GeneralWorkState::Completed}}));
}

// Beginning and ending treat a dead claim differently: begin may replace it, while end accepts
// only the core's own claim.
TEST(GeneralLifecycle, AClaimOfAnExitedProgramIsTakenOverButNeverEndedByAnother) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id);
  const GeneralOwner gone = lifecycle_exited_owner();
  lifecycle_own(f, receipt, gone);
  // A claim whose process has exited counts as no claim, so the message is Pending and can be
  // started again.
  EXPECT_EQ(*lifecycle_state(f, receipt), GeneralWorkState::Pending);
  // Another instance's claim cannot be ended, even when that program has exited.
  EXPECT_EQ(end_general_work(*f.c.core, receipt.id).error().message(),
            "another runtime owns this General turn");
  // The refused end must leave the slot exactly as it was.
  EXPECT_EQ(f.get<GeneralSlot>(kSlotKind, slot_id(chat, 0))->owner, gone);
  auto begun = begin_general_work(*f.c.core, receipt.id);
  ASSERT_TRUE(begun && begun->begun());
  EXPECT_EQ(f.get<GeneralSlot>(kSlotKind, slot_id(chat, 0))->owner->token,
            f.c.core->claimant().token);
}

// Begin and end word the same unknown id differently, so the texts are checked for each of them.
TEST(GeneralLifecycle, Refusals) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt agent = f.admit_agent(chat, item.id);
  EXPECT_EQ(begin_general_work(*f.c.core, agent.id).error().message(),
            "this work runs with an agent");
  EXPECT_EQ(begin_general_work(*f.c.core, "wr-x").error().message(),
            "no work submission with that identity");
  EXPECT_EQ(end_general_work(*f.c.core, "wr-x").error().message(),
            "the admitted message is missing");
  EXPECT_EQ(end_general_work(*f.c.core, agent.id).error().message(), "this is not a General turn");
  // A slot naming another receipt.
  const WorkReceipt receipt = f.admit(chat, item.id);
  // Replaces the slot that `admit` wrote. Both calls must compare the slot's receipt with their
  // own before touching it, or they would claim or release another message's turn.
  f.put_record(kSlotKind, slot_id(chat, 0), GeneralSlot{"wr-other", std::nullopt});
  EXPECT_EQ(begin_general_work(*f.c.core, receipt.id).error().message(),
            "the General turn belongs to another submission");
  EXPECT_EQ(end_general_work(*f.c.core, receipt.id).error().message(),
            "the General turn belongs to another submission");
}

// A cancelled message ran no turn, so its slot is removed instead of only released; otherwise
// index 0 would stay taken by a message that will not run.
TEST(GeneralLifecycle, EndingACancelledMessageGivesItsIndexUp) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt receipt = f.admit(chat, item.id);
  ASSERT_TRUE(begin_general_work(*f.c.core, receipt.id)->begun());
  // Stores the cancelled result while the core still holds its claim, which is the situation
  // `end_general_work` has to recognise.
  f.put_record(
      kResultKind, receipt.id,
      GeneralWorkResult{
          receipt.id, chat, 0, GeneralWorkState::Cancelled, std::nullopt, std::nullopt, {}, 1});
  ASSERT_TRUE(end_general_work(*f.c.core, receipt.id));
  EXPECT_FALSE(f.has(kSlotKind, slot_id(chat, 0)));
  // Again, with the slot gone: nothing to do.
  EXPECT_TRUE(end_general_work(*f.c.core, receipt.id));
  // The next message gets that index.
  EXPECT_EQ(f.admit(chat, item.id).turn, 0u);
}

// The receipts are numbered by one shared counter, so the order of the admit calls below fixes
// both the ids and the sequences; "wr-4" is the fourth of them.
TEST(GeneralLifecycle, PrepareFindsTheWaitingMessageAndTheLatestOwnTarget) {
  GeneralFixture f;
  const auto b = f.board();
  const auto item = f.item(b);
  const auto other = f.item(b, "Other");
  const std::string chat = f.chat(item.id);
  EXPECT_EQ(prepare_general_turn(*f.c.core, f.chat(std::nullopt)).error().message(),
            "this conversation has no work binding");
  EXPECT_EQ(prepare_general_turn(*f.c.core, "c-none").error().message(),
            "the conversation was deleted");
  auto empty = prepare_general_turn(*f.c.core, chat);
  ASSERT_TRUE(empty) << empty.error().message();
  // A bound conversation without any submission is a valid answer, with neither a waiting message
  // nor a latest target.
  EXPECT_EQ(*empty, (GeneralTurn{item.id, std::nullopt, std::nullopt}));

  f.admit_agent(chat, item.id);                        // sequence 1, an agent
  const WorkReceipt general = f.admit(chat, item.id);  // sequence 2, General, waiting
  f.admit_agent(chat, other.id);                       // another item
  f.admit_agent(chat, item.id);                        // under a parent: not the item's own
  {
    // Rewrites the fourth submission with a parent and sequence 9, the highest of all. It would
    // win the choice of the latest target if work under a parent were counted.
    auto s = *f.get<Submission>(admission::kSubmissionKind, "wr-4");
    s.receipt.parent = vok_orchestrate::general::WorkRunRef::task("t-1");
    s.receipt.sequence = 9;
    f.put_record(admission::kSubmissionKind, "wr-4", s);
  }
  auto got = prepare_general_turn(*f.c.core, chat);
  ASSERT_TRUE(got);
  // Sequence 3 belongs to another item and 9 has a parent, so the latest of the item's own is
  // sequence 2, the General message, which is also the one waiting.
  EXPECT_EQ(got->waiting, general.id);
  EXPECT_EQ(got->latest, admission::WorkTarget::general());
  f.admit_agent(chat, item.id);  // sequence 5
  // Sequence 5 now beats 2, while 9 is still passed over, so the latest target is the agent.
  EXPECT_EQ(prepare_general_turn(*f.c.core, chat)->latest, admission::WorkTarget::agent("writer"));
}

// Each case spoils one field of a stored conversation and expects both prepare and validate to
// fail with the JSON reader's own text, not to treat the field as absent.
TEST(GeneralLifecycle, AConversationThatDoesNotReadFailsWithTheReadersText) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  struct Case {
    const char* key;
    vok_core::json::Value value;
    const char* error;
  };
  const Case cases[] = {
      {"work_item", 7, "invalid type: integer `7`, expected a string"},
      {"turn_count", "3", "invalid type: string \"3\", expected u32"},
  };
  for (const Case& c : cases) {
    const std::string chat = f.chat(item.id);
    vok_core::json::Value v = f.conversation(chat);
    // Changes the raw JSON, since the typed record could not hold a value of the wrong type.
    v[c.key] = c.value;
    ASSERT_TRUE(f.store().sessions().put(chat, "p", v));
    const auto prepared = prepare_general_turn(*f.c.core, chat);
    ASSERT_FALSE(prepared) << c.key;
    EXPECT_TRUE(prepared.error().is<OrchError::Json>()) << prepared.error().message();
    EXPECT_EQ(prepared.error().message(), c.error);
    const auto validated = validate_general_input(*f.c.core, chat, "x");
    ASSERT_FALSE(validated) << c.key;
    EXPECT_TRUE(validated.error().is<OrchError::Json>()) << validated.error().message();
    EXPECT_EQ(validated.error().message(), c.error);
  }
}

// The checks run from the loosest case to the strictest: no binding, a binding with nothing
// waiting, a waiting message, and last an item held by an automation run.
TEST(GeneralLifecycle, ValidateInput) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  EXPECT_TRUE(validate_general_input(*f.c.core, f.chat(std::nullopt), "anything"));
  EXPECT_TRUE(validate_general_input(*f.c.core, chat, "anything"));
  EXPECT_EQ(validate_general_input(*f.c.core, "c-none", "x").error().message(),
            "the conversation was deleted");
  // A binding to an item that was never stored is refused, unlike a conversation with no binding
  // at all.
  EXPECT_EQ(validate_general_input(*f.c.core, f.chat("w-gone"), "x").error().message(),
            "the work item is unavailable");

  const WorkReceipt receipt = f.admit(chat, item.id, "the waiting text");
  EXPECT_TRUE(validate_general_input(*f.c.core, chat, "the waiting text"));
  // The text must match the waiting message exactly; one trailing space makes it a different
  // message.
  EXPECT_EQ(validate_general_input(*f.c.core, chat, "the waiting text ").error().message(),
            "this conversation has a different admitted message waiting to start");
  // With a live claim even the matching text is refused, since the turn would otherwise be started
  // twice.
  lifecycle_own(f, receipt, GeneralOwner::self("tok"));
  EXPECT_EQ(validate_general_input(*f.c.core, chat, "the waiting text").error().message(),
            "this message is already starting; reopen the conversation");
  // The exited owner makes the message waiting again, so the same text is accepted.
  lifecycle_own(f, receipt, lifecycle_exited_owner());
  EXPECT_TRUE(validate_general_input(*f.c.core, chat, "the waiting text"));
  // Only the submission is removed; its slot still names it, which gives an error and not a free
  // conversation.
  ASSERT_TRUE(f.store().records().remove(admission::kSubmissionKind, receipt.id));
  EXPECT_EQ(validate_general_input(*f.c.core, chat, "x").error().message(),
            "the admitted message is missing");

  // An automation run of the item holds the conversation while it runs.
  board::WorkItem run_item = f.item(f.board("Runs"));
  // The item names a run that has no record yet, so the first check below meets a missing run.
  run_item.run = "run-1";
  f.put_record(board::kWorkKind, run_item.id, run_item);
  const std::string run_chat = f.chat(run_item.id);
  EXPECT_EQ(validate_general_input(*f.c.core, run_chat, "x").error().message(),
            "the automation execution is missing");
  using automation::RunPhase;
  // Each `put_run` overwrites the same record, so only the phase changes between the checks. These
  // three phases hold the conversation; the four in the next loop release it.
  for (const RunPhase phase : {RunPhase::pending, RunPhase::running, RunPhase::waiting_approval}) {
    f.put_run("run-1", phase);
    EXPECT_EQ(validate_general_input(*f.c.core, run_chat, "x").error().message(),
              "wait for this automation to finish before adding a message")
        << static_cast<int>(phase);
  }
  for (const RunPhase phase :
       {RunPhase::completed, RunPhase::failed, RunPhase::cancelled, RunPhase::interrupted}) {
    f.put_run("run-1", phase);
    EXPECT_TRUE(validate_general_input(*f.c.core, run_chat, "x")) << static_cast<int>(phase);
  }
  // A run record that does not read as a run is no run that has ended.
  f.put(automation::kRunKind, "run-1",
        vok_core::json::Value{{"id", "run-1"}, {"phase", "completed"}});
  // The phase says "completed", but the record lacks the run's other fields, so it must fail to
  // read and not be taken as finished on the strength of that one field.
  const auto unread = validate_general_input(*f.c.core, run_chat, "x");
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is<OrchError::Json>()) << unread.error().message();
}

// A message without images gives two empty lists. With an image, the bytes are read from the
// project folder again at the time of the call and must still match what was admitted.
TEST(GeneralPictures, ReadAgainFromTheProjectFolderUnchanged) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  const std::string chat = f.chat(item.id);
  const WorkReceipt plain = f.admit(chat, item.id);
  auto none = general_work_pictures(*f.c.core, plain.id);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->pictures.empty());
  EXPECT_TRUE(none->paths.empty());
  EXPECT_EQ(general_work_pictures(*f.c.core, "wr-none").error().message(),
            "the admitted message is unavailable");

  const auto folder = vok_runtime::workspace::workspace_dir(f.store(), "p");
  ASSERT_TRUE(folder) << folder.error().message();
  // The PNG signature followed by plain text: enough to be admitted as a picture here, without
  // being a drawable one.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
  const auto write = [&](const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next line reads it.
    std::ofstream(*folder / "a.png", std::ios::binary) << bytes;
  };
  write(png);
  // Must run while the file holds the original bytes, because the returned record is what later
  // reads are compared with.
  auto images = record::admit_images(*folder, {"a.png"});
  ASSERT_TRUE(images) << images.error().message();
  auto s = *f.get<Submission>(admission::kSubmissionKind, plain.id);
  s.images = *images;
  f.put_record(admission::kSubmissionKind, plain.id, s);
  auto got = general_work_pictures(*f.c.core, plain.id);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->pictures.size(), 1u);
  EXPECT_EQ(*got->pictures[0].data, png);
  EXPECT_EQ(got->paths, std::vector<std::string>{"a.png"});
  // The file still exists under the same name, so only its changed content can cause the refusal.
  write(png + "changed");
  EXPECT_EQ(general_work_pictures(*f.c.core, plain.id).error().message(),
            "The picture a.png changed or was removed after it was sent.");
}

// Four threads begin the same message at once. One must get the claim and the other three an
// ordinary "not pending" answer; twenty rounds, each with a new conversation, give a race more
// chances to show.
TEST(GeneralLifecycle, RacingBeginsClaimTheTurnOnce) {
  GeneralFixture f;
  const auto item = f.item(f.board());
  for (int round = 0; round < 20; ++round) {
    const std::string chat = f.chat(item.id);
    const WorkReceipt receipt = f.admit(chat, item.id);
    constexpr int kCallers = 4;
    // Each thread writes only its own element, so no lock is needed. A plain vector of bool packs
    // its elements and would not allow that. An element left empty means the call failed.
    std::vector<std::optional<bool>> begun(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        auto got = begin_general_work(*f.c.core, receipt.id);
        if (got) begun[i] = got->begun();
      });
    // Joined before any check, since a failed assertion returns from the test and would destroy
    // threads that are still joinable.
    for (auto& t : callers) t.join();
    int claims = 0;
    for (const auto& b : begun) {
      // Losing the race must not surface as an error, so every caller needs an answer.
      ASSERT_TRUE(b.has_value());
      claims += *b ? 1 : 0;
    }
    EXPECT_EQ(claims, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace vok_orchestrate::general
