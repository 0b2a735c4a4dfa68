// Undo and redo, and the review of agents' proposals: "reduzuv.design_history",
// "reduzuv.design_proposal", "reduzuv.design_keep" and "reduzuv.design_discard".
#include "call_list.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design_host/publication.hpp"

namespace vok_design_host::calls {

namespace {

namespace project = vok_design::project;
namespace model = vok_design::model;

Result<Value> history_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                         const Value& params) {
  // The checks run from the tool to the parameters to the namespace, and the record source is
  // opened last. A refused call therefore leaves the project's records unopened.
  const auto engine = VOK_TRY(full_check(state));
  const model::HistoryCommand command = VOK_TRY(record<model::HistoryCommand>(params));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const std::string& owner = source.owner();
  Published published;
  // The format record decides the path. Both branches fill `published` with a receipt and a
  // snapshot, so the event and the answer below are the same for either format.
  if (VOK_TRY(source.records().uses_v2())) {
    auto receipt = publication::history(source, owner, command);
    if (!receipt) return std::unexpected(receipt.error().error());
    auto read = vok_design::project::read_v2_snapshot(source, owner, command.document_id, false);
    if (!read) return std::unexpected(read.error().error());
    published = Published{std::move(*receipt), std::move(*read)};
  } else {
    // Captures `command` by reference and is used twice, to stage the change and to find its
    // receipt again, so `command` must live until `legacy_publish` returns.
    LegacyPrepare prepare = [&](GuardedProject& opened) { return opened.prepare_history(command); };
    published = VOK_TRY(legacy_publish(source, prepare, command.command_id, command.document_id,
                                       prepared_again(prepare), "History receipt is unavailable"));
  }
  // Emitted only after the change is published and read back. The failures above return earlier,
  // so none of them announces a change.
  emit_changed(ctx, published);
  return answer_moving(kChange, VOK_TRY(change_of(published)), &Change::document, "document");
}

// The preview of a proposal: both designs, or why there is none.
template <class Pair>
Result<Value> preview_of(const Pair& designs) {
  // A preview that cannot be made is still a successful answer, holding only "unavailable" with
  // the reason. Otherwise the object holds "original" and "proposed". A reader can tell the two
  // apart by which keys are present.
  Value preview = Value::object();
  if (!designs) {
    preview["unavailable"] = designs.error().message();
    return preview;
  }
  preview["original"] = VOK_TRY(vok_core::json::to_value(designs->first));
  preview["proposed"] = VOK_TRY(vok_core::json::to_value(designs->second));
  return preview;
}

// The proposal `proposal_id` of an opened legacy project: "Proposal is missing".
Result<model::Proposal> legacy_proposal(const GuardedProject& opened,
                                        const std::string& proposal_id) {
  // The proposals are looked up in the control state that the handle has already loaded. The
  // result is a copy, so it can be used after the handle closes.
  const auto& proposals = opened.loaded().control.proposals;
  auto it = proposals.find(proposal_id);
  if (it == proposals.end()) return vok_design::fail("Proposal is missing");
  return it->second.proposal;
}

Result<Value> proposal_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                          const Value& params) {
  // Reading a proposal asks for the engine check only. `history_of` and `keep_of`, which change a
  // design, use the full check and also ensure the namespace.
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(text(params, "proposal_id", "Proposal identity is required"));
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const std::string& owner = source.owner();
  ProposalView out;
  if (VOK_TRY(source.records().uses_v2())) {
    auto proposal = vok_design::project::read_v2_proposal_state(source, owner, id);
    if (!proposal) return std::unexpected(proposal.error().error());
    out.proposal = VOK_TRY(vok_core::json::to_value(*proposal));
    // The proposal and its preview come from two separate engine calls. A failed read of the
    // proposal ends the call, while a failed preview is reported inside the answer.
    out.preview = VOK_TRY(preview_of(vok_design::project::preview_v2_proposal(source, owner, id)));
  } else {
    // One handle serves both the proposal and its preview, so the two are taken from the same
    // opened project.
    GuardedProject opened = VOK_TRY(GuardedProject::open(source, owner));
    out.proposal = VOK_TRY(vok_core::json::to_value(VOK_TRY(legacy_proposal(opened, id))));
    out.preview = VOK_TRY(preview_of(preview_proposal(opened, id)));
  }
  return vok_host::answers::of(kProposalView, out);
}

