// The traced actionability check, the stable preflight and the resolved dispatch under the
// lease.
#include <cmath>

#include "drovik_core/perform/overlay_submit.hpp"
#include "drovik_core/perform/post_action.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_core/session/session.hpp"
#include "drovik_core/tree/role.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core::ref_action {

namespace {

PreflightEvidence evidence_of(const ActionabilityReport& r) {
  PreflightEvidence p;
  p.verified_point = r.verified_point;
  p.action_point = r.target_point;
  p.bounds = r.bounds;
  p.delivery_route = static_cast<std::uint8_t>(r.pointer_use);
  return p;
}

bool pointer_flag(const RefEntry& entry, ActionKind kind) {
  using R = Role;
  switch (role_from_token(entry.identity.role)) {
    case R::button:
    case R::checkbox:
    case R::colorwell:
    case R::disclosure:
    case R::dockitem:
    case R::incrementor:
    case R::link:
    case R::menubutton:
    case R::menuitem:
    case R::option:
    case R::radiobutton:
    case R::switch_:
    case R::tab:
    case R::treeitem:
      return true;
    case R::combobox:
    case R::datefield:
    case R::textfield:
      return false;
    default:
      return is_click_like(kind);
  }
}

bool collects_surfaces(ActionKind k) {
  return is_click_like(k) || k == ActionKind::expand || k == ActionKind::select ||
         k == ActionKind::press;
}

void before_dispatch(const RefActionContext& ctx, const PreflightEvidence& p, ActionKind kind,
                     const InteractionLease& lease) {
  std::optional<Point> point;
  if (p.delivery_route == 2 && p.verified_point)
    point = p.verified_point;
  else if (p.action_point)
    point = p.action_point;
  if (!point) return;
  cursor_overlay::submit_travel(ctx.platform, ctx.command, lease.deadline(),
                                pointer_flag(ctx.entry, kind), point->x, point->y);
}

std::vector<SurfaceInfo> settled_surfaces(const RefActionContext& ctx,
                                          const ProcessIdentity& process,
                                          const Deadline& deadline) {
  auto listed = ctx.platform.inventory.list_surfaces(process, deadline);
  return listed ? std::move(*listed) : std::vector<SurfaceInfo>{};
}

void emit_best_effort(const RefActionContext& ctx, std::string_view event, const Deadline& deadline,
                      const std::function<json::Value()>& build) {
  (void)ctx.command.trace.emit_lazy(event, ctx.command.session_id, build, deadline);  // best effort
}

}  // namespace

AppResult<ActionabilityReport> check_report_with_trace(const RefActionContext& ctx,
                                                       const NativeElement* element,
                                                       const Deadline& deadline,
                                                       const ActionRequest& request,
                                                       const StabilityExpectation& expectation,
                                                       actionability::LiveCheck check) {
  const std::string action(request.action.name());
  VOK_TRY(ctx.command.trace.emit_lazy(
      "actionability.check.start", ctx.command.session_id,
      [&] {
        return json::Value{{"ref", ctx.ref}, {"action", action}};
      },
      deadline));
  const LiveCheckContext live{deadline, ctx.entry, element, ctx.platform};
  auto report = check(live, request, expectation);
  if (!report) {
    const AdapterError& e = report.error();
    emit_best_effort(ctx, "actionability.check.error", deadline, [&] {
      return json::Value{{"ref", ctx.ref},
                         {"action", action},
                         {"code", code_name(e.code())},
                         {"message", e.message()},
                         {"details", e.details() ? *e.details() : json::Value()}};
    });
    return std::unexpected(AppError(std::move(report).error()));
  }
  VOK_TRY(ctx.command.trace.emit_lazy(
      "actionability.check.ok", ctx.command.session_id,
      [&] {
        return json::Value{{"ref", ctx.ref}, {"action", action}, {"report", to_json(*report)}};
      },
      deadline));
  return std::move(*report);
}

AppResult<PreflightEvidence> check_actionability_with_trace(
    const RefActionContext& ctx, const NativeElement* element, const Deadline& deadline,
    const ActionRequest& request, const StabilityExpectation& expectation) {
  const ActionabilityReport report = VOK_TRY(check_report_with_trace(
      ctx, element, deadline, request, expectation, &actionability::check_live_with_stability));
  return evidence_of(report);
}

AppResult<PreflightEvidence> stable_preflight(const RefActionContext& ctx,
                                              const NativeElement& element,
                                              const Deadline& deadline,
                                              const ActionRequest& request) {
  const ActionabilityReport first = VOK_TRY(check_report_with_trace(
      ctx, &element, deadline, request, StabilityExpectation::plain(ctx.entry.bounds_hash),
      &actionability::check_live_with_stability_or_gap));
  if (first.actionable) return evidence_of(first);
  // A stability gap: sample the live bounds until three agree over at least 34 ms.
  const clock::Instant start = clock::now();
  std::optional<Rect> previous;
  std::uint32_t count = 0;
  clock::Instant run_start = start;
  for (;;) {
    auto bounds = ctx.platform.live.get_element_bounds(element, deadline);
    if (!bounds) return std::unexpected(AppError(std::move(bounds).error()));
    const clock::Instant now = clock::now();
    if (*bounds) {
      const Rect& b = **bounds;
      const bool agrees = previous && std::fabs(b.x - previous->x) <= 0.5 &&
                          std::fabs(b.y - previous->y) <= 0.5 &&
                          std::fabs(b.width - previous->width) <= 0.5 &&
                          std::fabs(b.height - previous->height) <= 0.5;
      if (agrees) {
        ++count;
      } else {
        count = 1;
        run_start = now;
      }
      previous = b;
    } else {
      count = 0;
      previous.reset();
    }
    if (count > 2 && now - run_start > std::chrono::nanoseconds(33'999'999)) {
      const auto span =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - run_start).count();
      return check_actionability_with_trace(
          ctx, &element, deadline, request,
          StabilityExpectation::strict_from(
              previous, count, static_cast<std::uint64_t>(std::max<std::int64_t>(span, 0))));
    }
    if (deadline.is_expired())
      return std::unexpected(
          AppError(deadline.timeout_error().with_delivery(DeliveryDisposition::not_delivered)));
    clock::sleep_for(
        std::min<clock::Duration>(std::chrono::milliseconds(17), deadline.remaining()));
  }
}

