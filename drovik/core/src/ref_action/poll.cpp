// The read-only waiting loop before the lease, its timeout and its metrics.
#include "drovik_core/observe/strict_resolution.hpp"
#include "drovik_core/ref_action/ref_action.hpp"
#include "drovik_core/refs/identity.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/saturating.hpp"

namespace drovik_core::ref_action {

namespace {

json::Value with_keys(const json::Value* details, const char* wrapper, json::Value keys) {
  json::Value out;
  if (!details) {
    out = json::Value::object();
  } else if (details->is_object()) {
    out = *details;
  } else {
    out = json::Value{{wrapper, *details}};
  }
  for (auto& [k, v] : keys.items()) out[k] = std::move(v);
  return out;
}

std::uint64_t elapsed_ms(const Deadline& d) {
  const auto e = clock::now() - d.started();
  return e.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(e).count());
}

std::uint64_t pointer_u64(const json::Value* report, const char* pointer) {
  if (!report) return 0;
  const json::Value::json_pointer p(pointer);
  if (!report->contains(p)) return 0;
  const json::Value& v = (*report)[p];
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}

bool details_say(const json::Value* d, const char* key, const json::Value& value) {
  if (!d || !d->is_object()) return false;
  const auto it = d->find(key);
  return it != d->end() && *it == value;
}

void emit_resolve_error(const RefActionContext& ctx, const AdapterError& e,
                        const Deadline& deadline) {
  // Best effort: a failure to record the resolution is ignored.
  (void)ctx.command.trace.emit_lazy(
      "ref.resolve.error", ctx.command.session_id,
      [&] {
        return json::Value{{"ref", ctx.ref},
                           {"code", code_name(e.code())},
                           {"message", e.message()},
                           {"details", e.details() ? *e.details() : json::Value()}};
      },
      deadline);
}

}  // namespace

AdapterError RefActionPollState::attach_error_metrics(AdapterError error) const {
  json::Value details =
      with_keys(error.details(), "error_details",
                json::Value{{"auto_wait",
                             {{"read_only_resolve_attempts", resolve_attempts},
                              {"read_only_preflight_attempts", preflight_attempts}}}});
  error.set_details_keeping_retry(std::move(details));
  return error;
}

void RefActionPollState::attach_wait_metrics(ActionResult& result, const InteractionLease& lease,
                                             std::uint64_t lease_hold_ms) const {
  result.details = with_keys(result.details_value(), "action_details",
                             json::Value{{"auto_wait",
                                          {{"read_only_resolve_attempts", resolve_attempts},
                                           {"read_only_preflight_attempts", preflight_attempts},
                                           {"lease_contention_count", lease.contention_count()},
                                           {"lease_hold_ms", lease_hold_ms}}}});
}

void RefActionPollState::attach_transient_ambiguity(ActionResult& result) const {
  if (!transient_ambiguity) return;
  result.details = with_keys(result.details_value(), "action_details",
                             json::Value{{"transient_ambiguity", true}});
}

AdapterError poll_timeout(const RefActionPollState& state, const Deadline& deadline) {
  const std::uint64_t elapsed = elapsed_ms(deadline);
  const json::Value* last = state.last_report ? &**state.last_report : nullptr;
  if (state.live_read_incomplete == true) {
    const json::Value* stats = nullptr;
    json::Value holder;
    if (last && last->is_object() && last->contains("report") && (*last)["report"].is_object() &&
        (*last)["report"].contains("query_stats")) {
      holder = (*last)["report"]["query_stats"];
      stats = &holder;
    }
    AdapterError e(ErrorCode::action_failed,
                   "Live reads were incomplete before actionability could be determined");
    e = std::move(e)
            .with_suggestion(
                "Re-snapshot the window and act on a fresh ref once live reads are complete.")
            .with_details(json::Value{
                {"kind", "live_read_incomplete"},
                {"retryable", false},
                {"timeout_ms", deadline.timeout_ms()},
                {"elapsed_ms", elapsed},
                {"native_read_failures", pointer_u64(stats, "/reads/native_read_failures")},
                {"nodes_visited", pointer_u64(stats, "/traversal/nodes_visited")},
                {"last_report", last ? *last : json::Value()}})
            .with_delivery(DeliveryDisposition::not_delivered);
    return e;
  }
  if (state.last_ambiguity) {
    AdapterError e = *state.last_ambiguity;
    const json::Value* d = e.details();
    json::Value details;
    if (!d || d->is_object()) {
      details = d ? *d : json::Value::object();
      details["elapsed_ms"] = elapsed;
      if (state.transient_ambiguity) details["transient_ambiguity"] = true;
    } else {
      details = json::Value{{"error_details", *d}, {"elapsed_ms", elapsed}};
    }
    e.set_details_keeping_retry(std::move(details));
    return e;
  }
  json::Value details = {{"kind", "actionability_timeout"},
                         {"timeout_ms", deadline.timeout_ms()},
                         {"elapsed_ms", elapsed}};
  if (last) details["last_report"] = *last;
  if (state.transient_ambiguity) details["transient_ambiguity"] = true;
  AdapterError e = errors::timeout("Target did not become actionable within the wait budget");
  e = std::move(e)
          .with_details(std::move(details))
          .with_delivery(DeliveryDisposition::not_delivered);
  return e;
}

