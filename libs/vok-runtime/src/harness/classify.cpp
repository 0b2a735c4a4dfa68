// Trivial-turn classification and the optional plan drafted before a turn's first step.
#include "vok_runtime/harness/classify.hpp"

#include <utility>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/profile/agent_profile.hpp"

namespace vok_runtime::harness {

namespace {

// A query of 14 words can still be trivial; one of 15 cannot, since the test below is `>=`.
constexpr std::size_t kTrivialWords = 15;
constexpr std::size_t kMaxPlanSteps = 6;
// Counted in bytes, not characters, and after the list marks are gone: "- go" leaves 2 bytes and
// is dropped.
constexpr std::size_t kMinStepBytes = 4;

// `s` without every leading character that `strip` takes off, then white space trimmed.
template <class Strip>
std::string_view strip_front(std::string_view s, Strip strip) {
  // `strip` returns the byte length of one leading mark, or 0 to end the loop. White space is
  // trimmed only afterwards, so "-- a" becomes "a" but "- - a" becomes "- a".
  for (;;) {
    const std::size_t n = strip(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  return vok_core::text::trim_white_space(s);
}

}  // namespace

bool classify_trivial(std::string_view query, std::span<const std::string> markers) {
  const std::string lowered = vok_core::text::ascii_lower(query);
  if (vok_core::text::split_white_space(lowered).size() >= kTrivialWords) return false;
  // Only the query is lowered, so a marker has to be in lower case to match. It is sought as a
  // substring, so "plan" also matches "planet", and an empty marker would match every query.
  for (const std::string& marker : markers) {
    if (lowered.find(marker) != std::string::npos) return false;
  }
  return true;
}

std::vector<std::string> plan_steps(std::string_view reply) {
  std::vector<std::string> steps;
  while (!reply.empty() && steps.size() < kMaxPlanSteps) {
    const std::size_t end = reply.find('\n');
    std::string_view line = reply.substr(0, end);
    // Without a further newline the rest becomes empty, which ends the loop after this last line.
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = vok_core::text::trim_white_space(line);
    // Bullets go before numbers, so "- 1. Read logs" becomes "Read logs", while "1. - Read logs"
    // keeps its dash.
    line = strip_front(line, [](std::string_view s) -> std::size_t {
      if (s.starts_with('-') || s.starts_with('*')) return 1;
      // The bullet takes three bytes in UTF-8; removing fewer would leave a broken character at
      // the front.
      if (s.starts_with("\u2022")) return 3;
      return 0;
    });
    line = strip_front(line, [](std::string_view s) -> std::size_t {
      // A line such as "12." is used up entirely, and `front` on an empty view is undefined.
      if (s.empty()) return 0;
      const char c = s.front();
      return (c >= '0' && c <= '9') || c == '.' || c == ')' ? 1 : 0;
    });
    if (line.size() >= kMinStepBytes) steps.emplace_back(line);
  }
  return steps;
}

PlanDraft draft_plan(const Harness& harness, const profile::AgentProfile& profile,
                     std::string_view input, std::uint32_t budget, const ModelCaller& call,
                     const events::EventSink& sink) {
  const std::string& planner = profile.prompts.planner;
  const SharedMessages messages =
      share(std::vector{vok_model::Message::user("Goal: " + std::string(input))});
  sink(events::HarnessEvent{
      events::HarnessEvent::Context{.report = events::plan_report(planner, input, budget)}});
  const ModelCallInput request{.role = events::CallRole::Plan,
                               .system = planner,
                               .messages = messages,
                               .tools = {},
                               .stream = false,
                               .raw_reply = nullptr,
                               .memory_check = {}};
  // The outcome has three layers: no value when the wait was cancelled, an error when the call
  // failed, and an empty optional when the call itself saw the stop. A failure gives an empty plan
  // with `stopped` false, so the caller can tell it from a stop.
  auto outcome = harness.cancellable(
      [&](const vok_os::sync::CancelToken&) -> ModelOutcome { return call(request); });
  if (!outcome) return PlanDraft{.stopped = true, .steps = {}};
  if (!outcome->has_value()) return PlanDraft{};  // the call logged its failure
  const std::optional<vok_model::Completion>& reply = **outcome;
  if (!reply) return PlanDraft{.stopped = true, .steps = {}};
  return PlanDraft{.stopped = false, .steps = plan_steps(reply->text)};
}

bool adopt_plan(vok_core::research::ResearchState& state, std::vector<std::string> steps,
                const events::EventSink& sink) {
  if (steps.empty()) return false;
  // The event copies the steps, so it must be built before they are moved into the state.
  sink(events::HarnessEvent{events::HarnessEvent::Plan{.steps = steps}});
  state.next_actions = std::move(steps);
  return true;
}

}  // namespace vok_runtime::harness
