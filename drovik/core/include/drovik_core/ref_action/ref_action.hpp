// The ref-action road: one element action on a ref an earlier snapshot made.
//
//   execute_entry_with_context     names the target "<role/path>" and runs the auto-wait
//   execute_with_auto_wait_and_lease
//                                  decides the deadline (the request's non-zero timeout, else
//                                  the standard 5 s), waits read-only until the target is
//                                  actionable (the poll loop), takes the pre-action picture,
//                                  takes the interaction lease, runs the single shot under it
//                                  and adds wait metrics, handing back the result with the
//                                  lease still held; or enriches an error with the target
//                                  process's state while time remains
//   execute_with_auto_wait         the same, then releases the lease and takes the
//                                  post-action picture
//   execute_single_shot            focuses the exact source window for headed input, then
//   dispatch_resolved              resolves strictly, runs the stable preflight (one scroll
//                                  into view cures a failed "visible"), travels the cursor,
//                                  performs the verified action and lists the surfaces it
//                                  opened
//
// The lease is held only around the single shot: the wait and the pictures run without it.
// Every platform call gets the operation's deadline or one derived from it, never a later
// one. Everything runs on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "drovik_core/actionability/live.hpp"
#include "drovik_core/actions/action_result.hpp"
#include "drovik_core/adapter/ops.hpp"
#include "drovik_core/context.hpp"
#include "drovik_core/perform/artifacts.hpp"
#include "drovik_core/session/interaction_lease.hpp"

namespace drovik_core::ref_action {

struct RefActionContext {
  const Platform& platform;
  const RefEntry& entry;
  std::string ref;  // "<role>" or "<role/0/3/1>"
  const CommandContext& command;
};

// "<" role, then "/" and each path index when the path is not empty, ">".
std::string ref_label_from_entry(const RefEntry& entry);

// What a passed check leaves for the dispatch.
struct PreflightEvidence {
  std::optional<Point> verified_point;
  std::optional<Point> action_point;
  std::optional<Rect> bounds;
  std::uint8_t delivery_route = 0;  // 0 none, 1 semantic (no physical input), 2 physical
};

// The traced actionability check: "actionability.check.start", then ".ok" or ".error".
AppResult<ActionabilityReport> check_report_with_trace(const RefActionContext& context,
                                                       const NativeElement* element,
                                                       const Deadline& deadline,
                                                       const ActionRequest& request,
                                                       const StabilityExpectation& expectation,
                                                       actionability::LiveCheck check);
AppResult<PreflightEvidence> check_actionability_with_trace(
    const RefActionContext& context, const NativeElement* element, const Deadline& deadline,
    const ActionRequest& request, const StabilityExpectation& expectation);

// The waiting loop's counters and evidence.
struct RefActionPollState {
  std::optional<std::uint64_t> observed_bounds_hash;
  std::optional<AdapterError> last_ambiguity;
  std::optional<json::BoxedValue> last_report;
  std::uint64_t resolve_attempts = 0;
  std::uint64_t preflight_attempts = 0;
  bool transient_ambiguity = false;
  std::optional<bool> live_read_incomplete;

  AdapterError attach_error_metrics(AdapterError error) const;
  void attach_wait_metrics(ActionResult& result, const InteractionLease& lease,
                           std::uint64_t lease_hold_ms) const;
  void attach_transient_ambiguity(ActionResult& result) const;
};

Result<RefActionPollState> execute_poll_loop(const RefActionContext& context,
                                             const ActionRequest& request,
                                             const Deadline& deadline);
AdapterError poll_timeout(const RefActionPollState& state, const Deadline& deadline);

AppResult<PreflightEvidence> stable_preflight(const RefActionContext& context,
                                              const NativeElement& element,
                                              const Deadline& deadline,
                                              const ActionRequest& request);
AppResult<ActionResult> dispatch_resolved(const RefActionContext& context, const Deadline& deadline,
                                          ActionRequest request, const InteractionLease& lease);
Result<ActionResult> execute_single_shot(const RefActionContext& context, ActionRequest request,
                                         const Deadline& deadline, const InteractionLease& lease);

using SingleShot = Result<ActionResult> (*)(const RefActionContext&, ActionRequest, const Deadline&,
                                            const InteractionLease&);

trace::CaptureOutcome capture_pre_artifact(const CommandContext& command, const Platform& platform,
                                           const RefEntry& entry, const Deadline& deadline);
void finish_artifacts(const RefActionContext& context, const Deadline& deadline,
                      const trace::CaptureOutcome& pre);

// What the auto-wait hands back before the lease is let go: the result, the lease still held
// (empty once released), the pre-action picture, when the single shot began, and the
// operation's deadline (for the post-action picture).
struct LeasedAction {
  ActionResult result;
  std::optional<InteractionLease> lease;
  trace::CaptureOutcome pre;
  clock::Instant start;
  Deadline deadline;
};
Result<LeasedAction> execute_with_auto_wait_and_lease(
    const RefActionContext& context, ActionRequest request,
    SingleShot single_shot = &execute_single_shot);
// execute_with_auto_wait_and_lease, then the lease released and the post-action picture taken.
Result<ActionResult> execute_with_auto_wait(const RefActionContext& context, ActionRequest request,
                                            SingleShot single_shot = &execute_single_shot);
Result<ActionResult> execute_entry_with_context(const Platform& platform, const RefEntry& entry,
                                                ActionRequest request,
                                                const CommandContext& command);

// ---- wait evidence and process state ----

// The error's details list a check of that name with status "fail".
bool failed_check(const AdapterError& error, std::string_view check);
AdapterError attach_scroll_recovery_failure(AdapterError error, const AdapterError& scroll);
AdapterError after_scroll(AdapterError error);
AdapterError enrich_with_process_state(const Platform& platform, const RefEntry& entry,
                                       AdapterError error, const Deadline& deadline);
AdapterError attach_process_state_detail(AdapterError error, const ProcessState& state);

}  // namespace drovik_core::ref_action
