// The activation lifecycle of an automation (see roles/automations_activation.hpp).
//
// The checks of activation repeat those of preparation on purpose: the person reviewed a
// stored record, and anything that moved between the review and the click (a saved revision,
// an edited agent, a webhook set up again, a check gone stale) must stop the grant rather than
// put something other than what was shown in force.
#include "vok_orchestrate/roles/automations_activation.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/runs/choices.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::project_roles {

namespace json = vok_core::json;
using automation::Activation;
using automation::ActivationPhase;
using automation::Definition;
using automation::PreparedActivation;
using automation::Revision;
using schedule::ScheduleRecord;
using vok_store::records::RecordTransaction;

namespace {

OrchError refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

constexpr std::string_view kUnavailable = "the automation execution is unavailable";
constexpr std::string_view kActivationChanged = "the activation changed; review it again";
constexpr std::string_view kWebhookChanged = "the webhook connection changed before activation";

// The stored endpoints. Arming repeats the checks `arm_trigger` made (webhooks::arm stands on
// its own); inside the same transaction they pass.
class StoredWebhooks final : public WebhookArming {
 public:
  Result<EndpointDraft> draft(RecordTransaction& tx, std::string_view id) const override {
    const auto e = VOK_TRY(automation::webhooks::endpoint(tx, id));
    return EndpointDraft{
        .automation = e.automation,
        .snapshot = e.draft_snapshot(),
        .pending = e.draft.availability == automation::WebhookAvailability::pending,
        .verified_ms = e.draft.verified_ms};
  }
  Status arm(RecordTransaction& tx, std::string_view id, std::uint64_t now) const override {
    const auto e = VOK_TRY(automation::webhooks::endpoint(tx, id));
    VOK_TRY(automation::webhooks::arm(tx, std::string(id), e.draft_snapshot(), now));
    return {};
  }
  Status disarm(RecordTransaction& tx, std::string_view id, std::uint64_t now) const override {
    VOK_TRY(automation::webhooks::disarm(tx, id, now));
    return {};
  }
};

bool checked_recently(const EndpointDraft& draft, std::uint64_t now) {
  return !draft.pending && draft.verified_ms &&
         automation::webhooks::check_fresh(*draft.verified_ms, now);
}

// Whether the stored agent `name` is still the one observed: `UnknownAgent` when it is gone,
// false when it is terminated or its agent record (as JSON) differs.
Result<bool> agent_unchanged(RecordTransaction& tx, std::string_view project,
                             const std::string& name, const spec::AgentSpec& observed) {
  const auto stored =
      VOK_TRY(tx.get_record(record::kAgentKind, fmt::format("{}/{}", project, name)));
  if (!stored) return std::unexpected(OrchError(OrchError::UnknownAgent{name}));
  const auto agent = VOK_TRY(json::from_value<record::AgentRecord>(*stored));
  return agent.state != record::AgentState::Terminated &&
         VOK_TRY(json::to_value(agent.spec)) == VOK_TRY(json::to_value(observed));
}

Status put_schedule(RecordTransaction& tx, const ScheduleRecord& schedule) {
  VOK_TRY(tx.put_record(schedule::kScheduleKind, schedule.id, VOK_TRY(json::to_value(schedule))));
  return {};
}

// The definition's schedule paused: no next run, version raised, written. `missing` is the
// refusal when the definition names a schedule that is not stored. With `take_over_at`, a
// schedule that starts no automation yet (an adopted task schedule) is taken over at that time
// as it is paused, so it stops running its task and stays this automation's; without it, such a
// schedule is left as it is: it still runs its task, and is not this automation's to pause.
// Pausing it would change the source schedule's configuration, which the saved revision's
// digest covers, so every later activation of the automation would fail with "the original
// schedule changed; review it before activation".
Result<std::optional<ScheduleRecord>> pause_named(
    RecordTransaction& tx, const Definition& def, std::string_view missing,
    std::optional<std::uint64_t> take_over_at = std::nullopt) {
  if (!def.schedule) return std::optional<ScheduleRecord>();
  auto found = VOK_TRY(schedule::read_schedule(tx, *def.schedule));
  if (!found) return std::unexpected(refused(missing));
  if (!found->target) {
    if (!take_over_at) return std::optional<ScheduleRecord>();
    found->target = def.id;
    found->target_since_ms = *take_over_at;
  }
  found->paused = true;
  found->next_ms.reset();
  ScheduleRecord paused = VOK_TRY(schedule::raised(std::move(*found)));
  VOK_TRY(put_schedule(tx, paused));
  return std::optional(std::move(paused));
}

// What an activation, pause or revocation hands back besides its answer: the schedule record
// it wrote or read, for the schedule table.
template <class T>
struct Changed {
  T value;
  std::optional<ScheduleRecord> schedule{};
};

// The webhook step of an activation (see the header).
Status arm_trigger(RecordTransaction& tx, const WebhookArming& webhooks, const Definition& def,
                   const Activation& grant, const Revision& revision, std::uint64_t now) {
  if (!std::holds_alternative<automation::trigger::Webhook>(revision.draft.trigger)) {
    if (def.webhook) VOK_TRY(webhooks.disarm(tx, *def.webhook, now));
    return {};
  }
  if (!grant.webhook) return std::unexpected(refused("the webhook connection is not verified"));
  const EndpointDraft draft = VOK_TRY(webhooks.draft(tx, grant.webhook->endpoint));
  if (def.webhook != grant.webhook->endpoint || draft.automation != def.id ||
      draft.snapshot != *grant.webhook || draft.pending || !draft.verified_ms ||
      !automation::webhooks::check_fresh(*draft.verified_ms, now))
    return std::unexpected(refused(kWebhookChanged));
  return webhooks.arm(tx, grant.webhook->endpoint, now);
}

// The schedule step of an activation (see the header); the record written, if any.
Result<std::optional<ScheduleRecord>> schedule_trigger(RecordTransaction& tx, core::Inner& core,
                                                       Definition& def, const Revision& revision,
                                                       bool fresh, std::uint64_t now) {
  const auto* timed = revision.draft.trigger.schedule();
  if (timed == nullptr)
    return pause_named(tx, def, "the schedule is unavailable",
                       revision.legacy ? std::optional(now) : std::nullopt);
  if (std::ranges::any_of(revision.draft.inputs, &automation::Input::required))
    return std::unexpected(refused("scheduled inputs must be supplied by explicit step bindings"));
  const schedule::Calendar calendar = core.schedule_table().calendar();
  std::optional<ScheduleRecord> stored;
  if (def.schedule) {
    stored = VOK_TRY(schedule::read_schedule(tx, *def.schedule));
    if (!stored) return std::unexpected(refused("the schedule is unavailable"));
  }
  const bool made = !stored;
  ScheduleRecord s =
      made ? ScheduleRecord::create(core.project(), "", spec::TaskSpec(revision.draft.name),
                                    timed->when, calendar)
           : std::move(*stored);
  if (s.target && *s.target != def.id)
    return std::unexpected(refused("this schedule belongs to another automation"));
  const bool was_paused = s.paused;
  if (was_paused) {
    s.failures = 0;
    s.admission_failures = 0;
    s.admission_error.reset();
    s.admission_retry_ms.reset();
  }
  if (was_paused || s.when != timed->when) {
    const std::uint64_t base = s.last_ms && *s.last_ms > now ? *s.last_ms : now;
    const auto next = timed->when.next_after(static_cast<std::int64_t>(base), calendar);
    if (!next || *next < 0)
      return std::unexpected(refused("the schedule has no future occurrence"));
    s.next_ms = static_cast<std::uint64_t>(*next);
  } else if (!s.next_ms) {
    return std::unexpected(refused("the schedule has no future occurrence"));
  }
  s.when = timed->when;
  s.says = s.when.describe();
  s.target = def.id;
  if (fresh) s.target_since_ms = now;
  s.paused = false;
  s = VOK_TRY(schedule::raised(std::move(s)));
  if (made) {
    s = VOK_TRY(schedule::insert_schedule(tx, std::move(s)));
  } else {
    VOK_TRY(put_schedule(tx, s));
  }
  def.schedule = s.id;
  return std::optional(std::move(s));
}

Result<Changed<Definition>> activate_in(RecordTransaction& tx, core::Inner& core,
                                        const WebhookArming& webhooks, std::string_view id,
                                        std::string_view activation, std::string_view digest,
                                        std::uint64_t now) {
  auto def = VOK_TRY(automation::read_definition(tx, id));
  if (!def) return std::unexpected(refused(kUnavailable));
  auto stored = VOK_TRY(automation::read_activation(tx, activation));
  if (!stored) return std::unexpected(refused(kUnavailable));
  Activation& grant = stored->value;
  if (grant.automation != def->id || grant.digest != digest)
    return std::unexpected(refused(kActivationChanged));

  // In force already: a repeated click answers what is there and writes nothing.
  if (grant.phase == ActivationPhase::active && def->activation == grant.id &&
      def->active_revision == grant.revision && def->enabled) {
    Changed<Definition> same{.value = std::move(*def)};
    if (same.value.schedule) {
      same.schedule = VOK_TRY(schedule::read_schedule(tx, *same.value.schedule));
      if (!same.schedule) return std::unexpected(refused(kUnavailable));
    }
    return same;
  }
  if (grant.revision != def->revision || grant.phase == ActivationPhase::revoked)
    return std::unexpected(refused(kActivationChanged));
  for (const auto& [name, observed] : stored->observed)
    if (!VOK_TRY(agent_unchanged(tx, core.project(), name, observed)))
      return std::unexpected(refused("an agent changed after the activation preview"));
  const Revision revision = VOK_TRY(automation::read_revision(tx, def->id, def->revision));
  VOK_TRY(automation::legacy_automation::validate_source(tx, revision));
  if (VOK_TRY(grant.computed_digest(revision.digest)) != grant.digest)
    return std::unexpected(refused("the activation no longer matches its revision"));

  VOK_TRY(arm_trigger(tx, webhooks, *def, grant, revision, now));
  const bool fresh = !(def->activation == grant.id && def->enabled);
  Changed<Definition> out{.value = std::move(*def)};
  out.schedule = VOK_TRY(schedule_trigger(tx, core, out.value, revision, fresh, now));

  grant.phase = ActivationPhase::active;
  VOK_TRY(automation::put_activation(tx, *stored));
  out.value.enabled = true;
  out.value.active_revision = grant.revision;
  out.value.activation = grant.id;
  out.value.updated_ms = now;
  VOK_TRY(automation::put_definition(tx, out.value));
  return out;
}

Result<Changed<Definition>> pause_in(RecordTransaction& tx, std::string_view id,
                                     std::uint64_t now) {
  auto def = VOK_TRY(automation::read_definition(tx, id));
  if (!def) return std::unexpected(refused(kUnavailable));
  def->enabled = false;
  def->updated_ms = now;
  std::optional<ScheduleRecord> paused = VOK_TRY(pause_named(tx, *def, kUnavailable));
  VOK_TRY(automation::put_definition(tx, *def));
  return Changed<Definition>{.value = std::move(*def), .schedule = std::move(paused)};
}

// Answers the automation the revoked grant belongs to.
Result<Changed<std::string>> revoke_in(RecordTransaction& tx, const WebhookArming& webhooks,
                                       std::string_view activation, std::string_view digest,
                                       std::uint64_t now) {
  auto stored = VOK_TRY(automation::read_activation(tx, activation));
  if (!stored) return std::unexpected(refused(kUnavailable));
  if (stored->value.digest != digest)
    return std::unexpected(refused("the grant changed; review it again"));
  stored->value.phase = ActivationPhase::revoked;
  VOK_TRY(automation::put_activation(tx, *stored));
  Changed<std::string> out{.value = stored->value.automation};
  auto def = VOK_TRY(automation::read_definition(tx, stored->value.automation));
  if (!def) return std::unexpected(refused(kUnavailable));
  // An older grant: the one in force, its schedule and endpoint stay as they are.
  if (def->activation != stored->value.id) return out;
  def->enabled = false;
  def->updated_ms = now;
  out.schedule = VOK_TRY(pause_named(tx, *def, kUnavailable));
  if (def->webhook) VOK_TRY(webhooks.disarm(tx, *def->webhook, now));
  VOK_TRY(automation::put_definition(tx, *def));
  return out;
}

// One change of the lifecycle: the schedule lock, the schedule table and the run table's
// commit order held across the transaction `body`; the schedule record it returns put in the
// table; the `automation` event of `automation_of(answer)` sent before the commit order is let
// go, or after everything is let go when `event_after`.
template <class T, class Body, class Of>
Result<T> lifecycle(core::Inner& core, Body&& body, Of&& automation_of, bool event_after) {
  std::optional<Changed<T>> done;
  {
    std::lock_guard held(*core.owners().schedule_lock());
    auto section = core.schedule_table().lock();
    VOK_TRY(core.run_table().in_order([&]() -> Status {
      done = VOK_TRY(core.store().records().transact(core.project(), body));
      if (done->schedule) section.put(*done->schedule);
      if (!event_after)
        core.events().emit(
            event::kind::Automation{.automation = automation_of(done->value), .run = std::nullopt});
      return {};
    }));
  }
  if (event_after)
    core.events().emit(
        event::kind::Automation{.automation = automation_of(done->value), .run = std::nullopt});
  return std::move(done->value);
}

}  // namespace