Result<Value> keep_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                      const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  const std::string id = VOK_TRY(text(params, "proposal_id", "Proposal identity is required"));
  const std::string digest = VOK_TRY(text(params, "patch_digest", "Proposal digest is required"));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const std::string& owner = source.owner();
  Published published;
  if (VOK_TRY(source.records().uses_v2())) {
    // The proposal is read before it is kept because its draft names the document to read back.
    // The digest sent to the keep is the caller's and not the one in this proposal, so it stands
    // for what the person reviewed.
    auto proposal = vok_design::project::read_v2_proposal_state(source, owner, id);
    if (!proposal) return std::unexpected(proposal.error().error());
    auto receipt = publication::keep(source, owner, id, digest);
    if (!receipt) return std::unexpected(receipt.error().error());
    // The receipt already exists here. If this read fails, the call fails and no event is sent,
    // although the proposal has been kept.
    auto read =
        vok_design::project::read_v2_snapshot(source, owner, proposal->draft.document_id, false);
    if (!read) return std::unexpected(read.error().error());
    published = Published{std::move(*receipt), std::move(*read)};
  } else {
    // Agents' turns whose program is gone are stopped before anything is kept.
    VOK_TRY(state.recover(source));
    // Filled inside the block so that the handle closes before `legacy_publish` starts; the
    // preparation there is given a handle of its own.
    std::string document_id;
    {
      GuardedProject opened = VOK_TRY(GuardedProject::open(source, owner));
      document_id = VOK_TRY(legacy_proposal(opened, id)).draft.document_id;
    }
    // The proposal's identity also serves as the transaction's identity in the call below, so
    // keeping the same proposal again leads to the receipt already saved.
    LegacyPrepare prepare = [&](GuardedProject& opened) {
      return vok_design::project::prepare_keep(opened, id, digest);
    };
    published = VOK_TRY(legacy_publish(source, prepare, id, document_id, prepared_again(prepare),
                                       "Proposal receipt is unavailable"));
  }
  // Both formats reach this point with the design read back, so the event and the answer describe
  // the same published state.
  emit_changed(ctx, published);
  return answer_moving(kChange, VOK_TRY(change_of(published)), &Change::document, "document");
}

Result<Value> discard_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                         const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(text(params, "proposal_id", "Proposal identity is required"));
  const std::string action = VOK_TRY(text(params, "action_id", "Action identity is required"));
  // Checked before the record source is opened, so a malformed action identity never reaches the
  // records.
  if (!project::valid_id(action)) return vok_design::fail("Invalid action identity");
  const CoreSource source = VOK_TRY(open_source(engine, ctx.project.id.str()));
  const std::string& owner = source.owner();
  if (VOK_TRY(source.records().uses_v2())) {
    // The request carries no digest, so the proposal is read to get one. This read also refuses an
    // unreadable proposal before the discard is tried.
    auto proposal = vok_design::project::read_v2_proposal_state(source, owner, id);
    if (!proposal) return std::unexpected(proposal.error().error());
    auto discarded = vok_design::project::discard_v2_with_action(source, owner, action, id,
                                                                 proposal->patch_digest);
    if (!discarded) return std::unexpected(discarded.error().error());
  } else if (auto discarded = vok_design::project::discard_wait(source, owner, action, id);
             !discarded) {
    return std::unexpected(discarded.error().error());
  }
  // A discard publishes no document, so the event carries only the project and the proposal. It is
  // sent after either branch succeeds; on failure both have already returned.
  Value event = Value::object();
  event["project"] = ctx.project.id.str();
  event["proposal_id"] = id;
  ctx.feed.emit(kDesignEvent, std::move(event));
  return vok_host::answers::done();
}

}  // namespace

// The four entry points below share one shape: an inner function returns early on the first
// failure, and `answered` turns its result, good or bad, into the host's form. New steps belong in
// the inner function, so that their failures take the same way out.
vok_host::Result<Value> history(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  return answered(history_of(state, ctx, params));
}

vok_host::Result<Value> proposal(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                 const Value& params) {
  return answered(proposal_of(state, ctx, params));
}

vok_host::Result<Value> keep(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                             const Value& params) {
  return answered(keep_of(state, ctx, params));
}

vok_host::Result<Value> discard(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                                const Value& params) {
  return answered(discard_of(state, ctx, params));
}

}  // namespace vok_design_host::calls
