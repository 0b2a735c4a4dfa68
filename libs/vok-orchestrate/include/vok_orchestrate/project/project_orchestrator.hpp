// The orchestrator of one project: the implementation of `Orchestrator` over one core, its
// builder and the factory the interaction layer makes orchestrators with.
//
// Building makes the core, loads the project's records and settles what a stopped process
// left (`Loading::load`); with `restart` (the default) it then takes up the work: restarts
// the resumable tasks (a task whose agent is gone fails), continues the open automation runs,
// delivers the automation reports still due and starts the schedule timer. A failure of the
// runs or the reports stops the restarted tasks again (they are left to the next start, as a
// shutdown leaves them) before it is returned, so a failed build leaves nothing running.
//
// The orchestrator forwards the core's live feed to its subscribers as JSON values, on a
// thread of its own that ends with the orchestrator (`forward_feed`); an event the log refused
// goes out unnumbered (`seq` 0).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vok_core/project.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_runtime::profile {
struct AgentProfile;
}  // namespace vok_runtime::profile

namespace vok_orchestrate::core {

// The steps of start-up that continue automations: the open runs executed again, then the
// result reports still due delivered (runs/driver.hpp, runs/reports.hpp).
struct AutomationStartUp {
  std::function<Status(Inner&)> recover_runs;
  std::function<Status(Inner&)> deliver_reports;
};
AutomationStartUp automation_start_up();

class ProjectOrchestrator final : public Orchestrator {
 public:
  // Follows `core`'s feed; `per_agent` are the facade's per-agent services.
  ProjectOrchestrator(Handle core, vok_sdk::PerAgentList per_agent);
  ProjectOrchestrator(const ProjectOrchestrator&) = delete;
  ProjectOrchestrator& operator=(const ProjectOrchestrator&) = delete;
  ~ProjectOrchestrator() override;

  const Handle& core() const { return core_; }

  std::string project() const override;
  OrchEvents::Receiver subscribe() override;

  // The roles over the core. The team's work submitted for an agent is admitted as the
  // person's ("user", a fresh request key each time) and its task started. The schedules are
  // `CoreSchedules` (roles/schedules.hpp), the automations `CoreAutomations`
  // (roles/automations.hpp); an automation execution is stopped through the runs' driver
  // (`runs::cancel_run`). The chat's "agents" tool (tools::ChatTools) is bound to the
  // conversation and its time zone, the board's tool to the core, each with its result distiller.
  // The reports are `graph::build` and `graph::task_node` over the core at the current time, the
  // task's trace (`Events::task_trace`), and the snapshots of `general::work_page` and
  // `general::work_detail`.
  TeamRole& team() override;
  BoardRole& work() override;
  GeneralWorkRole& general() override;
  ThreadsRole& threads() override;
  ReportsRole& reports() override;
  SchedulesRole& schedules() override;
  ToolsRole& tools() override;
  AdmissionRole& admission() override;
  AutomationsRole& automations() override;
  WebhooksRole& webhooks() override;
  // The core's model resolver for a lane with no selection (none: "no model: set a default
  // model or give the agent one").
  LanesRole& lanes() override;
  // The timer stopped, the run drivers stopped and waited for, every unfinished task's driver
  // shut down (stop::Shutdown) and waited for; also done as the orchestrator goes.
  void quiesce() override;

  // The names of the tools an agent of this orchestrator can be given (`capabilities_of`).
  std::vector<std::string> capabilities() const;

  // Waits for the task's final record, as `Waits::wait_record` does. With a chat, the wait is
  // registered for its whole length, so that the result is not also posted into that chat:
  // a result the wait received is marked reported, and a wait that ends without it (an error,
  // a cancellation) hands a task that ended meanwhile to the report back.
  Result<std::optional<record::TaskRecord>> wait_in(std::string_view task,
                                                    std::optional<std::string> chat,
                                                    const vok_os::sync::CancelToken& cancel);

 private:
  struct Roles;

