// The project orchestrator's automations role (see roles/automations.hpp).
#include "vok_orchestrate/roles/automations.hpp"

#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/layout.hpp"
#include "vok_orchestrate/automation/listings.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/start.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/roles/automations_activation.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/manual.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::project_roles {

using vok_store::records::RecordTransaction;

namespace {

// `body` in one transaction of the core's project.
template <class Body>
auto automations_tx(const core::Handle& core, Body&& body) {
  // Forwards `body` unchanged and returns what `transact` returns, so a refusal inside the body
  // reaches the role's caller as its own error. The lambdas below capture their arguments by
  // reference, which holds because the body has run by the time its result is returned.
  return core->store().records().transact(core->project(), std::forward<Body>(body));
}

// Follows the definition's `activation` to the stored record, both read in the caller's
// transaction. Neither `enabled` nor the grant's phase is looked at: `pause_in` and `revoke_in`
// leave `def->activation` set, so a paused automation still answers its grant, and a revoked one
// answers it with phase `revoked`.
Result<std::optional<automation::Activation>> automations_permission(RecordTransaction& tx,
                                                                     std::string_view id) {
  const auto def = VOK_TRY(automation::read_definition(tx, id));
  if (!def) return std::unexpected(OrchError::not_allowed("the automation is unavailable"));
  // An automation that names no activation is a normal empty answer; an unknown id was refused
  // above.
  if (!def->activation) return std::optional<automation::Activation>();
  auto stored = VOK_TRY(automation::read_activation(tx, *def->activation));
  if (!stored)
    return std::unexpected(OrchError::not_allowed("the active permission is unavailable"));
  // The record was looked up by its own id alone, so ownership is checked here: a definition `a`
  // naming a grant whose `automation` is `b` is refused, not shown as the permission of `a`.
  if (stored->value.automation != def->id)
    return std::unexpected(OrchError::not_allowed("the permission belongs to another automation"));
  return std::optional(std::move(stored->value));
}

}  // namespace

Result<automation::Page> CoreAutomations::automation_page(std::optional<std::string_view> cursor,
                                                          std::uint64_t limit) {
  return automations_tx(
      core_, [&](RecordTransaction& tx) { return automation::automation_page(tx, cursor, limit); });
}

Result<automation::Entry> CoreAutomations::automation(std::string_view id) {
  return automations_tx(
      core_, [&](RecordTransaction& tx) { return automation::automation_entry(tx, id); });
}

Result<automation::Layout> CoreAutomations::layout(std::string_view id) {
  return automations_tx(core_,
                        [&](RecordTransaction& tx) { return automation::load_layout(tx, id); });
}

Result<std::optional<automation::Activation>> CoreAutomations::active_permission(
    std::string_view id) {
  return automations_tx(core_,
                        [&](RecordTransaction& tx) { return automations_permission(tx, id); });
}

Result<automation::RunPage> CoreAutomationRuns::history(std::string_view id,
                                                        std::optional<std::string_view> cursor,
                                                        std::uint64_t limit) {
  return automations_tx(core_, [&](RecordTransaction& tx) {
    return automation::automation_history(tx, id, cursor, limit);
  });
}

Result<automation::Run> CoreAutomationRuns::run(std::string_view id) {
  // `stored_run` is given no project by this call, so the project is compared afterwards. A run of
  // another project gets the same `unavailable` answer as an unknown id, while a failed read keeps
  // its own error.
  auto stored = VOK_TRY(runs::stored_run(*core_, id));
  if (!stored || stored->project != core_->project()) return std::unexpected(runs::unavailable());
  return std::move(*stored);
}

Result<automation::ManualStart> CoreAutomationRuns::begin_start(
    const automation::ManualStart& start) {
  return runs::begin_start(*core_, start);
}

Result<automation::Run> CoreAutomationRuns::admit_start(const automation::ManualStart& start,
                                                        const vok_os::sync::CancelToken& cancel) {
  return runs::admit_start(*core_, start, cancel);
}

Result<automation::StartReceipt> CoreAutomationRuns::acknowledge_start(
    const automation::ManualStart& start) {
  return runs::acknowledge_start(*core_, start);
}

Result<std::optional<automation::Run>> CoreAutomationRuns::cancel_start(
    const automation::ManualStart& start) {
  return runs::cancel_start(*core_, start);
}

Result<automation::Run> CoreAutomationRuns::execute(std::string_view run) {
  return runs::execute_run(*core_, run);
}

Result<automation::Activation> CoreAutomations::prepare_activation(
    std::string_view id, std::uint64_t expected, const vok_os::sync::CancelToken& cancel) {
  // The qualifier is needed: unqualified, the name would find this member first and the free
  // function would be hidden. What is inserted is a grant record; the definition stays as it was
  // until `activate`.
  return project_roles::prepare_activation(*core_, program_webhooks(), id, expected, cancel);
}

// `activation` and `digest` come from the grant that `prepare_activation` answered. A grant not
// yet in force is tied to its revision: prepared at revision 4, it is refused once a save has
// moved the definition to 5.
Result<automation::Definition> CoreAutomations::activate(std::string_view id,
                                                         std::string_view activation,
                                                         std::string_view digest) {
  return project_roles::activate_automation(*core_, program_webhooks(), id, activation, digest);
}

// Takes no webhooks because pausing leaves the endpoint and the grant alone. The same grant can be
// activated again later, provided it still passes the checks of `activate_in`.
Result<automation::Definition> CoreAutomations::pause(std::string_view id) {
  return project_roles::pause_automation(*core_, id);
}

// Named by the grant, not the automation, which is found through the stored record. Once revoked,
// a grant is refused by `activate_in`, so running again takes a newly prepared one.
Status CoreAutomations::revoke(std::string_view activation, std::string_view digest) {
  return project_roles::revoke_activation(*core_, program_webhooks(), activation, digest);
}

}  // namespace vok_orchestrate::project_roles
