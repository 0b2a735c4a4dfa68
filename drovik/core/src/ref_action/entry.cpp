// The entry of one ref action, the auto-wait runner with its lease, and the single shot.
#include "drovik_core/perform/headed_focus.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "vok_os/log.hpp"

namespace drovik_core::ref_action {

std::string ref_label_from_entry(const RefEntry& entry) {
  std::string label = "<" + entry.identity.role;
  for (const std::uint32_t i : entry.scope.path) label += "/" + std::to_string(i);
  return label + ">";
}

trace::CaptureOutcome capture_pre_artifact(const CommandContext& command, const Platform& platform,
                                           const RefEntry& entry, const Deadline& deadline) {
  const auto left = deadline.remaining();
  constexpr auto kReserve = std::chrono::milliseconds(100);
  if (left <= kReserve) return trace::Skipped{"dispatch_budget"};
  const auto budget = std::min<clock::Duration>(left - kReserve, std::chrono::seconds(1));
  return trace::capture_action_screenshot(command, platform, entry, "pre", deadline.capped(budget));
}

void finish_artifacts(const RefActionContext& ctx, const Deadline& deadline,
                      const trace::CaptureOutcome& pre) {
  const auto post = trace::capture_action_screenshot(ctx.command, ctx.platform, ctx.entry, "post",
                                                     deadline.capped(std::chrono::seconds(1)));
  if (auto emitted = trace::emit_action_artifacts(ctx.command, ctx.ref, pre, post); !emitted)
    vok_os::log::warn("drovik_core::ref_action", "action artifact emission failed",
                      {{"error", emitted.error().display()}, {"ref_id", ctx.ref}});
}

Result<ActionResult> execute_single_shot(const RefActionContext& ctx, ActionRequest request,
                                         const Deadline& deadline, const InteractionLease& lease) {
  const bool focus = !is_keyboard_action(request.action.kind) ||
                     ctx.platform.input.keyboard_needs_window_activation();
  if (focus && request.headed()) {
    auto focused = headed_focus::focus_entry_window(ctx.entry, ctx.platform, ctx.command, deadline);
    if (!focused) return std::unexpected(into_adapter_error(std::move(focused).error()));
  }
  auto result = dispatch_resolved(ctx, deadline, std::move(request), lease);
  if (!result) return std::unexpected(into_adapter_error(std::move(result).error()));
  return std::move(*result);
}

Result<LeasedAction> execute_with_auto_wait_and_lease(const RefActionContext& ctx,
                                                      ActionRequest request,
                                                      SingleShot single_shot) {
  const bool waits = request.timeout_ms && *request.timeout_ms != 0;
  const Deadline deadline =
      VOK_TRY(waits ? Deadline::after(*request.timeout_ms) : Deadline::standard());
  const auto fail = [&](AdapterError e) -> Result<LeasedAction> {
    if (!deadline.is_expired())
      e = enrich_with_process_state(ctx.platform, ctx.entry, std::move(e), deadline);
    return std::unexpected(std::move(e));
  };
  RefActionPollState poll;
  if (waits) {
    auto waited = execute_poll_loop(ctx, request, deadline);
    if (!waited) return fail(std::move(waited).error());
    poll = std::move(*waited);
  }
  trace::CaptureOutcome pre = capture_pre_artifact(ctx.command, ctx.platform, ctx.entry, deadline);
  auto lease = ctx.platform.access.acquire_interaction_lease(deadline);
  if (!lease) return fail(poll.attach_error_metrics(std::move(lease).error()));
  std::optional<InteractionLease> held(std::move(*lease));
  if (deadline.is_expired()) {
    held.reset();
    return fail(poll.attach_error_metrics(deadline.timeout_error()));
  }
  if (waits) request.timeout_ms = deadline.remaining_ms();
  const clock::Instant start = clock::now();
  auto result = single_shot(ctx, std::move(request), deadline, *held);
  if (!result) {
    held.reset();
    finish_artifacts(ctx, deadline, pre);
    return fail(std::move(result).error());
  }
  const auto hold =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
  poll.attach_transient_ambiguity(*result);
  poll.attach_wait_metrics(*result, *held,
                           static_cast<std::uint64_t>(std::max<std::int64_t>(hold, 0)));
  return LeasedAction{std::move(*result), std::move(*held), std::move(pre), start, deadline};
}

Result<ActionResult> execute_with_auto_wait(const RefActionContext& ctx, ActionRequest request,
                                            SingleShot single_shot) {
  LeasedAction done =
      VOK_TRY(execute_with_auto_wait_and_lease(ctx, std::move(request), single_shot));
  // The lease goes before the post-action picture, which runs without it.
  done.lease.reset();
  finish_artifacts(ctx, done.deadline, done.pre);
  return std::move(done.result);
}

Result<ActionResult> execute_entry_with_context(const Platform& platform, const RefEntry& entry,
                                                ActionRequest request,
                                                const CommandContext& command) {
  const RefActionContext ctx{platform, entry, ref_label_from_entry(entry), command};
  return execute_with_auto_wait(ctx, std::move(request));
}

}  // namespace drovik_core::ref_action
