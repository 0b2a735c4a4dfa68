// A chat's message as General work (see chat.hpp): the lifecycle's steps in the order the
// window's turn takes them, and the models frozen at admission.
#include "vok_orchestrate/general/chat.hpp"

#include <utility>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::general {

namespace {

namespace json = vok_core::json;

// The chat turn's end is logged as the window's turn run, under the controller's target.
constexpr std::string_view kChatTarget = "vok_interact::interaction";

OrchError chat_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

}  // namespace

// Takes a message from text to begun work: prepare, validate, reuse or admit, begin. Prepare,
// validate and begin each run a transaction of their own, so the stored state can change between
// them; begin_general_work therefore checks the state again before it claims the turn.
Result<GeneralWorkStart> admit_general_message(core::Inner& core, std::string_view conversation,
                                               std::string_view text,
                                               std::optional<std::string> model) {
  const GeneralTurn turn = VOK_TRY(prepare_general_turn(core, conversation));
  // Runs before the waiting receipt is reused, because this is where the text is compared with the
  // admitted one. If "hello" is waiting, sending "hello" again resumes it, while "hi" is refused.
  VOK_TRY(validate_general_input(core, conversation, text));
  admission::WorkReceipt receipt;
  // A message already admitted for the next turn is started instead of admitting a second one. The
  // model argument isn't used on this path; the receipt keeps the model recorded at admission.
  if (turn.waiting) {
    auto waiting = VOK_TRY(admission::work_receipt_by_id(core, *turn.waiting));
    if (!waiting) return std::unexpected(chat_refused("the admitted message is missing"));
    receipt = std::move(*waiting);
  } else {
    // The target of the item's newest submission decides whom the conversation belongs to; with no
    // earlier submission it is open to General.
    if (turn.latest && turn.latest->as_agent())
      return std::unexpected(
          chat_refused("this conversation belongs to an agent; send the message through Work"));
    // Each line the person sends is a message of its own: a fresh request key.
    receipt = VOK_TRY(
        admission::admit_work_context(core, admission::WorkTarget::general(std::move(model)),
                                      spec::TaskSpec(std::string(text)).with_item(turn.work),
                                      "conversation", vok_core::ids::random_uuid(), std::nullopt));
  }
  GeneralWorkStart start = VOK_TRY(begin_general_work(core, receipt.id));
  // The receipt is no longer pending, for instance because it was cancelled after the checks
  // above.
  if (!start.begun())
    return std::unexpected(
        chat_refused("this message already started; reopen the conversation to read its result"));
  return start;
}

// Project "p" and receipt "r1" give "p/general/r1". Resolving and closing must build the same
// string, or the lane that was opened is never the one closed.
std::string general_lane(std::string_view project, std::string_view receipt) {
  std::string lane(project);
  lane += "/general/";
  lane += receipt;
  return lane;
}

