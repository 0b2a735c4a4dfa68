// Undo and redo, and the review of agents' proposals: "reduzuv.design_history",
// "reduzuv.design_proposal", "reduzuv.design_keep" and "reduzuv.design_discard".
#include "handlers/call_list.hpp"
#include "ports/publication_port.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/proposal.hpp"

namespace vok_design_host::calls {

namespace {

namespace project = vok_design::project;
namespace model = vok_design::model;

// Performs one undo or redo step. It changes the design, so it asks for the full check and the
// project's namespace, where merely viewing a proposal needs the engine check alone.
Result<Value> history_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                         const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  // The whole parameter object is read as one record, so malformed input ends the call before the
  // namespace or the publication is touched.
  const model::HistoryCommand command = VOK_TRY(record<model::HistoryCommand>(params));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  const Published published = VOK_TRY(designs->history(command));
  // Sent only after the step has succeeded, so listeners do not hear of a change that was refused.
  emit_changed(ctx, published);
  // By now the step is published and announced. An error while building the answer is therefore no
  // sign that the design stayed as it was.
  return answer_moving(kChange, VOK_TRY(change_of(published)), &Change::document, "document");
}

// The preview of a proposal: both designs, or why there is none.
Result<Value> preview_of(const Result<std::pair<model::Document, model::Document>>& designs) {
  Value preview = Value::object();
  // A preview that cannot be made is not a failure of the call: its message becomes `unavailable`,
  // and the proposal itself can still be shown.
  if (!designs) {
    preview["unavailable"] = designs.error().message();
    return preview;
  }
  // Both designs are present or neither is. If either cannot be converted, the function returns an
  // error and not half a preview.
  preview["original"] = VOK_TRY(vok_core::json::to_value(designs->first));
  preview["proposed"] = VOK_TRY(vok_core::json::to_value(designs->second));
  return preview;
}

// Only reads, so it needs neither the full check nor the namespace, and it emits no event.
Result<Value> proposal_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                          const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(text(params, "proposal_id", "Proposal identity is required"));
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  const ReviewedProposal reviewed = VOK_TRY(designs->review(id));
  ProposalView out;
  out.proposal = VOK_TRY(vok_core::json::to_value(reviewed.proposal));
  // This fails only when a design cannot be converted; a preview that does not exist has already
  // become a plain value inside `preview_of`.
  out.preview = VOK_TRY(preview_of(reviewed.preview));
  return vok_host::answers::of(kProposalView, out);
}

// Accepts a proposal into the design. The caller must give the digest of the patch along with the
// identity, and both go to the publication together. The result is announced and answered like an
// undo or redo step.
Result<Value> keep_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                      const Value& params) {
  const auto engine = VOK_TRY(full_check(state));
  const std::string id = VOK_TRY(text(params, "proposal_id", "Proposal identity is required"));
  const std::string digest = VOK_TRY(text(params, "patch_digest", "Proposal digest is required"));
  VOK_TRY(ensure_namespace(*engine, ctx.project.id.str()));
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  const Published published = VOK_TRY(designs->keep(id, digest));
  emit_changed(ctx, published);
  return answer_moving(kChange, VOK_TRY(change_of(published)), &Change::document, "document");
}

// Turns a proposal down. Unlike keeping one, this asks for the engine check alone, so a proposal
// can still be discarded when the full check fails.
Result<Value> discard_of(const ToolState& state, const vok_host::ProjectHandlerCtx& ctx,
                         const Value& params) {
  const auto engine = VOK_TRY(engine_check(state));
  const std::string id = VOK_TRY(text(params, "proposal_id", "Proposal identity is required"));
  const std::string action = VOK_TRY(text(params, "action_id", "Action identity is required"));
  // The action's identity is checked for form before the publication is opened, so a malformed one
  // reaches no stored record.
  if (!vok_design::encoding::valid_id(action)) return vok_design::fail("Invalid action identity");
  const auto designs = VOK_TRY(open_publication(state, engine, ctx.project.id.str()));
  // The action comes first and the proposal second. Both are strings, so the compiler would not
  // notice them swapped.
  VOK_TRY(designs->discard(action, id));
  // No design is published here, so the event is built by hand and carries the project and the
  // proposal, not a changed document.
  Value event = Value::object();
  event["project"] = ctx.project.id.str();
  event["proposal_id"] = id;
  // Reached only when the discard succeeded; a refused one leaves the feed silent.
  ctx.feed.emit(kDesignEvent, std::move(event));
  return vok_host::answers::done();
}

}  // namespace

// This and the three calls below add nothing but the change from the design's result type to the
// host's.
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