Result<RefActionPollState> execute_poll_loop(const RefActionContext& ctx,
                                             const ActionRequest& request,
                                             const Deadline& deadline) {
  RefActionPollState state;
  if (!request.allow_focus_change && !request.allow_cursor_move)
    state.observed_bounds_hash = ctx.entry.bounds_hash;
  for (;;) {
    state.resolve_attempts = vok_core::saturating_add(state.resolve_attempts, 1);
    auto resolved =
        resolve_within_deadline(ctx.platform.tree, &strict_resolver, ctx.entry, deadline);
    if (!resolved) {
      AdapterError e = std::move(resolved).error();
      e.raise_delivery_to_not_delivered();
      const ErrorCode code = e.code();
      const bool transient =
          e.retry() == RetryDisposition::safe &&
          (code == ErrorCode::ambiguous_target || code == ErrorCode::timeout ||
           code == ErrorCode::app_unresponsive ||
           (code == ErrorCode::stale_ref && !details_say(e.details(), "complete", true)));
      if (!transient) {
        emit_resolve_error(ctx, e, deadline);
        return std::unexpected(std::move(e));
      }
      state.live_read_incomplete = false;
      if (code == ErrorCode::ambiguous_target) {
        state.transient_ambiguity = true;
        if (details_say(e.details(), "complete", true)) state.last_ambiguity = e;
      }
      state.last_report = json::Value{{"phase", "resolve"},
                                      {"code", code_name(code)},
                                      {"message", e.message()},
                                      {"details", e.details() ? *e.details() : json::Value()}};
      clock::sleep_for(
          std::min<clock::Duration>(std::chrono::milliseconds(100), deadline.remaining()));
      continue;
    }
    if (std::holds_alternative<ResolveExpired>(*resolved))
      return std::unexpected(poll_timeout(state, deadline));
    const NativeHandle element = std::move(std::get<NativeHandle>(*resolved));
    (void)ctx.command.trace.emit_lazy(
        "ref.resolve.ok", ctx.command.session_id,
        [&] {
          return json::Value{{"ref", ctx.ref}};
        },
        deadline);
    state.last_ambiguity.reset();
    if (deadline.is_expired()) return std::unexpected(poll_timeout(state, deadline));

    state.preflight_attempts = vok_core::saturating_add(state.preflight_attempts, 1);
    const StabilityExpectation expectation{state.observed_bounds_hash, std::nullopt, 0, 1, true};
    auto checked =
        check_actionability_with_trace(ctx, element.get(), deadline, request, expectation);
    if (checked) {
      if (!deadline.is_expired()) return state;
      return std::unexpected(poll_timeout(state, deadline));
    }
    AdapterError e = into_adapter_error(std::move(checked).error());
    if ((request.headed() && failed_check(e, "receives_events")) ||
        (is_recoverable_action(request.action.kind) && failed_check(e, "visible") &&
         !failed_check(e, "enabled")))
      return deadline.is_expired()
                 ? Result<RefActionPollState>(std::unexpected(poll_timeout(state, deadline)))
                 : Result<RefActionPollState>(state);
    switch (e.code()) {
      case ErrorCode::perm_denied:
      case ErrorCode::app_not_found:
      case ErrorCode::action_not_supported:
      case ErrorCode::stale_ref:
      case ErrorCode::ambiguous_target:
      case ErrorCode::invalid_args:
      case ErrorCode::policy_denied:
      case ErrorCode::internal:
        return std::unexpected(std::move(e));
      default:
        break;
    }
    if (e.retry() == RetryDisposition::unsafe) return std::unexpected(std::move(e));
    if (e.code() == ErrorCode::timeout && deadline.is_expired())
      return std::unexpected(poll_timeout(state, deadline));
    const bool stable_failed = failed_check(e, "stable");
    const json::Value* d = e.details();
    const bool incomplete =
        details_say(d, "kind", "live_element_evidence") && details_say(d, "complete", false);
    state.live_read_incomplete = state.live_read_incomplete != false && incomplete;
    if (d && d->is_object()) {
      const auto h = d->find("observed_bounds_hash");
      if (h != d->end() && h->is_number_unsigned())
        state.observed_bounds_hash = h->get<std::uint64_t>();
    }
    if (d) state.last_report = json::Value{{"phase", "preflight"}, {"report", *d}};
    if (deadline.is_expired()) return std::unexpected(poll_timeout(state, deadline));
    const auto interval =
        stable_failed ? std::chrono::milliseconds(16) : std::chrono::milliseconds(100);
    clock::sleep_for(std::min<clock::Duration>(interval, deadline.remaining()));
  }
}

}  // namespace drovik_core::ref_action
