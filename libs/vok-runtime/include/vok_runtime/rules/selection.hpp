// RuleSelection: the standing guidance one turn receives — the bound rules it was shown and
// the project's instruction sections, as one text for the system prompt, with a reference to
// every rule and section shown and the count of those held back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vok_core/rules/rule_set.hpp"

namespace vok_runtime::rules {

struct RuleSelection {
  std::vector<vok_core::rules::RuleRef> refs;  // shown, instruction sections first
  std::string text;                            // the block ready for the prompt
  std::uint64_t omitted = 0;                   // bound but not shown

  friend bool operator==(const RuleSelection&, const RuleSelection&) = default;
};

}  // namespace vok_runtime::rules
