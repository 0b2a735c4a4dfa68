// Starting an automation by hand (see manual.hpp).
#include "vok_orchestrate/runs/manual.hpp"

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/admission.hpp"
#include "vok_orchestrate/runs/choices.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace json = vok_core::json;
using automation::ManualStart;
using automation::Run;
using automation::StartReceipt;
using vok_store::records::RecordTransaction;

namespace {

// Covers a request that is reused with different content: the stored run, the pending start or the
// cancellation marker is found under the expected key, but its digest, expected revision or inputs
// disagree.
constexpr std::string_view kOtherExecution = "this start request names another execution";

OrchError start_refused(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

// The start's trigger identity: its run id and input digest.
struct StartIdentity {
  // Derived from the project, the automation and the request, without the expected revision or the
  // inputs. Sending request "r1" first with x=1 and then with x=2 therefore gives the same run id,
  // and comparing digests is what tells the two apart.
  std::string run;
  std::string digest;
};

Result<StartIdentity> start_identity(const core::Inner& core, const ManualStart& start) {
  const automation::RunOrigin from = automation::origin::Manual{start.request};
  VOK_TRY(from.validate());
  return StartIdentity{
      .run = VOK_TRY(from.run_id(core.project(), start.automation)),
      .digest = VOK_TRY(from.input_digest(start.automation, start.expected, start.inputs))};
}

template <class T>
Result<std::optional<T>> start_read(RecordTransaction& tx, std::string_view kind,
                                    std::string_view id) {
  const auto stored = VOK_TRY(tx.get_record(kind, id));
  // An absent record is a success holding an empty optional, while a failed read or a record that
  // does not decode is an error. Callers can so treat "not there" as an ordinary case.
  if (!stored) return std::optional<T>();
  return std::optional<T>(VOK_TRY(json::from_value<T>(*stored)));
}

Status start_put(RecordTransaction& tx, std::string_view kind, std::string_view id,
                 const auto& record) {
  VOK_TRY(tx.put_record(kind, id, VOK_TRY(json::to_value(record))));
  return {};
}

Result<ManualStart> begin_in(RecordTransaction& tx, const ManualStart& start,
                             const StartIdentity& key) {
  const auto def = VOK_TRY(automation::read_definition(tx, start.automation));
  if (!def) return std::unexpected(unavailable());
  // Looked up before the pending start and the revision so that a start can be repeated. If
  // revision 3 was admitted and the definition is now at 4, the repeat still succeeds here,
  // whereas the revision check below would refuse it.
  if (const auto run = VOK_TRY(start_read<Run>(tx, automation::kRunKind, key.run))) {
    if (run->input_digest != key.digest) return std::unexpected(start_refused(kOtherExecution));
    return start;
  }
  // The record is keyed by automation, so there is one pending start per automation. It is
  // returned whoever asked for it, and the caller has to compare it with its own start.
  if (auto pending =
          VOK_TRY(start_read<ManualStart>(tx, automation::kManualStartKind, start.automation)))
    return std::move(*pending);
  // The marker that cancel_in leaves under the run id blocks a request that arrives after its own
  // cancellation. Its presence is enough here; the digest inside is not compared.
  if (def->revision != start.expected || VOK_TRY(tx.get_record(kStartCancelledKind, key.run)))
    return std::unexpected(
        start_refused("review the current revision and use a new start request"));
  const auto last =
      VOK_TRY(start_read<StartReceipt>(tx, automation::kStartReceiptKind, start.automation));
  // The caller must name the run it believes was last, or none when there is no receipt. With a
  // receipt for run B, a start that still names run A is refused, as is one that names nothing.
  if ((last ? std::optional(last->run) : std::nullopt) != start.previous)
    return std::unexpected(start_refused(
        "another execution already started; reopen this automation to review its last run"));
  const automation::Revision revision =
      VOK_TRY(automation::read_revision(tx, start.automation, start.expected));
  if (auto wrong = revision.validate_inputs(start.inputs))
    return std::unexpected(start_refused(*wrong));
  // The only write comes after all the checks, so a refused start leaves no pending record.
  VOK_TRY(tx.insert_record(automation::kManualStartKind, start.automation,
                           VOK_TRY(json::to_value(start))));
  return start;
}

// What admission reads before it freezes: the run of the key, else the revision to freeze.
struct StartBefore {
  // When set, the revision below is just a default value and must not be used.
  std::optional<Run> run{};
  automation::Revision revision{};
};

Result<StartBefore> admit_before(RecordTransaction& tx, const ManualStart& start,
                                 const StartIdentity& key) {
  if (auto run = VOK_TRY(start_read<Run>(tx, automation::kRunKind, key.run))) {
    if (run->input_digest != key.digest)
      return std::unexpected(
          start_refused("this trigger identity already names another execution"));
    return StartBefore{.run = std::move(*run)};
  }
  // The pending start was stored in an earlier transaction, so the definition may have moved on
  // since and its revision is compared again.
  const automation::Entry entry = VOK_TRY(automation::automation_entry(tx, start.automation));
  if (entry.definition.revision != start.expected)
    return std::unexpected(start_refused("the automation changed; review its current revision"));
  return StartBefore{.revision = entry.revision};
}

Result<std::optional<Run>> cancel_in(RecordTransaction& tx, const ManualStart& start,
                                     const StartIdentity& key) {
  if (!VOK_TRY(automation::read_definition(tx, start.automation)))
    return std::unexpected(unavailable());
  auto pending =
      VOK_TRY(start_read<ManualStart>(tx, automation::kManualStartKind, start.automation));
  // A pending start made by another request is neither deleted nor turned into a receipt.
  const bool mine = pending && pending->request == start.request;
  if (mine) {
    if (pending->expected != start.expected || pending->inputs != start.inputs)
      return std::unexpected(start_refused(kOtherExecution));
    VOK_TRY(tx.delete_record(automation::kManualStartKind, start.automation));
  }
  auto run = VOK_TRY(start_read<Run>(tx, automation::kRunKind, key.run));
  if (!run) {
    // With no run yet, the marker keeps a later begin from going through. Cancelling again with
    // the same digest gives the same empty result; a marker without a readable string digest
    // counts as a mismatch.
    const auto marked = VOK_TRY(tx.get_record(kStartCancelledKind, key.run));
    if (!marked) {
      VOK_TRY(start_put(tx, kStartCancelledKind, key.run, json::Value{{"digest", key.digest}}));
    } else if (const json::Value* digest = marked->is_object() && marked->contains("digest")
                                               ? &marked->at("digest")
                                               : nullptr;
               digest == nullptr || !digest->is_string() ||
               digest->get<std::string>() != key.digest) {
      return std::unexpected(start_refused(kOtherExecution));
    }
    return std::optional<Run>();
  }
  if (run->input_digest != key.digest) return std::unexpected(start_refused(kOtherExecution));
  // The run already exists, so it is returned unchanged and the start is settled with a receipt.
  // Without a pending record, one is rebuilt only if the automation has neither a pending start
  // nor a receipt, so cancelling an old request cannot replace the receipt of a newer run.
  std::optional<ManualStart> asked;
  if (mine) {
    asked = std::move(*pending);
  } else if (!pending && !VOK_TRY(tx.get_record(automation::kStartReceiptKind, start.automation))) {
    asked = ManualStart{.automation = start.automation,
                        .expected = start.expected,
                        .request = start.request,
                        .inputs = start.inputs};
  }
  if (asked)
    VOK_TRY(
        start_put(tx, automation::kStartReceiptKind, start.automation,
                  StartReceipt{.request = std::move(*asked), .run = run->id, .work = run->work}));
  return run;
}

// The automation's entry changed (or was asked again): the views showing it read it again.
template <class T>
Result<T> start_told(core::Inner& core, std::string_view automation, Result<T> done) {
  // The transaction has already returned by now, and a failure passes through without an event.
  if (done)
    core.events().emit(
        event::kind::Automation{.automation = std::string(automation), .run = std::nullopt});
  return done;
}

}  // namespace

Result<ManualStart> begin_start(core::Inner& core, const ManualStart& start) {
  const StartIdentity key = VOK_TRY(start_identity(core, start));
  return start_told(core, start.automation,
                    core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
                      return begin_in(tx, start, key);
                    }));
}

