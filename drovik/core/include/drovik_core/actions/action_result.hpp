// The result of one executed element action, or of a system operation reported in the same
// vocabulary: the action's name, the steps taken, the surfaces it may have opened, the
// element's state read afterwards, free-form details and the delivery disposition.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "drovik_core/actions/action.hpp"
#include "drovik_core/system/records.hpp"
#include "drovik_core/tree/element_state.hpp"

namespace drovik_core {

struct ActionResult {
  std::string action;
  std::vector<ActionStep> steps;
  std::vector<SurfaceInfo> surfaces;
  std::optional<ElementState> post_state;
  std::optional<json::BoxedValue> details;
  DeliverySemantics disposition = DeliverySemantics::delivered_unverified;

  // A new result: delivered_unverified, nothing else.
  static ActionResult named(std::string action);
  // The disposition from the steps: not_delivered without a succeeded step; delivered_verified
  // when every succeeded step with a verdict was verified and one had a verdict;
  // delivered_unverified otherwise. Verified value kinds get the element_value details.
  static ActionResult from_execution(std::string_view action, std::vector<ActionStep> steps);
  ActionResult with_steps(std::vector<ActionStep> steps) &&;

  // The details object, made when absent; null when the details are not an object.
  json::Value* details_object();
  const json::Value* details_value() const { return details ? &**details : nullptr; }
};

// {"action", "post_state" (left out when absent), "steps" (left out when empty), "surfaces"
// (left out when empty), "details" (left out when absent), "disposition"}.
VOK_JSON_CODEC(ActionResult);
json::Value to_json(const ActionResult& result);

}  // namespace drovik_core
