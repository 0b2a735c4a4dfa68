// Admission of automation runs (see admission.hpp).
#include "vok_orchestrate/runs/admission.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/board/work_data.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/runs/manual.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/schedule/receipt.hpp"
#include "vok_orchestrate/schedule/stored.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
namespace origin = automation::origin;
using automation::Run;
using schedule::ScheduleRecord;
using vok_runtime::session::SessionRecord;
using vok_store::records::RecordTransaction;

namespace {

OrchError frozen_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// What the transaction made besides the run.
struct Made {
  Run run;
  // Set only when a new run was made. Its presence is what admit_frozen_run reports as `admitted`,
  // so a path that returns an existing run has to leave it empty.
  std::optional<board::WorkItem> item{};
  std::optional<board::Board> board{};
  // Set only for the two schedule origins; it is the changed record that goes into the schedule
  // table after the commit.
  std::optional<ScheduleRecord> schedule{};
  bool named = false;  // the run its trigger named already, as `decide` found it
};

// The open runs whose `field` is `value`, at most `limit` of them read (through the store's
// index of them), counted.
Result<std::size_t> admission_open_runs(RecordTransaction& tx, std::string_view field,
                                        std::string_view value, std::size_t limit) {
  // `limit` bounds the work, not just the answer: a result equal to it means that many or more.
  // Callers therefore have to pass a limit at least as high as the count at which they refuse.
  return VOK_TRY(tx.queries().matching_states(automation::kRunKind, field, value, "phase",
                                              open_phases(), limit))
      .size();
}

// The manual start's freshness: the revision the person reviewed, the pending start and the
// agents as they were observed.
Status admission_manual_fresh(RecordTransaction& tx, std::string_view project,
                              const FrozenAdmission& in, const automation::Definition& def,
                              const origin::Manual& manual) {
  // A manual start is held to the definition's latest revision, while a triggered run is held to
  // `active_revision` in admission_grant_fresh.
  if (def.revision != in.revision) return std::unexpected(frozen_refused(kChangedBeforeAdmission));
  const auto pending = VOK_TRY(tx.get_record(automation::kManualStartKind, in.automation));
  if (!pending)
    return std::unexpected(frozen_refused("prepare this manual start before admission"));
  const auto start = VOK_TRY(json::from_value<automation::ManualStart>(*pending));
  // The pending record has to agree in request, revision and inputs. If any one differs, it
  // belongs to another start, and admitting this one would pass over the start still waiting.
  if (start.request != manual.request || start.expected != in.revision || start.inputs != in.inputs)
    return std::unexpected(frozen_refused("another manual start is pending; recover it first"));
  // The agents were observed before this transaction, so each is read again under its
  // "project/name" key. One that is missing, terminated or has another spec since then refuses the
  // start.
  for (const auto& [name, observed] : in.prepared.observed) {
    const auto stored =
        VOK_TRY(tx.get_record(record::kAgentKind, std::string(project) + "/" + name));
    if (!stored) return std::unexpected(OrchError(OrchError::UnknownAgent{name}));
    const auto agent = VOK_TRY(json::from_value<record::AgentRecord>(*stored));
    // The specs are compared in their JSON form, so two specs count as equal when they serialize
    // to the same value.
    if (agent.state == record::AgentState::Terminated ||
        VOK_TRY(json::to_value(agent.spec)) != VOK_TRY(json::to_value(observed)))
      return std::unexpected(frozen_refused("an agent changed before execution admission"));
  }
  return {};
}

// The grant in force for a triggered run. The activation is read unless the transaction read
// it already as `in.prepared` (`FrozenAdmission::definition`).
Status admission_grant_fresh(RecordTransaction& tx, const FrozenAdmission& in,
                             const automation::Definition& def) {
  // Running a schedule by hand is allowed while the automation is disabled, but it still needs the
  // active revision and the very activation that was prepared. With `active_revision` at 5, a
  // request prepared for 4 is refused either way.
  const bool by_hand = std::holds_alternative<origin::ScheduleManual>(in.origin);
  if ((!by_hand && !def.enabled) || def.active_revision != in.revision || !def.activation ||
      *def.activation != in.prepared.value.id)
    return std::unexpected(frozen_refused(kChangedBeforeAdmission));
  // A definition in the request means that `decide` read it and the activation in this same
  // transaction, so neither can have changed and a second read would tell nothing new.
  if (in.definition) return {};
  // Here the activation was prepared before the transaction and may have been revoked since, so
  // its phase is read again.
  const auto stored = VOK_TRY(automation::read_activation(tx, *def.activation));
  if (!stored) return std::unexpected(unavailable());
  if (stored->value.phase != automation::ActivationPhase::active)
    return std::unexpected(frozen_refused("the activation was revoked before admission"));
  return {};
}

bool admission_trigger_fits(const automation::Trigger& trigger,
                            const automation::RunOrigin& run_origin) {
  // A manual start goes with any trigger. The other origins have to match the kind of trigger in
  // the revision, and a trigger of neither kind below admits manual starts alone.
  if (std::holds_alternative<origin::Manual>(run_origin)) return true;
  if (std::holds_alternative<automation::trigger::Schedule>(trigger))
    return std::holds_alternative<origin::Schedule>(run_origin) ||
           std::holds_alternative<origin::ScheduleManual>(run_origin);
  if (std::holds_alternative<automation::trigger::Webhook>(trigger))
    return std::holds_alternative<origin::Webhook>(run_origin);
  return false;
}

Result<ScheduleRecord> admission_raised(ScheduleRecord schedule) {
  // Tested before the increment, because an unsigned version would wrap from its maximum to 0 and
  // a changed record would then seem older than the one it replaces.
  if (schedule.version == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(frozen_refused("the schedule version limit was reached"));
  ++schedule.version;
  return schedule;
}

std::uint32_t admission_count_up(std::uint32_t runs) {
  // The count stops at its maximum, 4294967295, and does not refuse the run: unlike the version,
  // it may stand still without harm to the order of changes.
  return runs == std::numeric_limits<std::uint32_t>::max() ? runs : runs + 1;
}

// The schedule of a manual schedule run, counted and with its receipt.
Result<ScheduleRecord> admission_by_hand(RecordTransaction& tx, core::Inner& core,
                                         const FrozenAdmission& in,
                                         const automation::Definition& def,
                                         const origin::ScheduleManual& o, std::string_view run,
                                         std::uint64_t now) {
  auto found = VOK_TRY(schedule::read_schedule(tx, o.schedule));
  if (!found) return std::unexpected(unavailable());
  // The link is checked from both sides: the definition has to name this schedule and the schedule
  // has to target this automation.
  if (def.schedule != o.schedule || found->target != in.automation)
    return std::unexpected(frozen_refused("the scheduled target changed before manual admission"));
  const std::size_t open = VOK_TRY(admission_open_runs(tx, "automation", in.automation, 3));
  // With no open run the start passes, with one it passes only if the schedule allows overlap, and
  // with two it is refused. The count takes in every open run of the automation, not only those
  // its schedule started.
  if (!(open == 0 || (open == 1 && found->overlap)))
    return std::unexpected(frozen_refused("the earlier execution is still open"));
  // A run by hand is counted and becomes the schedule's last run, but `next_ms` is left alone, so
  // the timer's next occurrence still comes when it was due.
  found->runs = admission_count_up(found->runs);
  found->last_ms = now;
  found->last_task = std::string(run);
  ScheduleRecord changed = VOK_TRY(admission_raised(std::move(*found)));
  // The receipt ties the request to its run and is inserted in the transaction that makes the run,
  // so neither is stored without the other.
  VOK_TRY(schedule::insert_receipt(
      tx, core.project(),
      schedule::ScheduleRunReceipt{.schedule = o.schedule,
                                   .request = o.request,
                                   .execution = std::string(run),
                                   .kind = schedule::ScheduleExecutionKind::automation,
                                   .created_ms = now}));
  VOK_TRY(tx.put_record(schedule::kScheduleKind, changed.id, VOK_TRY(json::to_value(changed))));
  return changed;
}

// The schedule of a timer's occurrence, counted and moved on.
Result<ScheduleRecord> admission_timed(RecordTransaction& tx, core::Inner& core,
                                       const FrozenAdmission& in, const automation::Definition& def,
                                       const origin::Schedule& o, std::string_view run) {
  if (!in.occurrence)
    return std::unexpected(frozen_refused("scheduled admission requires the timer occurrence"));
  auto found = VOK_TRY(schedule::read_schedule(tx, o.schedule));
  if (!found) return std::unexpected(unavailable());
  // For a slot at 1000, the schedule has to be unpaused with `next_ms` at 1000, the occurrence has
  // to be 1000 or later, and the target must have been set before 1000. A slot that `advance` has
  // moved past no longer equals `next_ms`, so it is refused here.
  if (def.schedule != o.schedule || found->target != in.automation || found->paused ||
      found->next_ms != o.slot_ms || *in.occurrence < o.slot_ms ||
      found->target_since_ms >= o.slot_ms)
    return std::unexpected(
        frozen_refused("the scheduled target or occurrence changed before admission"));
  // Counts only the runs this schedule's timer started, by the schedule named in their origin;
  // other runs of the automation do not hold the timer back.
  const std::size_t open = VOK_TRY(admission_open_runs(tx, "origin.schedule", o.schedule, 3));
  if (open >= 2 || (open == 1 && !found->overlap))
    return std::unexpected(frozen_refused("the earlier scheduled execution is still open"));
  found->runs = admission_count_up(found->runs);
  // The last time is the occurrence the timer reported and not the time of this transaction, and
  // the same value is handed to `advance`.
  found->last_ms = *in.occurrence;
  found->last_task = std::string(run);
  found->advance(o.slot_ms, *in.occurrence, core.schedule_table().calendar());
  ScheduleRecord changed = VOK_TRY(admission_raised(std::move(*found)));
  VOK_TRY(tx.put_record(schedule::kScheduleKind, changed.id, VOK_TRY(json::to_value(changed))));
  return changed;
}

// A verified delivery: the endpoint's own checks, its open runs, then its hourly windows.
Status admission_webhook(RecordTransaction& tx, core::Inner& core, const FrozenAdmission& in,
                         const origin::Webhook& o, std::uint64_t now) {
  namespace webhooks = automation::webhooks;
  const auto& frozen = in.prepared.value.webhook;
  // The endpoint is passed along if `decide` has already read it in this transaction; otherwise
  // the checks get a null pointer.
  VOK_TRY(webhooks::admission_checks(tx, core.project(), in.automation, in.origin, in.verified,
                                     frozen, in.endpoint ? &*in.endpoint : nullptr));
  const std::size_t open =
      VOK_TRY(admission_open_runs(tx, "origin.endpoint", o.endpoint, kWebhookOpenRuns + 1));
  if (open >= kWebhookOpenRuns)
    return std::unexpected(frozen_refused("the webhook pending-run limit was reached"));
  // The hourly place is reserved last, so a delivery refused by the checks or by the limit on open
  // runs does not use one up. The limit comes from the activation's frozen settings, not from the
  // endpoint's draft.
  return webhooks::reserve_admission(tx, o.endpoint, frozen->max_per_hour, now);
}

SessionRecord admission_conversation(std::string_view project, std::string title,
                                     std::string_view item, std::optional<std::string> model) {
  SessionRecord made =
      SessionRecord::empty(vok_core::SessionId::create(), vok_core::ProjectId(std::string(project)),
                           vok_runtime::session::CarryPolicy{}, std::move(model));
  made.title = std::move(title);
  made.work_item = std::string(item);
  return made;
}

Result<Made> admission_transaction(RecordTransaction& tx, core::Inner& core,
                                   const FrozenAdmission& in, const std::string& run_id) {
  // The trigger came before: the same inputs give the same run, nothing else is touched. A
  // trigger's `decide` that read the definition found no run already.
  if (const auto stored = in.definition ? std::optional<vok_core::json::Value>()
                                        : VOK_TRY(tx.get_record(automation::kRunKind, run_id))) {
    Run existing = VOK_TRY(json::from_value<Run>(*stored));
    // The same identity with another digest is a conflict, not a repeat: returning the stored run
    // would tell the caller that inputs were accepted which that run never had.
    if (existing.input_digest != in.input_digest)
      return std::unexpected(
          frozen_refused("this trigger identity already names another execution"));
    // Only the run is filled in. The empty item makes this count as not admitted, and no board,
    // item or schedule is touched.
    return Made{.run = std::move(existing)};
  }
  const auto* manual = std::get_if<origin::Manual>(&in.origin);
  // Looked up after the existing run, so a start that was already admitted still returns its run,
  // and the cancel mark stops only one that has none.
  if (manual && VOK_TRY(tx.get_record(kStartCancelledKind, run_id)))
    return std::unexpected(frozen_refused("this manual start was cancelled; use a new request"));
  const std::optional<automation::Definition> def =
      in.definition ? in.definition : VOK_TRY(automation::read_definition(tx, in.automation));
  if (!def) return std::unexpected(unavailable());
  if (manual)
    VOK_TRY(admission_manual_fresh(tx, core.project(), in, *def, *manual));
  else
    VOK_TRY(admission_grant_fresh(tx, in, *def));

  automation::Revision revision =
      VOK_TRY(automation::read_revision(tx, in.automation, in.revision));
  // Inputs are checked against the exact revision the run will carry; a returned text is the
  // reason for refusal, and an empty result means they fit.
  if (auto wrong = revision.validate_inputs(in.inputs))
    return std::unexpected(frozen_refused(*wrong));
  if (!admission_trigger_fits(revision.draft.trigger, in.origin))
    return std::unexpected(frozen_refused("the trigger does not match this automation"));
  for (const auto& [name, value] : in.inputs) {
    const auto* files = std::get_if<automation::value::Files>(&value);
    if (files == nullptr) continue;
    // Every listed file has to exist in the project when the run is made. One missing id refuses
    // the whole run, before any record of it is written.
    for (const std::string& id : files->ids)
      if (!VOK_TRY(tx.get_artifact(id)))
        return std::unexpected(frozen_refused("an input file is unavailable in this project"));
  }

  const std::uint64_t now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, core.schedule_table().calendar().now_ms));
  Made made;
  // These steps count runs, move the schedule on or reserve an hourly place, so they come after
  // the checks on the inputs and the trigger. A manual start matches none of the branches and
  // changes no such record.
  if (const auto* o = std::get_if<origin::ScheduleManual>(&in.origin))
    made.schedule = VOK_TRY(admission_by_hand(tx, core, in, *def, *o, run_id, now));
  else if (const auto* o = std::get_if<origin::Schedule>(&in.origin))
    made.schedule = VOK_TRY(admission_timed(tx, core, in, *def, *o, run_id));
  else if (const auto* o = std::get_if<origin::Webhook>(&in.origin))
    VOK_TRY(admission_webhook(tx, core, in, *o, now));

