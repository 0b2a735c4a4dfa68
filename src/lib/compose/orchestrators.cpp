// The program's orchestrators (orchestrators.hpp).
#include "vok_desktop/compose/orchestrators.hpp"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_desktop/voice/prompts.hpp"
#include "vok_files/tool/files.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"

namespace vok_desktop::compose {

namespace {

namespace orch = vok_orchestrate;

class DesktopOrchestrators final : public orch::OrchestratorFactory {
 public:
  DesktopOrchestrators(std::shared_ptr<const orch::core::worker::Workers> workers,
                       std::optional<vok_os::sync::CancelToken> opening)
      : workers_(std::move(workers)), opening_(std::move(opening)) {}
  orch::Result<orch::SharedOrchestrator> make(
      const vok_sdk::Vok& vok, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate> gate) override {
    orch::core::OrchestratorBuilder builder(vok, project);
    if (workers_) builder.workers(workers_);
    if (opening_) builder.drivers_after(*opening_);
    builder.approvals(std::move(gate))
        .profile(std::string(kCoordinatorName), std::string(kCoordinatorSummary),
                 coordinator_profile());
    std::shared_ptr<orch::core::ProjectOrchestrator> made = VOK_TRY(builder.build());
    // The sweeper holds the core weakly and ends with it, or with this factory.
    auto sweeper = made->core()->waits().spawn_sweeper(kSweepPeriod);
    {
      std::lock_guard held(mutex_);
      sweepers_.push_back(std::make_unique<orch::core::Sweeper>(std::move(sweeper)));
    }
    return orch::SharedOrchestrator(std::move(made));
  }
  // Every project with open tasks, a schedule with a next run or an open automation run is
  // opened at start, whether or not a window shows it.
  orch::Result<std::vector<std::string>> projects_with_work(
      const vok_store::Store& store) override {
    return projects_.projects_with_work(store);
  }
  orch::Result<std::optional<orch::automation::WebhookEndpoint>> webhook_route(
      const vok_store::Store& store, std::string_view endpoint) override {
    return projects_.webhook_route(store, endpoint);
  }

 private:
  const std::shared_ptr<const orch::core::worker::Workers> workers_;
  const std::optional<vok_os::sync::CancelToken> opening_;  // cancelled once the program is open
  // Which projects have work and where a webhook goes, as for every project's orchestrator.
  orch::core::ProjectOrchestratorFactory projects_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<orch::core::Sweeper>> sweepers_;
};

}  // namespace

vok_runtime::profile::AgentProfile coordinator_profile() {
  auto profile = vok_runtime::profile::AgentProfile::builder()
                     .core_actions({"design.create", "design.list", "design.read",
                                    "design.read_text", "design.propose", "design.prepare_font"})
                     .prompts(voice::prompts())
                     .build();
  // The chat's distillers: the defaults and the file tool's.
  profile.distillers.push(vok_files::tool::distill());
  return profile;
}

std::shared_ptr<vok_interact::interaction::OrchestratorFactory> orchestrator_factory(
    std::shared_ptr<const orch::core::worker::Workers> workers,
    std::optional<vok_os::sync::CancelToken> opening) {
  return std::make_shared<DesktopOrchestrators>(std::move(workers), std::move(opening));
}

}  // namespace vok_desktop::compose
