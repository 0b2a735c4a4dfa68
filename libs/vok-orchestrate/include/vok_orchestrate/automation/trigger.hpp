// What starts an automation's runs without a person pressing start (`Trigger`): nothing
// ("manual"), the occurrences of a schedule rule ("schedule", with its `When`), or signed
// deliveries to the automation's webhook ("webhook"). It is the draft's "trigger", so its
// compact bytes enter the draft digest.
//
// JSON: {"kind":"manual"}, {"kind":"schedule","when":{…}}, {"kind":"webhook"}: "kind" first,
// then "when" for a schedule, nothing else ever. Reading buffers the object first, so "kind"
// may stand anywhere; "manual" and "webhook" ignore other keys, "schedule" refuses any key
// but "when" ("unknown field `note`, expected `when`") and requires it. The rule is read by
// the schedule rule's own reader in the trigger's buffered content, so an overlong rule array
// fails with "invalid length 8, expected 7 elements in sequence". The array form is [kind]
// or ["schedule", rule]. Anything else fails with "internally tagged enum Trigger".
#pragma once

#include <variant>

#include "vok_core/json/declare.hpp"
#include "vok_core/schedule/when.hpp"

namespace vok_orchestrate::automation {

namespace trigger {

struct Manual {
  friend bool operator==(const Manual&, const Manual&) = default;
};
struct Schedule {
  vok_core::schedule::When when{};
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct Webhook {
  friend bool operator==(const Webhook&, const Webhook&) = default;
};

}  // namespace trigger

struct Trigger : std::variant<trigger::Manual, trigger::Schedule, trigger::Webhook> {
  using variant::variant;
  // The schedule form, or null.
  const trigger::Schedule* schedule() const { return std::get_if<trigger::Schedule>(this); }
};
VOK_JSON_CODEC(Trigger);

}  // namespace vok_orchestrate::automation
