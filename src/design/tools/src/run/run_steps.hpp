// The steps every run of a design adapter takes before its action is looked at, and the small
// helpers the actions of both adapters share: tool errors from messages, and the blocking
// work of a step guarded so that a step that throws becomes a tool error instead of leaving
// the run.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "vok_core/json/value.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design_tools/source/source.hpp"
#include "vok_tools/action_output.hpp"
#include "vok_tools/error.hpp"
#include "vok_tools/run_ctx.hpp"

namespace vok_design_tools::detail {

using vok_core::json::Value;

// A tool error with `text`.
inline vok_tools::AdapterError tool_error(std::string_view text) {
  return vok_tools::AdapterError::Tool{std::string(text)};
}

// What the common steps give a run: the project's record source (its owner is the project
// every design operation takes) and the engine.
struct Opened {
  std::shared_ptr<CoreSource> source;
  std::string owner;
  std::shared_ptr<const Engine> engine;
};

// The project in the run context ("Project context is unavailable"), its record source and the
// engine (their messages), and no other claim on the "design" namespace for the project
// ("Design tool namespace is unavailable").
vok_tools::Result<Opened> open_run(const DesignSource& design, const vok_tools::RunCtx& ctx);

// The outcome of one step of blocking work: its value, or its message as a tool error; a step
// that throws is "Design task failed: " and what it threw.
template <class F>
auto blocking(F&& step) -> vok_tools::Result<typename std::invoke_result_t<F>::value_type> {
  using T = typename std::invoke_result_t<F>::value_type;
  try {
    auto r = step();
    if (!r) return std::unexpected(tool_error(r.error().message()));
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  } catch (const std::exception& e) {
    return std::unexpected(tool_error(std::string("Design task failed: ") + e.what()));
  }
}

// The turn of `owner`'s reads in this process: held while one list or read runs, so reads
// of the same project wait for each other instead of finding its lock busy.
std::unique_lock<std::mutex> read_turn(SourceState& state, std::string_view owner);

// The input's `after` member when it is text; anything else lists from the start.
std::optional<std::string> after_of(const Value& input);

// An output holding `json` only.
inline vok_tools::ActionOutput output(Value json) {
  return vok_tools::ActionOutput(std::move(json));
}

// The answer of `design.propose`: the stored proposal, the draft's design, revision and
// summary, "committed": false and what must happen next.
Value proposal_output(const vok_design::model::Proposal& proposal,
                      const vok_design::model::ProposalDraft& draft);

}  // namespace vok_design_tools::detail
