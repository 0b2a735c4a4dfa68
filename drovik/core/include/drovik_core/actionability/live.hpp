// Actionability on live evidence: the ref's element read again through the platform, proved
// to be the same element (same role, same identity evidence), turned into evidence and
// checked. Every refusal here says nothing was delivered: a changed role or identity is
// STALE_REF with the snapshot hint, an undecidable identity APP_UNRESPONSIVE marked
// retryable, a platform without live reads ACTION_NOT_SUPPORTED.
#pragma once

#include <string>

#include "drovik_core/actionability/evaluate.hpp"
#include "drovik_core/refs/ref_entry.hpp"

namespace drovik_core {

// The inputs of one live evaluation, borrowed from the ref-action context.
struct LiveCheckContext {
  const Deadline& deadline;
  const RefEntry& entry;
  const NativeElement* element;
  const Platform& platform;
};

namespace actionability {

Result<ActionabilityEvidence> observe(const LiveCheckContext& context);
AdapterError stale_live_element(std::string message);
// An actionable report, or an error whose "unknown" delivery is raised to "not_delivered".
Result<ActionabilityReport> check_live_with_stability(const LiveCheckContext& context,
                                                      const ActionRequest& request,
                                                      const StabilityExpectation& expectation);
// The same, but a report whose only blocker is stability comes back as the report.
Result<ActionabilityReport> check_live_with_stability_or_gap(
    const LiveCheckContext& context, const ActionRequest& request,
    const StabilityExpectation& expectation);

using LiveCheck = Result<ActionabilityReport> (*)(const LiveCheckContext&, const ActionRequest&,
                                                  const StabilityExpectation&);

}  // namespace actionability
}  // namespace drovik_core
