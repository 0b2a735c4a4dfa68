// The activation lifecycle of an automation: a revision's choices frozen into a grant the
// person reviews (`prepare_activation`), that exact grant put in force (`activate_automation`),
// the automation switched off with its grant kept (`pause_automation`), and a grant withdrawn
// for good (`revoke_activation`). Every refusal is `NotAllowed` with the sentence quoted below
// unless another kind is named; a store failure is `Store`, a record that does not read `Json`.
// A refusal writes nothing: each operation's reads and writes are one store transaction that
// begins immediately and rolls back on any failure.
//
// `prepare_activation` (automation, the revision number the person reviewed), in order:
//   1. the automation's entry (its refusals unchanged); "the automation changed; review its
//      current revision" unless `expected` is its current revision; the draft's first
//      activation issue; the frozen choices (runs/choices.hpp), with no lock and no
//      transaction held, since they may wait on the model lanes;
//   2. one transaction that checks again what may have moved meanwhile: the definition ("the
//      automation is unavailable"), an adopted revision's source schedule (below), the current
//      revision ("the automation changed while preparing its choices"), each observed agent
//      in name order (`UnknownAgent` when it is gone; "'{name}' changed while preparing the
//      automation" when it is terminated or its agent record differs); for a webhook trigger
//      the definition's endpoint ("connect this webhook before activation"), whose draft
//      connection must be checked, not "pending", and at most `automation::kWebhookVerifiedFor` old
//      ("verify this webhook connection before activation"); its snapshot is frozen and the digest
//      computed again; then the record is inserted "prepared" under its new "ag-" id.
//   It answers the activation without `observed`. Nothing else is written: each preparation
//   stores one more record and the grant in force stays as it was.
//
// `activate_automation` (automation, activation id, the digest the person reviewed):
//   "the automation execution is unavailable" without the definition or the record; "the
//   activation changed; review it again" when the record names another automation or another
//   digest; already in force (active, named by the enabled definition at its revision): the
//   definition and its schedule as they are, nothing written; "the activation changed; review
//   it again" for a record of an older revision or a revoked one; each observed agent
//   (`UnknownAgent`, or "an agent changed after the activation preview"); the revision read
//   and checked; the adopted source schedule; "the activation no longer matches its revision"
//   when the digest computed again differs. Then the trigger is armed:
//   - webhook: the grant's frozen connection ("the webhook connection is not verified"
//     without one) must still be the endpoint's draft, of this automation, named by the
//     definition, checked at most `automation::kWebhookVerifiedFor` ago (a check in the future
//     counts as just made) and not "pending" ("the webhook connection changed before
//     activation").
//     The endpoint takes the draft as its active connection and is enabled. Any other trigger
//     disables the definition's endpoint, keeping its active connection.
//   - schedule: "scheduled inputs must be supplied by explicit step bindings" for any required
//     input; the definition's schedule ("the schedule is unavailable") or a new one for the
//     draft's name; "this schedule belongs to another automation" when it targets another; a
//     paused one has its failures and admission retry cleared; its next run is computed anew
//     (from `last_ms` when that lies ahead, else now) when it was paused or its rule changed,
//     "the schedule has no future occurrence" when there is none; it takes the trigger's rule,
//     targets this automation (since now, for a fresh start), is unpaused and its version
//     raised ("the schedule version limit was reached"). Any other trigger pauses the
//     definition's schedule (no next run, version raised), which keeps its target; an adopted
//     revision's source schedule that targets none yet is taken over (since now) as it pauses.
//   The record becomes "active" and the definition enabled, naming it at its revision.
//   Writes in this order: the endpoint, the schedule, the activation, the definition.
//
// `pause_automation`: "the automation execution is unavailable" without the definition or its
// named schedule; the definition is disabled and its schedule paused (no next run, version
// raised), unless that schedule starts no automation yet (a task schedule it adopted and has not
// taken over by an activation), which is left running its task (paused, its changed
// configuration would fail every later activation against the saved revision's digest); the
// grant and the endpoint stay as
// they are, so activating the same grant again resumes it, after every check of a first activation.
//
// `revoke_activation` (activation id, digest): "the automation execution is unavailable"
// without the record; "the grant changed; review it again" for another digest; the record
// becomes "revoked" for good (again, when it was already); when the definition (else "the
// automation execution is unavailable") still names it, the definition is disabled, its
// schedule paused and its endpoint disabled; the definition keeps naming the revoked grant.
//
// An adopted revision (one with legacy policies) requires its source schedule: "the original
// schedule is unavailable" when it is gone; accepted when it already targets this automation;
// "the original schedule changed; review it before activation" when it targets another one, or
// targets none and its configuration is no longer the one adopted
// (`automation::legacy_automation::validate_source`). Activation then takes it over.
//
// Locks and events: activation, pause and revocation take the schedule lock, the schedule
// table and the run table's commit order, in that order (the component's lock order), before
// the store transaction, and put the schedule record the transaction wrote or read into the
// table before they let go; activation and pause send the `automation` {automation} event
// with the commit order still held, so events follow the commits in order; revocation sends
// it after. A
// refusal sends nothing and leaves the table as it was. Preparation takes none of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::project_roles {

// What activation reads of a webhook endpoint: the automation it belongs to and its draft
// connection as a grant freezes it, with what the last check said of it.
struct EndpointDraft {
  std::string automation{};
  automation::WebhookSnapshot snapshot{};  // the endpoint's id, its draft connection's
  bool pending = true;                     // the draft was never checked since it was set up
  std::optional<std::uint64_t> verified_ms{};
};

// The webhook endpoints as activation uses them, inside the caller's transaction. The
// endpoints' own records and rules live with the webhooks; this is all activation needs.
class WebhookArming {
 public:
  virtual ~WebhookArming() = default;
  // The endpoint `id`; "the webhook is unavailable" when none is stored.
  virtual Result<EndpointDraft> draft(vok_store::records::RecordTransaction& tx,
                                      std::string_view id) const = 0;
  // The endpoint takes its draft connection as its active one since `now_ms` and is enabled.
  virtual Status arm(vok_store::records::RecordTransaction& tx, std::string_view id,
                     std::uint64_t now_ms) const = 0;
  // The endpoint is disabled; its active connection stays.
  virtual Status disarm(vok_store::records::RecordTransaction& tx, std::string_view id,
                        std::uint64_t now_ms) const = 0;
};

// This program's endpoints as the orchestrator's automations role uses them: the stored
// endpoints of automation/webhook.hpp ("the webhook is unavailable" for one not stored).
const WebhookArming& program_webhooks();

Result<automation::Activation> prepare_activation(core::Inner& core, const WebhookArming& webhooks,
                                                  std::string_view automation,
                                                  std::uint64_t expected,
                                                  const vok_os::sync::CancelToken& cancel);

Result<automation::Definition> activate_automation(core::Inner& core, const WebhookArming& webhooks,
                                                   std::string_view automation,
                                                   std::string_view activation,
                                                   std::string_view digest);

Result<automation::Definition> pause_automation(core::Inner& core, std::string_view automation);

Status revoke_activation(core::Inner& core, const WebhookArming& webhooks,
                         std::string_view activation, std::string_view digest);

}  // namespace vok_orchestrate::project_roles