Result<Run> admit_start(core::Inner& core, const ManualStart& start,
                        const vok_os::sync::CancelToken& cancel) {
  // begin_in may hand back a different pending start, which must not be admitted under this
  // caller's key.
  if (VOK_TRY(begin_start(core, start)) != start)
    return std::unexpected(
        start_refused("another start is pending; recover it before starting again"));
  const StartIdentity key = VOK_TRY(start_identity(core, start));
  StartBefore before = VOK_TRY(core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) { return admit_before(tx, start, key); }));
  // Repeating an admitted start ends here, without preparing choices or admitting twice.
  if (before.run) return std::move(*before.run);
  // Choices are prepared outside any transaction. If this fails or is cancelled, the pending start
  // stays stored, so the same start can be tried again or withdrawn through cancel_start.
  FrozenAdmission in{.automation = start.automation,
                     .revision = start.expected,
                     .prepared = VOK_TRY(prepare_choices(core, before.revision, cancel)),
                     .origin = automation::origin::Manual{start.request},
                     .inputs = start.inputs,
                     .input_digest = key.digest};
  Admitted admitted = VOK_TRY(admit_frozen_run(core, in));
  return std::move(admitted.run);
}

Result<StartReceipt> acknowledge_start(core::Inner& core, const ManualStart& start) {
  return start_told(core, start.automation,
                    core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
                      return automation::acknowledge_start(tx, core.project(), start);
                    }));
}

Result<std::optional<Run>> cancel_start(core::Inner& core, const ManualStart& start) {
  const StartIdentity key = VOK_TRY(start_identity(core, start));
  return start_told(core, start.automation,
                    core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
                      return cancel_in(tx, start, key);
                    }));
}

}  // namespace vok_orchestrate::runs
