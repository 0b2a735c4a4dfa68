// The General turn's life: prepare, validate, begin, end, and the reads of its state and
// input (see lifecycle.hpp).
#include "vok_orchestrate/general/lifecycle.hpp"

#include "transact.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/general/state.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::general {

namespace json = vok_core::json;
using detail::transact;
using vok_store::records::RecordTransaction;

namespace {

struct Conversation {
  std::optional<std::string> work_item;
  // Also used as the index of the next turn's slot: with a count of 3, the message waiting to
  // start is looked up in slot 3.
  std::uint32_t turn_count = 0;
};

// The conversation's binding and turn count, read as a conversation record; none when it is
// gone. A record that does not read fails with the reader's text: a damaged binding or count
// read as "unbound" or turn 0 would admit the message to the wrong turn.
Result<std::optional<Conversation>> conversation_of(RecordTransaction& tx, std::string_view id) {
  const auto stored = VOK_TRY(tx.get_session(id));
  if (!stored) return std::nullopt;
  auto record = VOK_TRY(json::from_value<vok_runtime::session::SessionRecord>(*stored));
  return Conversation{std::move(record.work_item), record.turn_count};
}

OrchError conversation_deleted() {
  return OrchError::not_allowed("the conversation was deleted");
}

// Turns an absent submission into a refusal with the caller's own wording. Errors from the read
// itself pass through unchanged.
Result<Submission> require_submission(RecordTransaction& tx, std::string_view receipt,
                                      std::string_view missing) {
  auto found = VOK_TRY(read_submission(tx, receipt));
  if (!found) return std::unexpected(OrchError::not_allowed(std::string(missing)));
  return std::move(*found);
}

}  // namespace

// Collects what admission needs to know without writing anything: the work item, the receipt
// waiting in the next turn's slot, and the target of the item's newest submission. A conversation
// that is gone or has no work item is refused.
Result<GeneralTurn> prepare_general_turn(core::Inner& core, std::string_view conversation) {
  return transact(core, [&](RecordTransaction& tx) -> Result<GeneralTurn> {
    const auto c = VOK_TRY(conversation_of(tx, conversation));
    if (!c) return std::unexpected(conversation_deleted());
    if (!c->work_item)
      return std::unexpected(OrchError::not_allowed("this conversation has no work binding"));
    GeneralTurn out{*c->work_item, std::nullopt, std::nullopt};
    if (const auto slot = VOK_TRY(read_slot(tx, conversation, c->turn_count)))
      out.waiting = slot->receipt;
    // Only the item's own submissions, found by the store.
    std::optional<std::uint64_t> best;
    for (const auto& value :
         VOK_TRY(tx.queries().matching(admission::kSubmissionKind, "receipt.work", out.work))) {
      auto submission = VOK_TRY(json::from_value<Submission>(value));
      // Submissions with a parent are left out, so the latest target comes from top-level
      // messages.
      if (submission.receipt.work != out.work || submission.receipt.parent) continue;
      // Keeps the highest sequence whatever order the store returns. For 4, 9, 7 it takes 4, then
      // 9, and passes over 7.
      if (best && submission.receipt.sequence < *best) continue;
      best = submission.receipt.sequence;
      out.latest = std::move(submission.target);
    }
    return out;
  });
}

// Checks whether this text may be sent now, and changes nothing. An unbound conversation passes
// here; in the chat path prepare_general_turn has already refused it.
Status validate_general_input(core::Inner& core, std::string_view conversation,
                              std::string_view text) {
  return transact(core, [&](RecordTransaction& tx) -> Status {
    const auto c = VOK_TRY(conversation_of(tx, conversation));
    if (!c) return std::unexpected(conversation_deleted());
    if (!c->work_item) return {};
    const auto stored_item = VOK_TRY(tx.get_record(board::kWorkKind, *c->work_item));
    if (!stored_item)
      return std::unexpected(OrchError::not_allowed("the work item is unavailable"));
    const auto item = VOK_TRY(json::from_value<board::WorkItem>(*stored_item));
    // An item made by an automation takes no messages while its run is active. A run record that
    // is missing refuses as well, since its phase can't be known.
    if (item.run) {
      const auto stored_run = VOK_TRY(tx.get_record(automation::kRunKind, *item.run));
      if (!stored_run)
        return std::unexpected(OrchError::not_allowed("the automation execution is missing"));
      const auto run = VOK_TRY(json::from_value<automation::Run>(*stored_run));
      if (automation::is_active(run.phase))
        return std::unexpected(
            OrchError::not_allowed("wait for this automation to finish before adding a message"));
    }
    const auto slot = VOK_TRY(read_slot(tx, conversation, c->turn_count));
    // With no message waiting for this turn, any text is accepted.
    if (!slot) return {};
    const auto submission = VOK_TRY(read_submission(tx, slot->receipt));
    if (!submission)
      return std::unexpected(OrchError::not_allowed("the admitted message is missing"));
    // Only the same text may resume a waiting message. This is compared before ownership, so a
    // different text gets this refusal even if the slot is already owned.
    if (submission_input(*submission) != text)
      return std::unexpected(OrchError::not_allowed(
          "this conversation has a different admitted message waiting to start"));
    if (slot->owned())
      return std::unexpected(
          OrchError::not_allowed("this message is already starting; reopen the conversation"));
    return {};
  });
}