  board::WorkData data = VOK_TRY(board::WorkData::load(tx));
  board::Board on = VOK_TRY(data.ensure_board("user", "Board", std::nullopt));
  // The item is made first because the conversation stores its id; the item then gets the
  // conversation and run ids in turn. It is inserted only at the end, once these links are
  // complete.
  board::WorkItem item = board::WorkItem::make(core.project(), on.id, "user", revision.draft.name);
  SessionRecord conversation =
      admission_conversation(core.project(), revision.draft.name, item.id, std::nullopt);
  VOK_TRY(tx.create_session(conversation.id.str(), VOK_TRY(json::to_value(conversation)),
                            vok_store::SessionMark::automation_run));
  item.conversation = conversation.id.str();
  item.run = run_id;
  item.state = board::WorkState::Doing;

  // The run takes copies of the prepared selections, agents and descriptors, so later changes to
  // the automation do not reach it. Only a triggered run names an activation. The revision stays
  // empty for now because the loop below still reads its steps.
  Run run{.id = run_id,
          .project = core.project(),
          .automation = in.automation,
          .revision = {},
          .activation = manual ? std::nullopt : std::optional(in.prepared.value.id),
          .selections = in.prepared.value.selections,
          .agents = in.prepared.value.agents,
          .descriptors = in.prepared.value.descriptors,
          .origin = in.origin,
          .inputs = in.inputs,
          .input_digest = in.input_digest,
          .work = item.id,
          .conversation = conversation.id.str(),
          .created_ms = now,
          .updated_ms = now};
  for (const automation::Step& step : revision.draft.steps) {
    // Each step gets a project of its own under the automation's project, with its own
    // conversation. The project is created before the session that names it, and the run keeps
    // both ids with the step.
    const auto place = vok_core::project::Project::create(step.name, "")
                           .with_parent(vok_core::ProjectId(core.project()));
    VOK_TRY(tx.executions().create_project(place));
    std::optional<std::string> model;
    // A step without a selection keeps an empty model, which is passed on as such and is not an
    // error.
    if (auto chosen = in.prepared.value.selections.find(step.id);
        chosen != in.prepared.value.selections.end())
      model = chosen->second.model;
    SessionRecord own = admission_conversation(place.id.str(), step.name, item.id, model);
    own.execution_managed = true;
    VOK_TRY(tx.executions().create_session(own.id.str(), VOK_TRY(json::to_value(own)),
                                           vok_store::SessionMark::automation_run));
    run.steps.push_back(automation::StepExecution{
        .id = step.id, .scope = place.id.str(), .conversation = own.id.str()});
  }
  // Moved only now that the loop over its steps is over, and before the run is stored, so that the
  // stored run holds the whole revision.
  run.revision = std::move(revision);
  VOK_TRY(automation::insert_run(tx, run));
  VOK_TRY(tx.insert_record(board::kWorkKind, item.id, VOK_TRY(json::to_value(item))));
  made.run = std::move(run);
  made.item = std::move(item);
  made.board = std::move(on);
  return made;
}

