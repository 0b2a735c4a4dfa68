// Admission of automation runs: one trigger of an automation becomes exactly one stored run.
//
// The caller has frozen what the run may use (the revision number, the prepared activation,
// the trigger identity, the inputs and their digest); admission re-reads, in one store
// transaction in the run table's commit order (`core/run_table.hpp`) and the work table's,
// everything the freeze was made against and refuses when
// anything moved, enforces the per-trigger limits, and writes the run ("pending", no owner)
// with its work item ("doing" on the board "Board"), its conversation, one execution project
// and conversation per step, and the trigger's bookkeeping (the schedule's count and next run,
// a manual schedule run's receipt). The run id is derived from the project, the automation and
// the trigger, so the same trigger admitted twice gives the same run with `admitted` false (a
// trigger that names other inputs is refused). Admission starts nothing: `execute_run`
// (runs/driver.hpp), called by the trigger once the admission committed, claims and drives the
// run.
//
// Every refusal is `NotAllowed` with a short sentence for the person, checked in this order:
// "an execution needs a bounded trigger identity", "this trigger identity already names
// another execution", "this manual start was cancelled; use a new request", "the automation
// execution is unavailable" (no definition), "the automation changed before admission",
// "prepare this manual start before admission", "another manual start is pending; recover it
// first", an unknown agent, "an agent changed before execution admission", "the activation was
// revoked before admission", the revision's input check, "the trigger does not match this
// automation", "an input file is unavailable in this project", then the trigger's own: "the
// scheduled target changed before manual admission", "the earlier execution is still open",
// "the schedule version limit was reached", "scheduled admission requires the timer
// occurrence", "the scheduled target or occurrence changed before admission", "the earlier
// scheduled execution is still open", then a webhook delivery's: the endpoint's checks of
// `automation::webhooks::admission_checks` (automation/webhook.hpp), "the webhook pending-run
// limit was reached" (kWebhookOpenRuns open runs of the endpoint), "the webhook admission limit
// was reached" (its hourly windows). A refusal writes nothing, no window use either.
//
// A trigger that reads the store to know what it admits (a webhook delivery: its endpoint, its
// grant, the run its event named already) reads it in the admission's own transaction through
// `decide`, before anything above is checked: it answers the run the trigger named already
// (the admission ends there, `admitted` false, and sends no event), or fills in the admission
// to make. So a trigger costs one transaction whatever it finds, and nothing changes between
// its reading and the admission.
//
// Events: `work` for the new item and always `automation` {automation, run} (none for the run
// `decide` found), logged in the admission's own transaction (core::TransactionEvents) and sent
// after its commit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/input_value.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/run_origin.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"

namespace vok_store::records {
class RecordTransaction;
struct CommitTicket;
}  // namespace vok_store::records

namespace vok_orchestrate::runs {

// The open runs a webhook endpoint may have; the next delivery is refused.
inline constexpr std::size_t kWebhookOpenRuns = 20;

struct FrozenAdmission;

// What `FrozenAdmission::decide` finds: the run the trigger named already, or nothing (the
// admission it filled in is made).
using Decide = std::function<Result<std::optional<automation::Run>>(
    vok_store::records::RecordTransaction& tx, FrozenAdmission& admission)>;

struct FrozenAdmission {
  std::string automation{};
  std::uint64_t revision = 0;
  automation::PreparedActivation prepared{};
  automation::RunOrigin origin{};
  automation::Inputs inputs{};
  std::string input_digest{};
  std::optional<std::uint64_t> occurrence{};  // the timer's occurrence time, "schedule" only
  // The connection that verified a webhook delivery and the delivery's time.
  std::optional<std::pair<std::string, std::uint64_t>> verified{};
  // A webhook delivery's endpoint as `decide` read it in the admission's transaction: its
  // checks use it rather than reading it again.
  std::optional<automation::WebhookEndpoint> endpoint{};
  // What `decide` read in the admission's transaction besides: the automation's definition,
  // the activation it names (`prepared`, active as stored) and that the trigger names no run
  // yet. The admission uses them rather than read them again.
  std::optional<automation::Definition> definition{};
  // Reads the store first in the admission's transaction and fills in a copy of this admission
  // (see above); its refusal refuses the admission, which then writes nothing.
  Decide decide{};
  // When set, the admission's commit is not synced here: its ticket goes there, and the caller
  // makes it durable (a later sync of the log, `records().sync` of this ticket or of a later
  // commit's) before it tells anyone of the run.
  vok_store::records::CommitTicket* unsynced = nullptr;
};

struct Admitted {
  automation::Run run{};
  bool admitted = false;  // false: the trigger named this run already
};

// Admits the trigger (see above).
Result<Admitted> admit_frozen_run(core::Inner& core, const FrozenAdmission& request);

}  // namespace vok_orchestrate::runs
