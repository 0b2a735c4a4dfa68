// `CoreAutomations`: the automations role of the project orchestrator, over its core: the
// reads of the automation records (each one store transaction of the project), the editor and
// activation; and its runs, `CoreAutomationRuns`: the manual start protocol of runs/manual.hpp,
// with execution through runs/driver.hpp.
#pragma once

#include <utility>

#include "vok_orchestrate/automation/legacy.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_orchestrate::project_roles {

// The runs: the manual start protocol of runs/manual.hpp, execution through runs/driver.hpp.
class CoreAutomationRuns final : public AutomationRunsRole {
 public:
  explicit CoreAutomationRuns(core::Handle core) : core_(std::move(core)) {}

  Result<automation::RunPage> history(std::string_view id, std::optional<std::string_view> cursor,
                                      std::uint64_t limit) override;
  Result<automation::Run> run(std::string_view id) override;
  Result<automation::ManualStart> begin_start(const automation::ManualStart& start) override;
  Result<automation::Run> admit_start(const automation::ManualStart& start,
                                      const vok_os::sync::CancelToken& cancel) override;
  Result<automation::StartReceipt> acknowledge_start(const automation::ManualStart& start) override;
  Result<std::optional<automation::Run>> cancel_start(
      const automation::ManualStart& start) override;
  Result<automation::Run> execute(std::string_view run) override;

 private:
  core::Handle core_;
};

class CoreAutomations final : public AutomationsRole {
 public:
  explicit CoreAutomations(core::Handle core) : core_(core), runs_(std::move(core)) {}

  Result<automation::Page> automation_page(std::optional<std::string_view> cursor,
                                           std::uint64_t limit) override;
  Result<automation::Entry> automation(std::string_view id) override;
  Result<automation::Layout> layout(std::string_view id) override;
  // "the active permission is unavailable" when the definition names a grant that is not
  // stored, "the permission belongs to another automation" for another's.
  Result<std::optional<automation::Activation>> active_permission(std::string_view id) override;
  AutomationRunsRole& runs() override { return runs_; }
  // The activation lifecycle of roles/automations_activation.hpp, with this program's
  // webhook endpoints (`program_webhooks`).
  Result<automation::Activation> prepare_activation(
      std::string_view id, std::uint64_t expected,
      const vok_os::sync::CancelToken& cancel) override;
  Result<automation::Definition> activate(std::string_view id, std::string_view activation,
                                          std::string_view digest) override;
  Result<automation::Definition> pause(std::string_view id) override;
  Status revoke(std::string_view activation, std::string_view digest) override;

  Result<automation::SaveReceipt> save_source(const automation::SaveRequest& request) override;
  Result<std::optional<automation::SaveReceipt>> cancel_save_source(
      const automation::SaveRequest& request) override;
  // The adoption of an older task schedule (roles/automation_adoption.cpp): the schedule when
  // it can be adopted (one transaction that writes nothing), the policies it gives to what the
  // person reviewed, and the projection, which reads it twice through those two.
  Result<automation::LegacyProjection> legacy_automation(std::string_view schedule) override;
  Result<schedule::ScheduleRecord> legacy_schedule(std::string_view id);
  Result<std::pair<schedule::ScheduleRecord, automation::LegacyPolicies>> legacy_policies(
      const automation::LegacyAdoption& adoption);
  Result<automation::Layout> save_layout(std::string_view id, std::uint64_t expected,
                                         const automation::Layout& layout) override;
  Result<automation::Preview> preview(const automation::Draft& draft) override;
  Result<std::vector<automation::ValidationIssue>> validate_draft(
      const automation::Draft& draft) override;
  Result<automation::InputPreview> preview_inputs(std::string_view id, std::uint64_t revision,
                                                  const automation::Inputs& inputs) override;

 private:
  core::Handle core_;
  CoreAutomationRuns runs_;
};

}  // namespace vok_orchestrate::project_roles
