// The automation editor's operations of the automations role (see roles/automations.hpp):
// saving a source and withdrawing a save, saving the canvas, previewing a draft and listing
// its issues in the project, and previewing the inputs a webhook body would give.
//
// A save holds the run table's commit order from before its store transaction until its
// `automation` event is out (`RunTable::in_order`), so the events of two saves go out in the order
// their transactions committed; the receipt read before it only spares a plain retry the lock and
// the transaction, the one inside decides. A withdrawal takes no lock: its transaction alone
// orders it against a save of the same key.
#include <algorithm>

#include "vok_orchestrate/automation/draft_issues.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/save.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/roles/automations.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::project_roles {

using vok_store::records::RecordTransaction;

namespace {

OrchError editing_refused(std::string_view message) {
  return OrchError::not_allowed(std::string(message));
}

std::uint64_t editing_now(const core::Inner& core) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, core.schedule_table().calendar().now_ms));
}

}  // namespace

Result<automation::SaveReceipt> CoreAutomations::save_source(
    const automation::SaveRequest& request) {
  core::Inner& core = *core_;
  if (!automation::bounded_save_key(request.request))
    return std::unexpected(editing_refused("saving needs a bounded request key"));
  auto stored =
      automation::Draft(request.draft).storage_validated(core.schedule_table().calendar());
  if (!stored) return std::unexpected(editing_refused(stored.error()));
  automation::PreparedSave prepared =
      VOK_TRY(automation::prepare_save(core.project(), request, std::move(*stored)));
  if (const auto saved = VOK_TRY(automation::stored_receipt(core.store(), prepared.receipt_key)))
    return automation::saved_answer(*saved, prepared.digest);
  // An adopted schedule's policies, taken from it as it is now (the transaction checks again).
  if (request.legacy) prepared.adopted = VOK_TRY(legacy_policies(*request.legacy)).second;

  std::optional<automation::SaveDone> done;
  VOK_TRY(core.run_table().in_order([&]() -> Status {
    done = VOK_TRY(core.store().records().transact(core.project(), [&](RecordTransaction& tx) {
      return automation::save_in(tx, core.project(), request, prepared, editing_now(core));
    }));
    if (done->wrote)
      core.events().emit(
          event::kind::Automation{.automation = done->receipt.automation, .run = std::nullopt});
    return {};
  }));
  return std::move(done->receipt);
}

Result<std::optional<automation::SaveReceipt>> CoreAutomations::cancel_save_source(
    const automation::SaveRequest& request) {
  core::Inner& core = *core_;
  if (!automation::bounded_save_key(request.request))
    return std::unexpected(editing_refused("cancelling a save needs its bounded request key"));
  // A draft that cannot be stored can never have been saved: nothing to withdraw.
  auto stored =
      automation::Draft(request.draft).storage_validated(core.schedule_table().calendar());
  if (!stored) return std::optional<automation::SaveReceipt>();
  const automation::PreparedSave prepared =
      VOK_TRY(automation::prepare_save(core.project(), request, std::move(*stored)));
  return core.store().records().transact(
      core.project(), [&](RecordTransaction& tx) { return automation::cancel_in(tx, prepared); });
}

Result<automation::Layout> CoreAutomations::save_layout(std::string_view id, std::uint64_t expected,
                                                        const automation::Layout& layout) {
  return core_->store().records().transact(core_->project(), [&](RecordTransaction& tx) {
    return automation::save_layout(tx, id, expected, layout);
  });
}

Result<automation::Preview> CoreAutomations::preview(const automation::Draft& draft) {
  return automation::preview_draft(draft, core_->schedule_table().calendar());
}

Result<std::vector<automation::ValidationIssue>> CoreAutomations::validate_draft(
    const automation::Draft& draft) {
  return core_->store().records().transact(core_->project(), [&](RecordTransaction& tx) {
    return automation::draft_issues(tx, core_->project(), draft);
  });
}

Result<automation::InputPreview> CoreAutomations::preview_inputs(std::string_view id,
                                                                 std::uint64_t revision,
                                                                 const automation::Inputs& inputs) {
  return core_->store().records().transact(core_->project(), [&](RecordTransaction& tx) {
    return automation::preview_inputs(tx, core_->project(), id, revision, inputs);
  });
}

}  // namespace vok_orchestrate::project_roles
