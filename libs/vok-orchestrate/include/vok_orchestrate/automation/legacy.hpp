// Adopting an older task schedule (a schedule record with a task and no `target`) as an
// automation: the records and rules the three moments of an adoption share.
//
//   projection  the editor asks what the schedule would be as an automation: a draft of one
//               agent step doing the task and one result step (`projected_draft`), the task's
//               settings a draft has no place for (`policies_of`) and the schedule's version
//               (`LegacyProjection`, written only, never stored);
//   save        the person saves that draft with a `LegacyAdoption` (revision.hpp); the save
//               takes the policies again from the schedule as it is then, refused when it
//               changed since the projection (`adoption_current`), stores them in the new
//               revision and names the schedule in the definition;
//   activation  `validate_source` checks, inside the activation's transaction, that the
//               schedule still has the configuration the policies were taken from, unless it
//               already runs this automation; activation then takes the schedule over.
//
// `config_digest` ties them together: "v1:" and the BLAKE3 hex of the compact JSON array
// [agent, task, when, if_missed, overlap, retries, own_agent, paused]. The id, project,
// version, wording, times, counters and target are left out, so only a change of what the
// schedule does changes it; pausing does, and resuming gives the old digest back.
//
// The orchestrator's operations over a project (`CoreAutomations::legacy_schedule`,
// `legacy_policies`, `legacy_automation`, roles/automations.hpp) read the rule book and the
// project's artifacts around these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/rules/binding.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/schedule/record.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::automation {

// The proposal for one schedule: the policies it gives now, the id as asked for, the version
// read and the draft. JSON: {"policies","schedule","version","draft"}, written only.
struct LegacyProjection {
  LegacyPolicies policies{};
  std::string schedule{};
  std::uint64_t version = 0;
  Draft draft{};

  friend bool operator==(const LegacyProjection&, const LegacyProjection&) = default;
};
VOK_JSON_CODEC(LegacyProjection);

namespace legacy_automation {

// The id of the draft's agent step that carries the policies, and of its result step.
inline constexpr std::string_view kWorkStep = "legacy-work";
inline constexpr std::string_view kResultStep = "legacy-result";
// The wait between two attempts of an adopted task, whatever the task said.
inline constexpr std::uint64_t kRetryDelayMs = 300'000;
// The longest name a projected draft takes from the task's objective.
inline constexpr std::size_t kNameLimit = 200;

// The schedule's configuration digest (above); the writer's error as a JSON error.
Result<std::string> config_digest(const schedule::ScheduleRecord& schedule);

// The checks that the schedule `id` can be adopted, in the caller's transaction (which they
// only read): "the schedule is unavailable", "this schedule already runs an automation",
// "this schedule shares a board item; use its existing controls to preserve that grouping",
// "the result conversation is unavailable in this project". The schedule as read.
Result<schedule::ScheduleRecord> adoptable_in(vok_store::records::RecordTransaction& tx,
                                              std::string_view id);

// Whether the schedule (with configuration digest `digest`) is what the person reviewed: the
// digest equals the adoption's `config` when it carries one, else the version its `expected`;
// otherwise "the schedule changed; review it before saving".
Status adoption_current(const schedule::ScheduleRecord& schedule, std::string_view digest,
                        const LegacyAdoption& adoption);

// The policies the schedule gives, its task's rule bindings already pinned (`rules`).
LegacyPolicies policies_of(const schedule::ScheduleRecord& schedule, std::string digest,
                           std::vector<vok_core::rules::RuleBinding> rules);

// The draft equivalent to the schedule: its agent step takes the task's objective as prompt and
// `inputs` (the context and the artifacts, resolved by the caller) as bindings; a result step
// of its text and files follows. Not yet validated.
Draft projected_draft(const schedule::ScheduleRecord& schedule, std::vector<Binding> inputs);

// The check of an adopted revision's source before activation, in the activation's
// transaction: a revision without policies passes; "the original schedule is unavailable"
// when the schedule is gone; "the original schedule changed; review it before activation" when
// it runs another automation, or runs none and its configuration is not the one adopted.
Status validate_source(vok_store::records::RecordTransaction& tx, const Revision& revision);

}  // namespace legacy_automation

}  // namespace vok_orchestrate::automation
