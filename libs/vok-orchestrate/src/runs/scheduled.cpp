// The runs schedules start (see scheduled.hpp).
#include "vok_orchestrate/runs/scheduled.hpp"

#include <algorithm>
#include <limits>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::Run;
using schedule::ScheduleRecord;
using vok_store::records::RecordTransaction;

namespace {

OrchError scheduled_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// Saturates at 4294967295 instead of wrapping to 0, so a tally that has reached the top never
// falls back to a small number.
void scheduled_count(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// What one look at a schedule came to. With a grant, a run is to be admitted and the schedule
// still carries the due time in next_ms. Without one, either nothing was due or the occurrence was
// passed over and the schedule has already been moved on and stored.
struct Decision {
  ScheduleRecord schedule;
  std::optional<automation::PreparedActivation> grant{};
};

// Ends in one of three ways besides an error: not due, and the record is returned as read; passed
// over, and it is counted, advanced and stored in this transaction; or to be run, and it is
// returned with the activation and nothing is written.
Result<Decision> scheduled_decide(RecordTransaction& tx, core::Inner& core, std::string_view id,
                                  std::uint64_t now) {
  auto found = VOK_TRY(schedule::read_schedule(tx, id));
  if (!found) return std::unexpected(scheduled_refused("the schedule is unavailable"));
  ScheduleRecord s = std::move(*found);
  if (!s.target)
    return std::unexpected(scheduled_refused("this schedule does not target an automation"));
  const auto def = VOK_TRY(automation::read_definition(tx, *s.target));
  if (!def) return std::unexpected(scheduled_refused("the automation is unavailable"));
  // A due time equal to now counts as due. A retry time still ahead holds the schedule back even
  // when next_ms has passed, and a disabled automation leaves the occurrence uncounted.
  if (s.paused || !s.next_ms || *s.next_ms > now ||
      (s.admission_retry_ms && *s.admission_retry_ms > now) || !def->enabled)
    return Decision{.schedule = std::move(s)};
  // The choice below only tells apart none, one, and two or more open runs of this schedule.
  const std::size_t open =
      VOK_TRY(tx.queries().matching_states(automation::kRunKind, "origin.schedule", s.id, "phase",
                                           open_phases(), 3))
          .size();
  // Cannot underflow: a next_ms later than now has already returned above.
  const std::uint64_t late = now - *s.next_ms;
  const bool too_late = s.if_missed == schedule::IfMissed::skip && late > kSkipLateMs;
  // An occurrence no later than the moment the target was set is not run for that target. With
  // target_since_ms 5000, one due at 5000 is skipped and one due at 5001 goes on to the next
  // tests.
  if (s.target_since_ms >= *s.next_ms) {
    scheduled_count(s.skipped);
  } else if (open >= 2 || too_late || (open == 1 && !s.overlap)) {
    // Lateness decides the counter when both reasons hold: two open runs and a late skip schedule
    // count as missed. With one open run the overlap setting decides; with two, the occurrence is
    // passed over whatever it says.
    scheduled_count(too_late ? s.missed : s.skipped);
  } else {
    // The refusals from here on return before any write, so the occurrence is neither counted nor
    // advanced and is still due at the next dispatch.
    if (!def->activation)
      return std::unexpected(scheduled_refused("the automation has no activation"));
    auto grant = VOK_TRY(automation::read_activation(tx, *def->activation));
    if (!grant) return std::unexpected(scheduled_refused("the activation is unavailable"));
    if (grant->value.phase != automation::ActivationPhase::active || !def->active_revision ||
        grant->value.revision != *def->active_revision)
      return std::unexpected(scheduled_refused("the automation activation changed"));
    // The schedule must not be advanced here, because dispatch_due takes next_ms from it as the
    // run's origin.
    return Decision{.schedule = std::move(s), .grant = std::move(*grant)};
  }
  s.advance(*s.next_ms, std::max(s.target_since_ms, now), core.schedule_table().calendar());
  // The raised record is both the one stored and the one handed back, so the schedule table is
  // offered what the store holds.
  ScheduleRecord raised = VOK_TRY(schedule::raised(std::move(s)));
  VOK_TRY(tx.put_record(schedule::kScheduleKind, raised.id, VOK_TRY(json::to_value(raised))));
  return Decision{.schedule = std::move(raised)};
}

}  // namespace

// Decides inside the run table's order, then admits outside it. The decision is always set once
// that block succeeds, since a failure in it returns from here first.
Result<std::optional<Run>> dispatch_due(core::Inner& core, std::string_view id, std::uint64_t now) {
  std::optional<Decision> decided;
  VOK_TRY(core.run_table().in_order([&]() -> Status {
    decided = VOK_TRY(core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
      return scheduled_decide(tx, core, id, now);
    }));
    return {};
  }));
  (void)core.schedule_table().put_unless_changed(decided->schedule);
  // Not due and passed over both end as success with no run, not as an error.
  if (!decided->grant) return std::optional<Run>();
  // The initializers run in order, so the revision is read before the grant is moved into
  // prepared. An occurrence due at 1000 and dispatched at 1400 has 1000 in its origin and 1400 as
  // its occurrence.
  FrozenAdmission in{
      .automation = *decided->schedule.target,
      .revision = decided->grant->value.revision,
      .prepared = std::move(*decided->grant),
      .origin = automation::origin::Schedule{decided->schedule.id, *decided->schedule.next_ms},
      .occurrence = now};
  // Taken last, since it covers the origin, automation, revision and inputs set above.
  in.input_digest = VOK_TRY(in.origin.input_digest(in.automation, in.revision, in.inputs));
  Admitted admitted = VOK_TRY(admit_frozen_run(core, in));
  return std::optional(std::move(admitted.run));
}