const WebhookArming& program_webhooks() {
  static const StoredWebhooks stored;
  return stored;
}

Result<Activation> prepare_activation(core::Inner& core, const WebhookArming& webhooks,
                                      std::string_view id, std::uint64_t expected,
                                      const vok_os::sync::CancelToken& cancel) {
  const auto& records = core.store().records();
  const automation::Entry entry = VOK_TRY(records.transact(
      core.project(), [&](RecordTransaction& tx) { return automation::automation_entry(tx, id); }));
  if (entry.definition.revision != expected)
    return std::unexpected(refused("the automation changed; review its current revision"));
  if (const auto issues = entry.revision.draft.activation_issues(); !issues.empty())
    return std::unexpected(refused(issues.front().message));
  PreparedActivation prepared = VOK_TRY(runs::prepare_choices(core, entry.revision, cancel));

  return records.transact(core.project(), [&](RecordTransaction& tx) -> Result<Activation> {
    const auto def = VOK_TRY(automation::read_definition(tx, id));
    if (!def) return std::unexpected(refused("the automation is unavailable"));
    VOK_TRY(automation::legacy_automation::validate_source(tx, entry.revision));
    if (def->revision != expected)
      return std::unexpected(refused("the automation changed while preparing its choices"));
    for (const auto& [name, observed] : prepared.observed)
      if (!VOK_TRY(agent_unchanged(tx, core.project(), name, observed)))
        return std::unexpected(
            refused(fmt::format("{} changed while preparing the automation", name)));
    Activation& grant = prepared.value;
    if (std::holds_alternative<automation::trigger::Webhook>(entry.revision.draft.trigger)) {
      if (!def->webhook) return std::unexpected(refused("connect this webhook before activation"));
      const EndpointDraft draft = VOK_TRY(webhooks.draft(tx, *def->webhook));
      if (!checked_recently(draft, runs::run_now(core)))
        return std::unexpected(refused("verify this webhook connection before activation"));
      grant.webhook = draft.snapshot;
      grant.digest = VOK_TRY(grant.computed_digest(entry.revision.digest));
    }
    VOK_TRY(
        tx.insert_record(automation::kActivationKind, grant.id, VOK_TRY(json::to_value(prepared))));
    return grant;
  });
}

Result<Definition> activate_automation(core::Inner& core, const WebhookArming& webhooks,
                                       std::string_view id, std::string_view activation,
                                       std::string_view digest) {
  const std::uint64_t now = runs::run_now(core);
  return lifecycle<Definition>(
      core,
      [&](RecordTransaction& tx) {
        return activate_in(tx, core, webhooks, id, activation, digest, now);
      },
      [](const Definition& d) { return d.id; }, false);
}

Result<Definition> pause_automation(core::Inner& core, std::string_view id) {
  const std::uint64_t now = runs::run_now(core);
  return lifecycle<Definition>(
      core, [&](RecordTransaction& tx) { return pause_in(tx, id, now); },
      [](const Definition& d) { return d.id; }, false);
}

Status revoke_activation(core::Inner& core, const WebhookArming& webhooks,
                         std::string_view activation, std::string_view digest) {
  const std::uint64_t now = runs::run_now(core);
  VOK_TRY(lifecycle<std::string>(
      core, [&](RecordTransaction& tx) { return revoke_in(tx, webhooks, activation, digest, now); },
      [](const std::string& a) { return a; }, true));
  return {};
}

}  // namespace vok_orchestrate::project_roles
