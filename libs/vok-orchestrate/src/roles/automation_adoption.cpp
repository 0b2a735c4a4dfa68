// The adoption of an older task schedule by the automations role (see roles/automations.hpp
// and automation/legacy.hpp): the schedule read and checked, the policies it gives to the
// state the person reviewed, and the projection the editor shows.
//
// Nothing is held between the reads: the projection reads the schedule, then takes the
// policies, which read it again and compare its version with the first read, so a change in
// between is refused rather than missed. The rule book and the project's artifacts are read
// outside any transaction; the save's own transaction checks the schedule once more.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/roles/automations.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/session/attachments.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::project_roles {

namespace legacy = automation::legacy_automation;
using vok_store::records::RecordTransaction;

namespace {

OrchError adoption_refused(std::string text) {
  return OrchError::not_allowed(std::move(text));
}

// Each of the task's rule bindings pinned to the version of the set the rule book holds now:
// the newest for a binding without a version.
Result<std::vector<vok_core::rules::RuleBinding>> pinned_rules(const core::Inner& core,
                                                               const spec::TaskSpec& task) {
  const vok_runtime::rules::RuleBook book(core.engine()->store());
  std::vector<vok_core::rules::RuleBinding> out;
  out.reserve(task.rules.size());
  for (const auto& binding : task.rules) {
    const auto set = VOK_TRY(book.get(binding.ruleset, binding.version));
    if (!set)
      return std::unexpected(
          adoption_refused(fmt::format("the rule set {} is unavailable", binding.ruleset)));
    out.push_back({.ruleset = set->name, .version = set->version, .scope = binding.scope});
  }
  return out;
}

// The agent step's bindings: the task's context when it has one, then each artifact the task
// lists or its objective and context name, resolved in the project and bound once.
Result<std::vector<automation::Binding>> task_inputs(const core::Inner& core,
                                                     const spec::TaskSpec& task) {
  std::vector<automation::Binding> out;
  if (!task.context.empty()) out.push_back(automation::binding::Literal{task.context});
  std::vector<std::string> wanted = task.artifacts;
  const auto named =
      VOK_TRY(vok_runtime::session::artifact_references(task.objective + "\n" + task.context));
  for (const std::string& ref : named)
    if (std::ranges::find(wanted, ref) == wanted.end()) wanted.push_back(ref);
  for (const std::string& entry : wanted) {
    const auto found = VOK_TRY(core.store().projects().resolve_artifact(core.project(), entry));
    if (!found)
      return std::unexpected(
          adoption_refused(fmt::format("the input file {} is unavailable in this project", entry)));
    const automation::Binding bound = automation::binding::Artifact{found->id.str()};
    if (std::ranges::find(out, bound) == out.end()) out.push_back(bound);
  }
  return out;
}

}  // namespace

Result<schedule::ScheduleRecord> CoreAutomations::legacy_schedule(std::string_view id) {
  return core_->store().records().transact(
      core_->project(), [&](RecordTransaction& tx) { return legacy::adoptable_in(tx, id); });
}

Result<std::pair<schedule::ScheduleRecord, automation::LegacyPolicies>>
CoreAutomations::legacy_policies(const automation::LegacyAdoption& adoption) {
  schedule::ScheduleRecord source = VOK_TRY(legacy_schedule(adoption.schedule));
  std::string digest = VOK_TRY(legacy::config_digest(source));
  VOK_TRY(legacy::adoption_current(source, digest, adoption));
  auto rules = VOK_TRY(pinned_rules(*core_, source.task));
  automation::LegacyPolicies policies =
      legacy::policies_of(source, std::move(digest), std::move(rules));
  return std::pair(std::move(source), std::move(policies));
}

Result<automation::LegacyProjection> CoreAutomations::legacy_automation(std::string_view schedule) {
  const schedule::ScheduleRecord first = VOK_TRY(legacy_schedule(schedule));
  auto [source, policies] = VOK_TRY(legacy_policies(automation::LegacyAdoption{
      .schedule = std::string(schedule), .expected = first.version, .config = std::nullopt}));
  auto inputs = VOK_TRY(task_inputs(*core_, source.task));
  auto draft = legacy::projected_draft(source, std::move(inputs))
                   .validated(core_->schedule_table().calendar());
  if (!draft) return std::unexpected(adoption_refused(std::move(draft).error()));
  return automation::LegacyProjection{.policies = std::move(policies),
                                      .schedule = std::string(schedule),
                                      .version = first.version,
                                      .draft = std::move(*draft)};
}

}  // namespace vok_orchestrate::project_roles
