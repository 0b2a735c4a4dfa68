// The meta-tools a turn answers itself, without the action engine: loading actions into the
// tool set, reading and searching stored evidence, notes and the working state, showing
// something beside the chat, and finding, proposing and acquiring capabilities.
//
// `answer_meta` is what a step's call walk runs for a call whose name is a meta-tool: it
// keeps the turn's set of meta-tool digests (a repeated evidence call is still answered, with
// a line saying so), counts progress and retrieved tokens, and hands the call to
// `handle_meta`. Argument errors and refusals are answers; only a store failure is an error.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/research.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/events/metrics.hpp"

namespace vok_store {
class Store;
}
namespace vok_tools {
class Adapter;
}
namespace vok_runtime::engine {
class Engine;
}
namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// What one meta-tool call works on, lent by the turn for the call.
struct MetaTurn {
  const engine::Engine& engine;  // the step's engine view: registry and store
  const profile::AgentProfile& profile;
  std::string_view project;
  std::vector<std::string>& loaded;                            // the loaded-action list
  std::vector<std::shared_ptr<vok_tools::Adapter>>& acquired;  // registered at the next step
  vok_core::research::ResearchState& state;
  events::Metrics& metrics;
  const events::EventSink& sink;
};

// The turn's record of the meta-tool calls it has answered.
struct MetaTally {
  std::set<std::string, std::less<>> digests;  // call digests of the name and arguments
  std::uint64_t progress = 0;                  // first calls that count as progress
};

// The line that opens the answer to a repeated evidence call.
inline constexpr std::string_view kRepeatedCall =
    "(you already made this exact call in this task; the result has not changed. Try "
    "something different or answer.)";

// One meta-tool call as the step's walk answers it. `retrieved` grows by the estimated tokens
// of an evidence or knowledge answer plus 4.
Result<std::string> answer_meta(const Harness& harness, MetaTurn& turn, MetaTally& tally,
                                const vok_model::ToolCall& call, std::uint32_t& retrieved);

// The meta-tool's own work: its events and the answer for the model.
Result<std::string> handle_meta(const Harness& harness, MetaTurn& turn,
                                const vok_model::ToolCall& call);

// Asks the person, through the harness's approval gate, whether a capability may be added;
// false without a gate, on a denial and when the turn is stopped during the wait.
bool approve_acquisition(const Harness& harness, const profile::AgentProfile& profile,
                         std::string_view need, const events::EventSink& sink);

// At most two lines of a stored artifact that hold the most words of the query, trimmed and
// cut to 200 characters; none for an unreadable, binary or over-8-MiB artifact.
std::vector<std::string> matching_lines(const vok_store::Store& store, std::string_view artifact,
                                        std::string_view query);

}  // namespace vok_runtime::harness
