// Adopting an older task schedule as an automation (see legacy.hpp).
#include "vok_orchestrate/automation/legacy.hpp"

#include <limits>
#include <utility>

#include "digest.hpp"
#include "vok_core/json/record.hpp"
#include "vok_orchestrate/automation/records.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_orchestrate::automation {

namespace json = vok_core::json;

namespace {

OrchError legacy_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

constexpr std::string_view kSourceChanged =
    "the original schedule changed; review it before activation";

}  // namespace

VOK_JSON_CODEC_FROM(LegacyProjection, records::kLegacyProjection)

namespace legacy_automation {

// Fingerprints the settings of a schedule. The version and the target are left out, so a new
// version with equal settings keeps its digest, while pausing the schedule changes it. The order
// of the writes is part of the result, and validate_source compares it with stored digests, so
// reordering or adding a field makes those mismatch.
Result<std::string> config_digest(const schedule::ScheduleRecord& s) {
  return detail::digest("v1:", [&](json::Writer& w) -> json::Status {
    VOK_TRY(w.begin_array());
    VOK_TRY(w.string(s.agent));
    VOK_TRY(json::write(w, s.task));
    VOK_TRY(json::write(w, s.when));
    VOK_TRY(json::write(w, s.if_missed));
    VOK_TRY(w.boolean(s.overlap));
    VOK_TRY(w.u64(s.retries));
    VOK_TRY(w.boolean(s.own_agent));
    VOK_TRY(w.boolean(s.paused));
    return w.end_array();
  });
}

// Reads the schedule and returns it only if it can be turned into an automation; each refusal
// carries its own text.
Result<schedule::ScheduleRecord> adoptable_in(vok_store::records::RecordTransaction& tx,
                                              std::string_view id) {
  auto found = VOK_TRY(schedule::read_schedule(tx, id));
  if (!found) return std::unexpected(legacy_refused("the schedule is unavailable"));
  if (found->target)
    return std::unexpected(legacy_refused("this schedule already runs an automation"));
  if (found->task.item)
    return std::unexpected(legacy_refused(
        "this schedule shares a board item; use its existing controls to preserve that grouping"));
  // The conversation is looked up only when the schedule names one. A failed lookup returns the
  // store's error, an absent conversation the refusal below.
  if (found->task.report_to) {
    const auto chat = VOK_TRY(tx.get_session(*found->task.report_to));
    if (!chat)
      return std::unexpected(
          legacy_refused("the result conversation is unavailable in this project"));
  }
  return std::move(*found);
}

Status adoption_current(const schedule::ScheduleRecord& schedule, std::string_view digest,
                        const LegacyAdoption& adoption) {
  // A config digest in the adoption decides alone, and the version counts only without one. With
  // stored version 7 and expected 6, a matching digest still passes; with no digest the same
  // adoption is refused.
  const bool current =
      adoption.config ? *adoption.config == digest : schedule.version == adoption.expected;
  if (!current)
    return std::unexpected(legacy_refused("the schedule changed; review it before saving"));
  return {};
}

LegacyPolicies policies_of(const schedule::ScheduleRecord& schedule, std::string digest,
                           std::vector<vok_core::rules::RuleBinding> rules) {
  // Retries come after the first attempt, so 3 retries become 4 attempts. At the largest value the
  // count stays as it is, because adding one would wrap to 0 attempts.
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  return LegacyPolicies{.schedule = schedule.id,
                        .source_version = schedule.version,
                        .source_digest = std::move(digest),
                        .step = std::string(kWorkStep),
                        .after = schedule.task.after,
                        .budget = schedule.task.budget,
                        .rules = std::move(rules),
                        .work = schedule.task.work,
                        .report_to = schedule.task.report_to,
                        .max_attempts = schedule.retries == kMost ? kMost : schedule.retries + 1,
                        .retry_delay_ms = kRetryDelayMs};
}

Draft projected_draft(const schedule::ScheduleRecord& schedule, std::vector<Binding> inputs) {
  Draft d;
  // Only the name is clipped; the agent step below gets the whole objective as its prompt.
  d.name = clip(schedule.task.objective, kNameLimit);
  d.trigger = trigger::Schedule{.when = schedule.when};
  // The action list is empty, so the projected draft grants no actions of its own.
  d.authority = Authority{.actions = {}, .max_calls = 256, .max_mutations = 32};
  d.steps.push_back(Step{.id = std::string(kWorkStep),
                         .name = "Work",
                         .action = action::Agent{.target = spec::WorkTarget::agent(schedule.agent),
                                                 .prompt = schedule.task.objective,
                                                 .inputs = std::move(inputs)}});
  // The bindings refer to the step above by kWorkStep, and policies_of puts the same id in its
  // step field. The three must stay equal for the result to find the work's text and files.
  d.steps.push_back(Step{
      .id = std::string(kResultStep),
      .name = "Result",
      .action = action::Result{.inputs = {binding::Step{std::string(kWorkStep), Port::text},
                                          binding::Step{std::string(kWorkStep), Port::files}}}});
  return d;
}

Status validate_source(vok_store::records::RecordTransaction& tx, const Revision& revision) {
  // A revision that was not made from a schedule has no source to compare and passes without a
  // read.
  if (!revision.legacy) return {};
  const auto source = VOK_TRY(schedule::read_schedule(tx, revision.legacy->schedule));
  if (!source) return std::unexpected(legacy_refused("the original schedule is unavailable"));
  // Once the schedule has a target, its settings are no longer compared: pointing at this
  // automation is enough, and pointing at another counts as a change.
  if (source->target) {
    if (*source->target == revision.automation) return {};
    return std::unexpected(legacy_refused(kSourceChanged));
  }
  // The schedule has no target yet, so its present settings must hash to the digest recorded with
  // the revision.
  if (VOK_TRY(config_digest(*source)) != revision.legacy->source_digest)
    return std::unexpected(legacy_refused(kSourceChanged));
  return {};
}

}  // namespace legacy_automation

}  // namespace vok_orchestrate::automation
