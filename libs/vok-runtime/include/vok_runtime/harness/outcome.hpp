// HarnessOutcome: what a finished agent turn returns, as far as the conversation that
// records it reads it. The turn loop fills it; the conversation stores the answer, the cited
// calls, the steering taken in, the counters and the way the turn ended.
#pragma once

#include <string>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_runtime::harness {

struct HarnessOutcome {
  std::string answer;                         // empty when the turn was cancelled
  std::vector<vok_core::InvocationId> cited;  // calls whose results the answer used, in order
  std::vector<std::string> steered;           // steering texts delivered during the turn
  events::Metrics metrics;                    // the turn's finished counters
  bool cancelled = false;                     // the turn stopped on cancellation
  bool interrupted = false;                   // the stop came from the application stopping
  // The turn stopped at its step limit. The turn loop sets it from the way its step loop
  // ended (a step-limit stop only, not any forced answer).
  bool ran_out = false;
};

}  // namespace vok_runtime::harness
