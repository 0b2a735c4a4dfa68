// The rules tool: how an agent reaches the bound rules its prompt did not show.
//
//   rules.lookup  {query, limit?}  the bound rules matching a query, best first (at most
//                                  `limit`, 8 unless a non-negative whole number is given):
//                                  {"query":..,"count":..,"rules":[entry..]}
//   rules.get     {id}             one bound rule by id (the first set holding it): its entry
//
// An entry is {"set":..,"version":..,"id":..,"text":..,"tags":[..]}. Both actions only
// read; the tool holds the rule sets resolved for its turn and nothing else, so calls may
// run at the same time. It is registered for a turn only when a set is bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vok_core/rules/rule_set.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_runtime::rules {

class RulesTool final : public vok_tools::Adapter {
 public:
  // The sets resolved for the turn, in resolution order.
  explicit RulesTool(std::vector<vok_core::rules::RuleSet> sets) : sets_(std::move(sets)) {}

  // "rules".
  std::string name() override;
  // rules.lookup, then rules.get.
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, made once and shared.
  vok_tools::ActionList action_list() override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;

 private:
  const std::vector<vok_core::rules::RuleSet> sets_;
};

}  // namespace vok_runtime::rules
