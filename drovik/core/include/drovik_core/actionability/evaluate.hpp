// One actionability evaluation over live evidence read a moment earlier: the checks the
// action needs, in order, asking the platform only for hit tests (and one pointer probe).
// `finish` turns a report that is not actionable into the not-actionable error, whose code
// says whether waiting can help: ACTION_FAILED (it may still become actionable),
// ACTION_NOT_SUPPORTED (it cannot take the action as targeted), POLICY_DENIED (the policy
// forbids the input it needs). That error always says nothing was delivered.
#pragma once

#include <cstdint>
#include <optional>

#include "drovik_core/actionability/report.hpp"
#include "drovik_core/actions/action.hpp"
#include "drovik_core/adapter/ops.hpp"

namespace drovik_core {

// What the "stable" check compares the live bounds with: the plain expectation from a ref's
// stored fingerprint (one sample, not strict), or a strict one after stable bounds were
// sampled.
struct StabilityExpectation {
  std::optional<std::uint64_t> expected_hash;
  std::optional<Rect> bounds;
  std::uint64_t span_ms = 0;
  std::uint32_t samples = 1;
  bool strict = false;

  static StabilityExpectation strict_from(std::optional<Rect> bounds, std::uint32_t samples,
                                          std::uint64_t span_ms);
  static StabilityExpectation plain(std::optional<std::uint64_t> expected_hash) {
    return {expected_hash, std::nullopt, 0, 1, false};
  }
};

// The element's handle (possibly absent) with the platform that made it.
struct LiveHandle {
  const NativeElement* element = nullptr;
  LiveReadOps* platform = nullptr;
};

Result<ActionabilityReport> build_report(const StabilityExpectation& expectation,
                                         const ActionabilityEvidence& evidence,
                                         const ActionRequest& request, const LiveHandle& handle,
                                         const Deadline& deadline);
Result<ActionabilityReport> finish(const ActionabilityEvidence& evidence,
                                   const ActionRequest& request, ActionabilityReport report);
// The report itself when the only blocker is stability (a gap the caller closes by sampling
// bounds); otherwise `finish` of it.
Result<ActionabilityReport> check_with_stability_or_gap(const StabilityExpectation& expectation,
                                                        const ActionabilityEvidence& evidence,
                                                        const ActionRequest& request,
                                                        const LiveHandle& handle,
                                                        const Deadline& deadline);

}  // namespace drovik_core
