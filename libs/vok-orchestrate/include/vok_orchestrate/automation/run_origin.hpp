// What started one automation run (`RunOrigin`): a manual start of the automation
// ("manual", `request`), a due schedule occurrence ("schedule", `schedule`, `slot_ms`), a
// manual run of a schedule ("schedule_manual", `schedule`, `request`), or a verified webhook
// delivery ("webhook", `endpoint`, `source`, `account`, `event`). The origin is the run's
// trigger identity, so one trigger never starts two runs:
//   run_id        "ar-" and the BLAKE3 hex of the compact JSON [project, automation, origin];
//   input_digest  "v1:" and the BLAKE3 hex of [automation, revision (manual origins only;
//                 null otherwise), origin, inputs]: what the run was asked to do, so a
//                 repeated trigger is told from a conflicting one;
//   validate      each identifying text at most 256 bytes, not blank, no control character,
//                 else "an execution needs a bounded trigger identity".
//
// JSON: "kind" first, then the variant's keys, all required; reading refuses any other key
// (including a second "kind"); the array form is [kind, fields…], exactly as many as the
// variant has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_orchestrate::automation {

namespace origin {

struct Manual {
  std::string request{};
  friend bool operator==(const Manual&, const Manual&) = default;
};
struct Schedule {
  std::string schedule{};
  std::uint64_t slot_ms = 0;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct ScheduleManual {
  std::string schedule{};
  std::string request{};
  friend bool operator==(const ScheduleManual&, const ScheduleManual&) = default;
};
struct Webhook {
  std::string endpoint{};
  std::string source{};
  std::string account{};
  std::string event{};
  friend bool operator==(const Webhook&, const Webhook&) = default;
};

}  // namespace origin

struct RunOrigin
    : std::variant<origin::Manual, origin::Schedule, origin::ScheduleManual, origin::Webhook> {
  using variant::variant;

  // Nothing, or `NotAllowed` kUnboundedTrigger (text.hpp).
  Status validate() const;
  Result<std::string> input_digest(std::string_view automation, std::uint64_t revision,
                                   const Inputs& inputs) const;
  Result<std::string> run_id(std::string_view project, std::string_view automation) const;
};
VOK_JSON_CODEC(RunOrigin);

}  // namespace vok_orchestrate::automation