AppResult<ActionResult> dispatch_resolved(const RefActionContext& ctx, const Deadline& deadline,
                                          ActionRequest request, const InteractionLease& lease) {
  if (!ctx.entry.process_instance || ctx.entry.process_instance->empty())
    return std::unexpected(
        AppError(errors::stale_ref_because("target process instance is unavailable")));
  const ProcessIdentity process{ctx.entry.pid, *ctx.entry.process_instance};
  const ActionKind kind = request.action.kind;
  const std::string action(request.action.name());

  auto resolved = ctx.platform.tree.resolve_element_strict(ctx.entry, deadline);
  if (!resolved) {
    AdapterError e = std::move(resolved).error();
    e.raise_delivery_to_not_delivered();
    emit_best_effort(ctx, "ref.resolve.error", deadline, [&] {
      return json::Value{{"ref", ctx.ref},
                         {"code", code_name(e.code())},
                         {"message", e.message()},
                         {"details", e.details() ? *e.details() : json::Value()}};
    });
    return std::unexpected(AppError(std::move(e)));
  }
  NativeHandle element = std::move(*resolved);
  emit_best_effort(ctx, "ref.resolve.ok", deadline, [&] { return json::Value{{"ref", ctx.ref}}; });

  auto preflight = stable_preflight(ctx, *element, deadline, request);
  if (!preflight) {
    AdapterError e = into_adapter_error(std::move(preflight).error());
    if (!is_recoverable_action(kind) || !failed_check(e, "visible"))
      return std::unexpected(AppError(std::move(e)));
    auto scrolled = ctx.platform.actions.scroll_ref_into_view(ctx.entry, *element, lease);
    if (!scrolled) {
      const AdapterError s = std::move(scrolled).error();
      emit_best_effort(ctx, "ref.scroll_into_view.error", deadline, [&] {
        return json::Value{
            {"ref", ctx.ref}, {"code", code_name(s.code())}, {"message", s.message()}};
      });
      return std::unexpected(AppError(attach_scroll_recovery_failure(std::move(e), s)));
    }
    if (*scrolled) {
      element = std::move(**scrolled);
    } else {
      auto again = ctx.platform.tree.resolve_element_strict(ctx.entry, deadline);
      if (!again) return std::unexpected(AppError(after_scroll(std::move(again).error())));
      element = std::move(*again);
    }
    preflight = stable_preflight(ctx, *element, deadline, request);
    if (!preflight)
      return std::unexpected(
          AppError(after_scroll(into_adapter_error(std::move(preflight).error()))));
  }
  const PreflightEvidence p = *preflight;

  if (p.delivery_route == 1) {
    request.allow_focus_change = false;
    request.allow_cursor_move = false;
  }
  request.point = p.verified_point;
  request.target_process = process;

  VOK_TRY(ctx.command.trace.emit_lazy(
      "action.dispatch.start", ctx.command.session_id,
      [&] {
        return json::Value{{"ref", ctx.ref}, {"action", action}};
      },
      deadline));
  before_dispatch(ctx, p, kind, lease);
  auto outcome =
      post_action::execute_verified_action(ctx.platform, *element, std::move(request), deadline);
  const DeliveryDisposition delivered =
      outcome ? delivery_of(outcome->disposition) : outcome.error().delivery();
  if (delivered == DeliveryDisposition::delivery_uncertain ||
      delivered == DeliveryDisposition::delivered_unverified ||
      delivered == DeliveryDisposition::delivered_verified) {
    std::optional<Point> destination =
        p.delivery_route == 2 && p.verified_point ? p.verified_point : p.action_point;
    if (destination)
      (void)cursor_overlay::submit(ctx.platform, ctx.command, p.bounds, is_click_like(kind),
                                   CursorPhase::effect, destination->x, destination->y);
  }
  if (!outcome) return std::unexpected(AppError(std::move(outcome).error()));
  ActionResult result = std::move(*outcome);
  if (collects_surfaces(kind)) result.surfaces = settled_surfaces(ctx, process, deadline);
  auto recorded = ctx.command.trace.emit_lazy(
      "action.dispatch.ok", ctx.command.session_id,
      [&] {
        return json::Value{{"ref", ctx.ref}, {"action", action}, {"result", to_json(result)}};
      },
      deadline);
  if (!recorded)
    return std::unexpected(AppError(trace_error_with_disposition(
        std::move(recorded).error(), DeliveryDisposition::delivered_unverified)));
  return result;
}

}  // namespace drovik_core::ref_action