// Starts a run of the schedule's target on request. Pause, due time and the enabled flag are not
// consulted, and the schedule itself is neither advanced nor counted. Repeating a request returns
// the run it made before.
Result<Run> admit_by_hand(core::Inner& core, std::string_view id, std::string_view request) {
  struct Manual {
    std::optional<Run> existing{};
    FrozenAdmission in{};
  };
  Manual m = VOK_TRY(
      core.store().records().transact(core.project(), [&](RecordTransaction& tx) -> Result<Manual> {
        const auto found = VOK_TRY(schedule::read_schedule(tx, id));
        if (!found) return std::unexpected(scheduled_refused("the schedule is unavailable"));
        if (!found->target)
          return std::unexpected(scheduled_refused("the scheduled target changed"));
        const automation::RunOrigin origin =
            automation::origin::ScheduleManual{std::string(id), std::string(request)};
        VOK_TRY(origin.validate());
        // The id follows from the origin, the project and the target, so the same request on the
        // same schedule and target arrives at the same run.
        const std::string run_id = VOK_TRY(origin.run_id(core.project(), *found->target));
        // Looked up before the definition and activation are checked, so a repeated request still
        // gets its run after the activation has been revoked.
        if (const auto stored = VOK_TRY(tx.get_record(automation::kRunKind, run_id))) {
          Run run = VOK_TRY(json::from_value<Run>(*stored));
          // A matching id alone is not accepted: the stored run must also agree on origin,
          // automation and project.
          if (run.origin != origin || run.automation != *found->target ||
              run.project != core.project())
            return std::unexpected(
                scheduled_refused("the trigger identity names another execution"));
          return Manual{.existing = std::move(run)};
        }
        const auto def = VOK_TRY(automation::read_definition(tx, *found->target));
        if (!def) return std::unexpected(scheduled_refused("the automation is unavailable"));
        if (!def->active_revision)
          return std::unexpected(scheduled_refused("the automation has no active revision"));
        if (!def->activation)
          return std::unexpected(scheduled_refused("the automation has no activation"));
        auto grant = VOK_TRY(automation::read_activation(tx, *def->activation));
        if (!grant) return std::unexpected(scheduled_refused("the activation is unavailable"));
        if (grant->value.phase != automation::ActivationPhase::active)
          return std::unexpected(scheduled_refused("the activation was revoked"));
        return Manual{.in = FrozenAdmission{.automation = *found->target,
                                            .revision = *def->active_revision,
                                            .prepared = std::move(*grant),
                                            .origin = origin}};
      }));
  if (m.existing) return std::move(*m.existing);
  m.in.input_digest = VOK_TRY(m.in.origin.input_digest(m.in.automation, m.in.revision, {}));
  Admitted admitted = VOK_TRY(admit_frozen_run(core, m.in));
  return std::move(admitted.run);
}

}  // namespace vok_orchestrate::runs