// The run id of a trigger, once its identity is checked.
Result<std::string> admission_run_id(core::Inner& core, const FrozenAdmission& in) {
  // The origin is validated before an id is made from it, so a malformed identity never becomes
  // the key of a run.
  if (auto bounded = in.origin.validate(); !bounded)
    return std::unexpected(std::move(bounded).error());
  return in.origin.run_id(core.project(), in.automation);
}

}  // namespace

// Serves two kinds of caller. Without `decide` the request is complete and its run id is known at
// once; with it, the rest of the request is settled inside the transaction. Both ways end in the
// same commit, table updates and result.
Result<Admitted> admit_frozen_run(core::Inner& core, const FrozenAdmission& request) {
  std::string run_id;
  // Derived before any order is taken, so a bad identity fails early. With `decide` the origin is
  // not yet known, and the id is made in the transaction instead.
  if (!request.decide) run_id = VOK_TRY(admission_run_id(core, request));
  std::optional<Made> made;
  // The automation the admission is of, as its trigger decided it.
  std::string automation = request.automation;
  // The admission commits without syncing the log under the store's lock and the commit
  // orders, and waits for its sync once it let them go: a sync (tens of milliseconds on a
  // busy disk) then holds no other request of the store, and admissions that come together
  // share one. The caller hears of the run only once it is durable (or, when it takes the
  // commit's ticket, makes it durable itself).
  vok_store::records::CommitTicket durable;
  // The run order is taken outside the work order, and both are held over the commit and the table
  // updates below. Code that needs both has to take them in this same sequence, or two callers
  // could wait for each other.
  VOK_TRY(core.run_table().in_order([&]() -> Status {
    return core.work().in_order([&]() -> Status {
      // The item's event and the run's are logged in the admission's own transaction.
      core::TransactionEvents news(core);
      made = VOK_TRY(core.store().records().transact_unsynced(
          core.project(), durable, [&](RecordTransaction& tx) -> Result<Made> {
            std::optional<FrozenAdmission> decided;
            if (request.decide) {
              // The request is const and `decide` fills in its argument, so it works on a copy
              // that belongs to this transaction.
              decided.emplace(request);
              // A run found here returns before any record or event is written, so a repeat found
              // by `decide` is not announced again.
              if (auto named = VOK_TRY(request.decide(tx, *decided)))
                return Made{.run = std::move(*named), .named = true};
              // The id is made from the decided copy, because the origin in the request was only a
              // placeholder until then.
              run_id = VOK_TRY(admission_run_id(core, *decided));
              automation = decided->automation;
            }
            Made in =
                VOK_TRY(admission_transaction(tx, core, decided ? *decided : request, run_id));
            std::vector<event::EventKind> kinds;
            // A run found by admission_transaction has no item, so it logs the automation event
            // alone; a new run logs the item's event first and then the run's.
            if (in.item) kinds.emplace_back(event::kind::Work{.item = *in.item, .by = "user"});
            kinds.emplace_back(event::kind::Automation{.automation = automation, .run = run_id});
            VOK_TRY(news.log(tx, std::move(kinds)));
            return in;
          }));
      // The tables change only after the commit succeeded and while the orders are still held, so
      // they follow the order of the commits. The events go out after that, so whoever reacts to
      // one finds the board and the item in place.
      if (made->board) core.work().put_board(*made->board);
      if (made->item) core.work().put_item(*made->item);
      news.send();
      return {};
    });
  }));
  // The schedule goes into the table after the commit orders are let go (the schedules' commit
  // order comes before them), so a change committed after this one may be there already.
  if (made->schedule) (void)core.schedule_table().put_unless_changed(std::move(*made->schedule));
  // Whoever asked for the ticket takes over the duty to sync, and until then must not treat the
  // run as durable. Everyone else waits for the sync here, with the commit orders already
  // released.
  if (request.unsynced)
    *request.unsynced = durable;
  else if (auto synced = core.store().records().sync(durable); !synced)
    return std::unexpected(OrchError(std::move(synced).error()));
  // An item exists only for a run made by this call, so both ways of finding an earlier run report
  // `admitted` as false.
  return Admitted{.run = std::move(made->run), .admitted = made->item.has_value()};
}

}  // namespace vok_orchestrate::runs
