// The opening of a turn before its first step: whether the request is trivial (a short
// request with no marker word: no plan, relaxed reply checks, no critic), and, for a turn
// that is not, the short plan one extra model call drafts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/research.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/model_call.hpp"

namespace vok_runtime::profile {
struct AgentProfile;
}

namespace vok_runtime::harness {

class Harness;

// Trivial: the query, with ASCII letters lower-cased, has fewer than 15 words (split at
// Unicode white space) and holds none of `markers` as a plain substring (markers are used
// as they stand, so a marker with capitals never matches).
bool classify_trivial(std::string_view query, std::span<const std::string> markers);

// The steps of a planner's reply: per line, list marks ("-", "*", "•") and then numbering
// (digits, ".", ")") taken off the front with white space trimmed around them; a rest of at
// least 4 bytes is a step. At most 6 steps; later lines are not read.
std::vector<std::string> plan_steps(std::string_view reply);

// What drafting the plan gave: stopped when the turn was stopped meanwhile; otherwise the
// steps, empty when there is no plan (the call failed or gave no usable line).
struct PlanDraft {
  bool stopped = false;
  std::vector<std::string> steps;
};

// Asks the fast model for a plan of `input`: emits the plan call's `context` event (role
// "plan", counted against `budget`), then calls the model through `call` with the profile's
// planner prompt and the one message "Goal: {input}", no tools and no streaming, inside
// `Harness::cancellable`. A failed call gives no plan; the call itself logs its failure.
PlanDraft draft_plan(const Harness& harness, const profile::AgentProfile& profile,
                     std::string_view input, std::uint32_t budget, const ModelCaller& call,
                     const events::EventSink& sink);

// Puts a drafted plan into the working state: for at least one step, emits `plan` with the
// steps and makes them the state's next actions (replacing them), and answers true: the
// state must then be stored. No steps: nothing happens, false.
bool adopt_plan(vok_core::research::ResearchState& state, std::vector<std::string> steps,
                const events::EventSink& sink);

}  // namespace vok_runtime::harness