  Handle core_;
  vok_sdk::PerAgentList per_agent_;
  OrchEvents::Sender events_;
  vok_os::sync::CancelToken stop_;
  std::unique_ptr<Roles> roles_;
  std::thread forwarder_;
  // The schedules' timer (stopped first, as the orchestrator goes).
  std::optional<Sweeper> timer_;
  std::once_flag quiesced_;
  friend class OrchestratorBuilder;
};

// Copies the core's feed into `to` as JSON values until the feed closes or `stop` fires. When
// it falls behind the feed, it passes that lag on with its count, so every subscriber is told
// how many events it missed, as it is of its own lag.
void forward_feed(Feed::Receiver from, OrchEvents::Sender to,
                  const vok_os::sync::CancelToken& stop);

// The names of the tools an agent of `core` can be given: the engine's tools of the project,
// then each per-agent service's listing tool; each name once, first place kept.
std::vector<std::string> capabilities_of(const Inner& core, const vok_sdk::PerAgentList& per_agent);

class OrchestratorBuilder {
 public:
  // The builder of `project`'s orchestrator over the facade `vok` (borrowed until `build`).
  OrchestratorBuilder(const vok_sdk::Vok& vok, vok_core::Project project);

  // The approval gate of the orchestrator's tasks (an earlier one is released).
  OrchestratorBuilder& approvals(std::shared_ptr<vok_runtime::approval::ApprovalGate> gate);
  // A named profile agents may ask for; a later profile of a name replaces the earlier. Its
  // results are summarised by the facade's settings (whole-result threshold when it has none,
  // small arrays inline or not), as the facade's own profile's are.
  OrchestratorBuilder& profile(std::string name, std::string summary,
                               vok_runtime::profile::AgentProfile profile);
  // The task driver.
  OrchestratorBuilder& driver(Driver driver);
  // False: the records are loaded and settled, and nothing starts (no timer, no restarted
  // task, no automation).
  OrchestratorBuilder& restart(bool on);
  OrchestratorBuilder& automations(AutomationStartUp steps);
  // The run drivers its start-up starts drive once `opening` is cancelled (the program's
  // opening is over) or the orchestrator stops; by default once the recovery returns.
  OrchestratorBuilder& drivers_after(vok_os::sync::CancelToken opening);
  // The catalog of external agent programs the tasks' turns may run on; without one the
  // facade's (`vok_sdk::Parts::workers`), and without that every "agent:{worker}" spec is
  // refused.
  OrchestratorBuilder& workers(std::shared_ptr<const worker::Workers> catalog);
  // The time now and the computer's zone the schedules read, and the pause between two ticks
  // of their timer (tests fix both); by default the wall clock, the computer's zone, 20 s.
  OrchestratorBuilder& calendar(std::function<vok_core::schedule::Calendar()> clock,
                                std::chrono::nanoseconds period);

  // Builds once: the builder is spent after it.
  Result<std::shared_ptr<ProjectOrchestrator>> build();

 private:
  const vok_sdk::Vok* vok_;
  vok_core::Project project_;
  std::shared_ptr<vok_runtime::approval::ApprovalGate> approvals_;
  std::vector<NamedProfile> profiles_;
  Driver driver_;
  bool restart_ = true;
  std::size_t limit_ = 8;
  AutomationStartUp automations_ = automation_start_up();
  std::function<vok_core::schedule::Calendar()> calendar_;
  std::chrono::nanoseconds timer_period_ = std::chrono::seconds(20);
  std::shared_ptr<const worker::Workers> workers_;
  std::optional<vok_os::sync::CancelToken> drivers_after_;
};

// The task driver of the orchestrators the builder and the factory make: the task runner
// (runner.hpp), which runs each started task to its settlement.
Driver default_driver();

// The projects of the store whose orchestrator has work to take up at start: those with an
// open task (pending, queued, running, waiting or suspended), ascending. A task record that
// does not read is logged and passed over.
Result<std::vector<std::string>> projects_with_open_tasks(const vok_store::Store& store);

// Makes each project's orchestrator, with the approval gate given, over the facade.
class ProjectOrchestratorFactory final : public OrchestratorFactory {
 public:
  explicit ProjectOrchestratorFactory(Driver driver = default_driver(),
                                      std::shared_ptr<const worker::Workers> workers = nullptr);
  Result<SharedOrchestrator> make(
      const vok_sdk::Vok& vok, const vok_core::Project& project,
      std::shared_ptr<vok_runtime::approval::ApprovalGate> gate) override;
  // `projects_with_open_tasks` and the projects with a schedule that has a next run
  // (`schedule::scheduled_projects`), each once, ascending.
  Result<std::vector<std::string>> projects_with_work(const vok_store::Store& store) override;
  // `automation::webhooks::route`.
  Result<std::optional<automation::WebhookEndpoint>> webhook_route(
      const vok_store::Store& store, std::string_view endpoint) override;

 private:
  Driver driver_;
  std::shared_ptr<const worker::Workers> workers_;
};

}  // namespace vok_orchestrate::core
