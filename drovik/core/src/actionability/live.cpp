// Live actionability: one read of the element, the identity proof, the checks.
#include "drovik_core/actionability/live.hpp"

#include "drovik_core/refs/identity.hpp"
#include "drovik_core/tree/role.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core::actionability {

AdapterError stale_live_element(std::string message) {
  return AdapterError(ErrorCode::stale_ref, std::move(message))
      .with_suggestion(
          "Re-run a snapshot to obtain fresh refs, then retry with the new ref (CLI: "
          "snapshot; FFI: rv_snapshot then rv_execute_by_ref with the returned "
          "qualified @<snapshot_id>:eN ref)")
      .with_details(json::Value{{"retryable", true}})
      .with_delivery(DeliveryDisposition::not_delivered);
}

Result<ActionabilityEvidence> observe(const LiveCheckContext& ctx) {
  if (!ctx.element)
    return std::unexpected(AdapterError(ErrorCode::internal, "Live check has no element to read"));
  auto live = ctx.platform.live.get_live_element(*ctx.element, ctx.deadline);
  if (!live) {
    const ErrorCode code = live.error().code();
    if (code == ErrorCode::action_not_supported || code == ErrorCode::platform_not_supported)
      return std::unexpected(
          AdapterError(ErrorCode::action_not_supported,
                       "Live element evidence is required for actionability checks")
              .with_details(json::Value{{"source_code", code_name(code)}})
              .with_delivery(DeliveryDisposition::not_delivered));
    return std::unexpected(std::move(live).error());
  }
  if (live->state.role != ctx.entry.identity.role ||
      role_from_token(live->state.role) == Role::unknown || live->state.role == "unknown")
    return std::unexpected(stale_live_element("Resolved element changed role before dispatch"));
  if (has_meaningful_identity(ctx.entry)) {
    const LiveTexts texts{live->identity.name, live->identity.value, live->identity.description};
    switch (identity_match(ctx.entry, texts, live->identity.identifiers)) {
      case IdentityVerdict::match:
        break;
      case IdentityVerdict::mismatch:
        return std::unexpected(
            stale_live_element("Resolved element changed identity before dispatch"));
      case IdentityVerdict::undecided:
        return std::unexpected(
            errors::app_unresponsive(ctx.entry.source.app.value_or("target application"))
                .with_details(json::Value{
                    {"kind", "live_identity_evidence"}, {"complete", false}, {"retryable", true}}));
    }
  }
  ActionabilityEvidence ev;
  ev.bounds = live->bounds;
  ev.state = std::move(live->state);
  ev.actions = live->actions.has_value() ? live->actions.take() : std::vector<std::string>{};
  ev.nonspatial = ctx.platform.tree.is_nonspatial_target(*ctx.element);
  ev.state_complete = live->state_complete;
  return ev;
}

Result<ActionabilityReport> check_live_with_stability(const LiveCheckContext& ctx,
                                                      const ActionRequest& request,
                                                      const StabilityExpectation& expectation) {
  const auto raised = [](AdapterError e) {
    e.raise_delivery_to_not_delivered();
    return std::unexpected(std::move(e));
  };
  auto evidence = observe(ctx);
  if (!evidence) return raised(std::move(evidence).error());
  auto report = build_report(expectation, *evidence, request,
                             LiveHandle{ctx.element, &ctx.platform.live}, ctx.deadline);
  if (!report) return raised(std::move(report).error());
  auto finished = finish(*evidence, request, std::move(*report));
  if (!finished) return raised(std::move(finished).error());
  return finished;
}

Result<ActionabilityReport> check_live_with_stability_or_gap(
    const LiveCheckContext& ctx, const ActionRequest& request,
    const StabilityExpectation& expectation) {
  const ActionabilityEvidence evidence = VOK_TRY(observe(ctx));
  return check_with_stability_or_gap(expectation, evidence, request,
                                     LiveHandle{ctx.element, &ctx.platform.live}, ctx.deadline);
}

}  // namespace drovik_core::actionability
