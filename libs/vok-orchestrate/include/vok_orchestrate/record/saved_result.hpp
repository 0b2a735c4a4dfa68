// SavedResult: the result of an agent turn that answers tracked work, stored so that the work
// is not repeated: after a restart, or when the same work is driven again, the stored result is
// turned back into the turn's outcome instead of running the agent again. Stored under
// "orch_work_result" keyed by the task id.
//
// JSON: an object with its twelve keys in this order, all required (other keys are ignored):
// conversation, index, input, answer, cited, metrics, steps, trivial, cancelled, interrupted,
// steered, ran_out; or an array of the twelve values in that order ("struct SavedResult").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::record {

inline constexpr std::string_view kSavedResultKind = "orch_work_result";

struct SavedResult {
  std::string conversation;  // the conversation whose turn produced it
  std::uint32_t index = 0;   // that turn's number in the conversation
  std::string input;
  std::string answer;
  std::vector<vok_core::InvocationId> cited;
  vok_runtime::events::Metrics metrics;
  std::uint64_t steps = 0;
  bool trivial = false;
  bool cancelled = false;
  bool interrupted = false;
  std::vector<std::string> steered;
  bool ran_out = false;

  // The result `outcome` of the turn running in `conversation`, with its input: its index is
  // the turn's number, the conversation's count of turns recorded before it.
  static SavedResult capture(const vok_runtime::session::Session& conversation,
                             std::string_view input,
                             const vok_runtime::harness::HarnessOutcome& outcome);
  // The turn's outcome again, with an empty working state.
  vok_runtime::harness::HarnessOutcome outcome() const;

  friend bool operator==(const SavedResult&, const SavedResult&) = default;
};
VOK_JSON_CODEC(SavedResult);

// The task's saved result in `store`, none, or why it cannot be read.
Result<std::optional<SavedResult>> saved_result(const vok_store::Store& store,
                                                std::string_view task);

}  // namespace vok_orchestrate::record