// Resolves the models for begun work from the stored submission, not from the caller's copy of the
// receipt. On success the lane stays open and the caller has to release it with
// close_general_work_models; the failures after resolving close it here.
Result<vok_runtime::router::ModelRouter> general_work_models(core::Inner& core,
                                                             const GeneralWorkStart& start) {
  const OrchError unavailable = chat_refused("the admitted message is unavailable");
  const auto stored =
      VOK_TRY(core.store().records().get(admission::kSubmissionKind, start.receipt.id));
  if (!stored) return std::unexpected(unavailable);
  const auto submission = VOK_TRY(json::from_value<admission::Submission>(*stored));
  if (submission.target.as_agent()) return std::unexpected(chat_refused("this work uses an agent"));
  const admission::WorkReceipt& receipt = submission.receipt;
  const auto value = VOK_TRY(core.store().sessions().get(receipt.conversation));
  if (!value) return std::unexpected(chat_refused("the work conversation was deleted"));
  const auto record = VOK_TRY(json::from_value<vok_runtime::session::SessionRecord>(*value));
  // The conversation is read afresh, so one that now carries a different work item is refused
  // before artifacts are written or models resolved.
  if (record.work_item != receipt.work)
    return std::unexpected(chat_refused("the admitted message belongs to another conversation"));
  if (!submission.artifacts.empty()) {
    // Artifacts go to the conversation's execution scope when it has one, otherwise to its
    // project.
    const std::string project =
        record.execution_scope ? record.execution_scope->str() : record.project.str();
    VOK_TRY(core.store().records().transact(
        project, [&](vok_store::records::RecordTransaction& tx) -> Status {
          for (const vok_core::Artifact& a : submission.artifacts) VOK_TRY(tx.put_artifact(a));
          return {};
        }));
  }
  const OrchError other = chat_refused("the admitted model selection is unavailable");
  const auto& resolver = core.agents().models();
  if (!resolver) return std::unexpected(other);
  const std::string lane = general_lane(core.project(), receipt.id);
  const auto cancel = vok_os::sync::CancelToken::never();
  // An empty model in the receipt is passed on as no selection at all, not as a model with an
  // empty name.
  std::optional<std::string> frozen;
  if (!receipt.model.empty()) frozen = receipt.model;
  auto models = resolver->resolve(lane, frozen, cancel);
  // The lane is closed even though resolving failed. run_chat_turn closes it once more at the end,
  // so the resolver can see two closes for one lane.
  if (!models) {
    resolver->close(lane, cancel);
    return std::unexpected(std::move(models).error());
  }
  // The resolved selection must match the receipt exactly. If the receipt says "a" and the
  // resolver settled on "b", the turn is refused instead of running on a different model.
  if (resolver->selection_spec(**models) != receipt.model) {
    resolver->close(lane, cancel);
    return std::unexpected(other);
  }
  return (*models)->router;
}

// Does nothing when there is no resolver, in which case no lane was opened either.
void close_general_work_models(core::Inner& core, const GeneralWorkStart& start) {
  if (const auto& resolver = core.agents().models())
    resolver->close(general_lane(core.project(), start.receipt.id),
                    vok_os::sync::CancelToken::never());
}

// Calls turn exactly once on each path that returns: with an empty ChatTurn for a chat without a
// work item, with only a refusal when admission fails, and otherwise with the begun work. In the
// last case the work is released and settled afterwards.
void run_chat_turn(core::Inner& core, const ChatMessage& message, const ChatTurnBody& turn) {
  if (!message.work_item) {
    turn(ChatTurn{});
    return;
  }
  auto start = admit_general_message(core, message.session, message.text, message.model);
  if (!start) {
    turn(ChatTurn{.refused = start.error().message()});
    return;
  }
  ChatTurn admitted{.work = *start};
  // A failure here doesn't return early: the work has already begun, so turn gets both the work
  // and the refusal, and the release below still runs.
  if (auto models = general_work_models(core, *start))
    admitted.models = std::move(*models);
  else
    admitted.refused = models.error().message();
  // Read after the models are resolved, so that a cancellation arriving in the meantime is noticed
  // before the turn runs. Its text replaces an earlier refusal about the models.
  if (auto state = general_work_state(core, start->receipt.id); !state)
    admitted.refused = state.error().message();
  else if (*state == GeneralWorkState::Cancelled)
    admitted.refused = "this message was cancelled before starting";
  turn(admitted);

  // Released and settled whatever became of the turn.
  const WorkReceipt& receipt = start->receipt;
  // The lane is closed first, then the slot's ownership is released, then the result is settled. A
  // failed release is logged and doesn't stop the settling.
  close_general_work_models(core, *start);
  if (auto ended = end_general_work(core, receipt.id); !ended)
    vok_os::log::error(kChatTarget, "could not release General execution ownership",
                       {{"work", receipt.work}, {"error", ended.error().message()}});
  if (auto settled = settle_general_work(core, receipt.id); !settled)
    vok_os::log::error(kChatTarget, "could not retain General work result",
                       {{"work", receipt.work}, {"error", settled.error().message()}});
}

}  // namespace vok_orchestrate::general
