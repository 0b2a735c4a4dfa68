// A project's orchestrator as a handler holds it (`Roles`, from `Context::Agents::roles`), and the
// top-level project it belongs to; internal to the component.
#pragma once

#include <memory>
#include <string_view>

#include "vok_core/project.hpp"
#include "vok_host/error.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_host {

using vok_orchestrate::SharedOrchestrator;

// A top-level project of the engine's store by id; "there is no project `{id}` here" for a
// missing or sub-project.
Result<vok_core::Project> top_project(
    const std::shared_ptr<const vok_runtime::engine::Engine>& engine, std::string_view id);

// The roles of one project's orchestrator as a handler holds them; the orchestrator stays open
// while the handle is held.
class Roles {
 public:
  explicit Roles(SharedOrchestrator orchestrator) : orchestrator_(std::move(orchestrator)) {}
  vok_orchestrate::TeamRole& team() const { return orchestrator_->team(); }
  vok_orchestrate::BoardRole& work() const { return orchestrator_->work(); }
  vok_orchestrate::GeneralWorkRole& general() const { return orchestrator_->general(); }
  vok_orchestrate::ThreadsRole& threads() const { return orchestrator_->threads(); }
  vok_orchestrate::ReportsRole& reports() const { return orchestrator_->reports(); }
  vok_orchestrate::SchedulesRole& schedules() const { return orchestrator_->schedules(); }
  vok_orchestrate::ToolsRole& tools() const { return orchestrator_->tools(); }
  vok_orchestrate::AdmissionRole& admission() const { return orchestrator_->admission(); }
  // The project's orchestrator whole, for the controls that reach several roles at once.
  vok_orchestrate::Orchestrator& orchestrator() const { return *orchestrator_; }

 private:
  SharedOrchestrator orchestrator_;
};

}  // namespace vok_host
