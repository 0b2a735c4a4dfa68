// HarnessOutcome: what a finished agent turn returns: the answer, the cited calls, the
// working state as stored at the end, the steering taken in, the counters and the way the
// turn ended. The conversation that records the turn stores most of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/research.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_runtime::harness {

struct HarnessOutcome {
  std::string answer;                         // empty when the turn was cancelled
  std::vector<vok_core::InvocationId> cited;  // calls whose results the answer used, in order
  vok_core::research::ResearchState state;    // the working state as stored at the end
  std::vector<std::string> steered;           // steering texts delivered during the turn
  events::Metrics metrics;                    // the turn's finished counters
  std::uint64_t steps = 0;                    // steps the turn ran (its last step's index)
  bool trivial = false;                       // classified as a short question
  bool cancelled = false;                     // the turn stopped on cancellation
  bool interrupted = false;                   // the stop came from the application stopping
  // The step loop ended without an accepted answer (step limit or no progress), so the
  // answer was forced.
  bool forced = false;
  // The turn stopped at its step limit. The turn loop sets it from the way its step loop
  // ended (a step-limit stop only, not any forced answer).
  bool ran_out = false;
};

}  // namespace vok_runtime::harness