// Claims a pending General turn for this process. The state check and the write of the owner share
// one transaction, so that the claim rests on the state just read. Work that isn't pending comes
// back as a NotPending value, not as an error, and the caller has to test begun().
Result<GeneralWorkStart> begin_general_work(core::Inner& core, std::string_view receipt) {
  return transact(core, [&](RecordTransaction& tx) -> Result<GeneralWorkStart> {
    Submission submission =
        VOK_TRY(require_submission(tx, receipt, "no work submission with that identity"));
    if (submission.target.as_agent())
      return std::unexpected(OrchError::not_allowed("this work runs with an agent"));
    const GeneralWorkState now = VOK_TRY(state(tx, submission.receipt));
    if (now != GeneralWorkState::Pending)
      return GeneralWorkStart{std::move(submission.receipt), GeneralWorkStart::NotPending{now}};
    // A pending state has read the slot: the receipt carries its index.
    const std::uint32_t index = *submission.receipt.turn;
    auto slot = VOK_TRY(read_slot(tx, submission.receipt.conversation, index));
    if (!slot)
      return std::unexpected(OrchError::not_allowed("the admitted General turn is missing"));
    // Slots are keyed by conversation and turn index, not by receipt, so the slot found may hold
    // another submission.
    if (slot->receipt != receipt)
      return std::unexpected(
          OrchError::not_allowed("the General turn belongs to another submission"));
    // end_general_work compares this token before it releases the slot.
    slot->owner = GeneralOwner::self(core.claimant().token);
    VOK_TRY(tx.put_record(kSlotKind, slot_id(submission.receipt.conversation, index),
                          VOK_TRY(json::to_value(*slot))));
    // Built before the return statement moves the receipt out of the submission.
    std::string input = submission_input(submission);
    return GeneralWorkStart{std::move(submission.receipt),
                            GeneralWorkStart::Begun{std::move(input)}};
  });
}

// Gives up the claim made by begin_general_work. Cancelled work is treated more leniently, because
// its slot may already be gone or taken by another message; for other states both cases are
// errors.
Status end_general_work(core::Inner& core, std::string_view receipt) {
  return transact(core, [&](RecordTransaction& tx) -> Status {
    const Submission submission =
        VOK_TRY(require_submission(tx, receipt, "the admitted message is missing"));
    if (!submission.receipt.turn)
      return std::unexpected(OrchError::not_allowed("this is not a General turn"));
    const std::uint32_t index = *submission.receipt.turn;
    const std::string& conversation = submission.receipt.conversation;
    const GeneralWorkState now = VOK_TRY(state(tx, submission.receipt));
    const bool cancelled = now == GeneralWorkState::Cancelled;
    auto slot = VOK_TRY(read_slot(tx, conversation, index));
    if (!slot) {
      if (cancelled) return {};
      return std::unexpected(OrchError::not_allowed("the admitted General turn is missing"));
    }
    if (slot->receipt != receipt) {
      // The slot now belongs to another submission, so it is left untouched.
      if (cancelled) return {};
      return std::unexpected(
          OrchError::not_allowed("the General turn belongs to another submission"));
    }
    // Only another process's claim is refused; a slot without an owner passes.
    if (slot->owner && slot->owner->token != core.claimant().token)
      return std::unexpected(OrchError::not_allowed("another runtime owns this General turn"));
    const std::string id = slot_id(conversation, index);
    // Cancelled before its turn was stored: the slot is deleted to free the index. With a turn
    // count of 3, a slot left at 3 would make prepare_general_turn report the cancelled receipt as
    // waiting and block the next message. Once the turn exists, the slot is kept and only its
    // owner is cleared.
    if (cancelled && !VOK_TRY(tx.get_session_turn(conversation, index))) {
      VOK_TRY(tx.delete_record(kSlotKind, id));
      return {};
    }
    slot->owner.reset();
    VOK_TRY(tx.put_record(kSlotKind, id, VOK_TRY(json::to_value(*slot))));
    return {};
  });
}

// Reads the state afresh from the store; run_chat_turn uses it to notice a cancellation between
// beginning the work and running the turn.
Result<GeneralWorkState> general_work_state(core::Inner& core, std::string_view receipt) {
  return transact(core, [&](RecordTransaction& tx) -> Result<GeneralWorkState> {
    const Submission submission =
        VOK_TRY(require_submission(tx, receipt, "no work submission with that identity"));
    return state(tx, submission.receipt);
  });
}

Result<std::string> general_work_input(core::Inner& core, std::string_view receipt) {
  return transact(core, [&](RecordTransaction& tx) -> Result<std::string> {
    const Submission submission =
        VOK_TRY(require_submission(tx, receipt, "the admitted message is unavailable"));
    // The turn index is what marks General work; a receipt without one is refused.
    if (!submission.receipt.turn)
      return std::unexpected(OrchError::not_allowed("this work uses an agent"));
    return submission_input(submission);
  });
}

// Loads the pictures admitted with a message. The transaction covers only the submission, so it
// isn't held open while the files are read.
Result<GeneralPictures> general_work_pictures(core::Inner& core, std::string_view receipt) {
  const Submission submission =
      VOK_TRY(transact(core, [&](RecordTransaction& tx) -> Result<Submission> {
        return require_submission(tx, receipt, "the admitted message is unavailable");
      }));
  GeneralPictures out;
  // A message without images never needs the project folder, so it succeeds even where the folder
  // can't be found.
  if (submission.images.empty()) return out;
  auto folder = vok_runtime::workspace::workspace_dir(core.store(), core.project());
  if (!folder) return std::unexpected(OrchError::not_allowed(folder.error().message()));
  auto read = record::read_admitted(*folder, submission.images, "the project folder");
  if (!read) return std::unexpected(OrchError::not_allowed(read.error().message()));
  out.pictures = std::move(*read);
  // Paths are listed in the submission's order, and only after the read has succeeded, so a
  // failure returns no partial result.
  for (const auto& image : submission.images) out.paths.push_back(image.path);
  return out;
}

}  // namespace vok_orchestrate::general
