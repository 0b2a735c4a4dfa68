// Rule selection: the bound rules a turn's prompt shows, within a token share, and the
// standing-guidance block that joins them to the project's instruction block.
//
// Rules marked `always` come first and are shown even beyond the share; the others are
// shown when they share terms with the task (see terms.hpp), best score first, as long as
// they fit. The block names every set given and ends with how many bound rules were left
// out and that `rules.lookup(query)` finds them. Pure computation; nothing is kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/rules/rule_set.hpp"
#include "vok_runtime/rules/instructions.hpp"

namespace vok_runtime::rules {

// The standing guidance of one turn, as the turn loop receives it.
struct RuleSelection {
  // The rules shown (set name, set version, rule id); after `with_project` the
  // instruction sections come first.
  std::vector<vok_core::rules::RuleRef> refs;
  std::string text;           // ready for the prompt; empty when nothing is bound
  std::uint64_t omitted = 0;  // bound rules (and instruction sections) not shown

  // The instructions' block, a blank line and this block (the instructions' alone when
  // this one is empty); their refs first; the omitted counts summed.
  RuleSelection with_project(const ProjectInstructions& instructions) &&;

  friend bool operator==(const RuleSelection&, const RuleSelection&) = default;
};

// The rules of `sets` (in the order the rule book resolved them) that a task shows within
// `share` tokens.
RuleSelection select(std::span<const vok_core::rules::RuleSet> sets, std::string_view task,
                     std::uint32_t share);

// The token share of the bound rules in a turn.
inline constexpr std::uint32_t kRuleShare = 400;

}  // namespace vok_runtime::rules
