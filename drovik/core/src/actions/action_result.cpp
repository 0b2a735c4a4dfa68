// ActionResult: the disposition derived from steps, and its JSON form.
#include "drovik_core/actions/action_result.hpp"

#include "util/json_value.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"

namespace drovik_core {

ActionResult ActionResult::named(std::string action) {
  ActionResult r;
  r.action = std::move(action);
  return r;
}

ActionResult ActionResult::from_execution(std::string_view action, std::vector<ActionStep> steps) {
  ActionResult r = named(std::string(action));
  bool any_succeeded = false;
  bool any_verdict = false;
  bool all_verified = true;
  for (const ActionStep& s : steps) {
    if (s.outcome != ActionStepOutcome::succeeded) continue;
    any_succeeded = true;
    if (s.verified) {
      any_verdict = true;
      all_verified = all_verified && *s.verified;
    }
  }
  if (!any_succeeded) {
    r.disposition = DeliverySemantics::not_delivered;
  } else if (any_verdict && all_verified) {
    r.disposition = DeliverySemantics::delivered_verified;
    if (action == "set-value" || action == "type" || action == "clear")
      r.details = json::Value{{"verification_scope", "element_value"},
                              {"application_commit", "not_verified"}};
  } else {
    r.disposition = DeliverySemantics::delivered_unverified;
  }
  r.steps = std::move(steps);
  return r;
}

ActionResult ActionResult::with_steps(std::vector<ActionStep> steps) && {
  this->steps = std::move(steps);
  return std::move(*this);
}

json::Value* ActionResult::details_object() {
  if (!details) details = json::Value::object();
  json::Value& v = **details;
  return v.is_object() ? &v : nullptr;
}

namespace {

constexpr auto kActionResult =
    json::record<ActionResult>("struct ActionResult", json::field("action", &ActionResult::action),
                               json::field("post_state", &ActionResult::post_state).optional(),
                               json::field("steps", &ActionResult::steps).optional(),
                               json::field("surfaces", &ActionResult::surfaces).optional(),
                               json::field("details", &ActionResult::details).optional(),
                               json::field("disposition", &ActionResult::disposition));

}  // namespace

VOK_JSON_CODEC_FROM(ActionResult, kActionResult)

json::Value to_json(const ActionResult& result) {
  return detail::to_json_value(result);
}

}  // namespace drovik_core
