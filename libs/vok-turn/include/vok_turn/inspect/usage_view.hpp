// UsageView: what a conversation has consumed (turns, tokens in and out, cached tokens, the
// largest request, model and tool calls, time, how full the last request's context was) and
// what it cost when prices are set; Pricing, the prices in dollars per million tokens.
//
// Prices are read once where the application is composed (`Pricing::from_env`, VOK_PRICE:
// "input,output[,cached]", pieces that do not parse skipped) and passed down as a value.
//
// The JSON codec (src/inspect/usage_view.cpp) fixes the members and their order, which the
// page reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vok_core/json/declare.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_runtime::session {
struct SessionUsage;
}  // namespace vok_runtime::session

namespace vok_turn::inspect {

struct Pricing {
  double input = 0;              // per million prompt tokens not served from the cache
  double output = 0;             // per million completion tokens
  std::optional<double> cached;  // per million cached prompt tokens; the input price if none

  // The cost in dollars: input × (prompt − cached, floor 0) + (cached price) × cached +
  // output × completion, over one million.
  double cost(std::uint64_t prompt_tokens, std::uint64_t cached_tokens,
              std::uint64_t completion_tokens) const;

  // The prices a VOK_PRICE text gives: its comma-separated pieces, trimmed, that parse as
  // numbers, in order; none for fewer than two, input and output for two, and the cached
  // price as well for three or more (the rest ignored).
  static std::optional<Pricing> parse(std::string_view text);
  // `parse` of VOK_PRICE; none when it is unset or not UTF-8.
  static std::optional<Pricing> from_env();

  friend bool operator==(const Pricing&, const Pricing&) = default;
};

struct UsageView {
  std::string model;
  std::uint32_t turns = 0;
  std::uint64_t prompt_tokens = 0;  // cached ones included
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t total_tokens = 0;  // prompt + completion
  std::uint32_t model_calls = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t duplicate_tool_calls = 0;
  std::uint32_t peak_prompt_tokens = 0;
  std::uint64_t elapsed_ms = 0;
  bool measured = true;  // the provider's own counts; true whenever there are no turns
  std::optional<std::pair<std::uint32_t, std::uint32_t>> context;  // last request: total, budget
  std::optional<double> cost;

  // The view of a conversation's usage: the counters of `usage`, the model's description,
  // the last request's total and budget when there was one, the cost when prices are set.
  static UsageView of(const vok_runtime::session::SessionUsage& usage, std::string model,
                      std::optional<std::pair<std::uint32_t, std::uint32_t>> context,
                      const std::optional<Pricing>& pricing);

  report::Report to_report() const;

  friend bool operator==(const UsageView&, const UsageView&) = default;
};
VOK_JSON_CODEC(UsageView);

}  // namespace vok_turn::inspect
