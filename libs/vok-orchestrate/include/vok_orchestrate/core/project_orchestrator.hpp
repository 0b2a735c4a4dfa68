// The orchestrator of one project: the implementation of `Orchestrator` over one core, its
// builder and the factory the interaction layer makes orchestrators with.
//
// Building makes the core, loads the project's records and settles what a stopped process
// left (`Inner::load`); with `restart` (the default) it then starts the schedule timer,
// restarts the resumable tasks (a task whose agent is gone fails), continues the open
// automation runs and delivers the automation reports still due. A failure of those last two
// steps stops the restarted tasks again (they are left to the next start, as a shutdown
// leaves them) before it is returned, so a failed build leaves nothing running.
//
// The orchestrator forwards the core's live feed to its subscribers as JSON values, on a
// thread of its own that ends with the orchestrator; a notice that an event could not be
// logged goes out as {"type": "resync", "reason": ...}.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
  std::vector<std::string> running_tasks() override;
  std::vector<TaskQuestion> questions() override;
  Status answer_question(std::string_view task, std::string_view question,
                         ApprovalDecision decision) override;

  // General work in the project's chats, and the person's threads with its agents: the core's
  // operations of the same names.
  Status validate_general_input(std::string_view session, std::string_view text) override;
  Result<GeneralWorkStart> prepare_general_turn(std::string_view session, std::string_view text,
                                                std::optional<std::string> model) override;
  Result<vok_runtime::router::ModelRouter> general_work_models(
      const GeneralWorkStart& start) override;
  Result<GeneralWorkState> general_work_state(std::string_view receipt) override;
  void close_general_work_models(const GeneralWorkStart& start) override;
  Status end_general_work(std::string_view receipt) override;
  Status settle_general_work(std::string_view receipt) override;
  Result<std::string> start_thread(std::string_view agent) override;
  Result<bool> message_thread(std::string from, std::string agent,
                              std::optional<std::string> thread, std::string text,
                              std::string context) override;
  Result<std::vector<threads::AgentThread>> threads(std::string_view agent) override;

  // The chat's "agents" tool (tools::ChatTools) bound to the conversation `session` and its
  // time zone, and the work board's tool, each with its result distiller.
  std::optional<vok_sdk::TurnTools> chat_tools_in_zone(std::string_view session,
                                                       std::optional<std::string> zone) override;
  std::optional<vok_sdk::TurnTools> board_tools() override;

  // Control of the team by the person's commands: the core's agents, tasks and board; work
  // submitted for an agent is admitted as the person's ("user", a fresh request key each
  // time) and its task started. The core keeps no schedules or automation executions yet:
  // those operations answer that schedules are not available.
  Result<record::AgentRecord> spawn(spec::AgentSpec spec) override;
  Result<std::string> submit(std::string agent, spec::TaskSpec spec) override;
  Result<bool> cancel_and_wait(std::string_view task, std::chrono::milliseconds limit) override;
  Status retry(std::string_view task) override;
  Status suspend(std::string_view agent) override;
  Status resume(std::string_view agent) override;
  Status terminate(std::string_view agent) override;
  std::optional<record::AgentRecord> agent(std::string_view name) override;
  std::vector<record::AgentRecord> agents() override;
  std::optional<record::TaskRecord> task(std::string_view id) override;
  Result<board::WorkItem> add_work(std::string by, std::string title,
                                   board::WorkChange change) override;
  Result<board::WorkItem> change_work(std::string by, std::string item,
                                      board::WorkChange change) override;
  Result<board::WorkItem> remove_work(std::string_view item) override;
  std::optional<board::WorkItem> work_item(std::string_view item) override;
  std::vector<board::Board> boards() override;
  std::vector<board::WorkItem> board() override;
  Result<board::Board> change_board(std::string by, std::string board, std::string goal) override;
  Result<board::Board> remove_board(std::string_view board) override;
  Result<ScheduleFacts> unschedule(std::string_view schedule) override;
  Result<ScheduleFacts> pause_schedule(std::string_view schedule) override;
  Result<ScheduleFacts> resume_schedule(std::string_view schedule) override;
  Result<std::string> run_schedule_now(std::string_view schedule) override;
  Result<AutomationRun> automation_run(std::string_view id) override;

  // The names of the tools an agent of this orchestrator can be given (`capabilities_of`).
  std::vector<std::string> capabilities() const;

  // Waits for the task's final record, as `Inner::wait_record` does. With a chat, the wait is
  // registered for its whole length, so that the result is not also posted into that chat:
  // a result the wait received is marked reported, and a wait that ends without it (an error,
  // a cancellation) hands a task that ended meanwhile to the report back.
  Result<std::optional<record::TaskRecord>> wait_in(std::string_view task,
                                                    std::optional<std::string> chat,
                                                    const vok_os::sync::CancelToken& cancel);

  // The graph and task reports: `graph::build` and `graph::task_node` over the core at the
  // current time, and the task's trace (`Inner::task_trace`).
  graph::Graph graph() override;
  std::optional<graph::TaskNode> task_node(std::string_view task) override;
  Result<std::vector<event::OrchEvent>> task_trace(std::string_view task) override;
  // The waiting list and the work views: the snapshots of `general::work_page` and
  // `general::work_detail`.
  Result<general::WorkPage> work_page(std::string_view user, bool archived,
                                      std::optional<std::string> cursor,
                                      std::size_t limit) override;
  Result<general::WorkPage> work_detail(std::string_view user, std::string_view item) override;

 private:
  Handle core_;
  vok_sdk::PerAgentList per_agent_;
  OrchEvents::Sender events_;
  vok_os::sync::CancelToken stop_;
  std::thread forwarder_;
};

// The names of the tools an agent of `core` can be given: the engine's tools of the project,
// then each per-agent service's listing tool; each name once, first place kept.
std::vector<std::string> capabilities_of(const Inner& core, const vok_sdk::PerAgentList& per_agent);

// The steps of start-up that continue automations; they do nothing until the automations
// come (no run is ever set on a task).
struct AutomationStartUp {
  std::function<Status(Inner&)> recover_runs;
  std::function<Status(Inner&)> deliver_reports;
};
AutomationStartUp automation_start_up();

class OrchestratorBuilder {
 public:
  // The builder of `project`'s orchestrator over the facade `vok` (borrowed until `build`).
  OrchestratorBuilder(const vok_sdk::Vok& vok, vok_core::Project project);

  // The approval gate of the orchestrator's tasks (an earlier one is released).
  OrchestratorBuilder& approvals(std::shared_ptr<vok_runtime::approval::ApprovalGate> gate);
  // A named profile agents may ask for; a later profile of a name replaces the earlier.
  OrchestratorBuilder& profile(std::string name, std::string summary,
                               vok_runtime::profile::AgentProfile profile);
  // The task driver.
  OrchestratorBuilder& driver(Driver driver);
  // False: the records are loaded and settled, and nothing starts (no timer, no restarted
  // task, no automation).
  OrchestratorBuilder& restart(bool on);
  OrchestratorBuilder& automations(AutomationStartUp steps);
  // The catalog of external agent programs the tasks' turns may run on; without one every
  // "agent:{worker}" spec is refused.
  OrchestratorBuilder& workers(std::shared_ptr<const worker::Workers> catalog);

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
  std::shared_ptr<const worker::Workers> workers_;
};

// The error text of a resumable task whose agent is gone.
inline constexpr std::string_view kAgentGoneText =
    "interrupted: the process stopped while it ran; its agent is gone";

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
  // `projects_with_open_tasks`.
  Result<std::vector<std::string>> projects_with_work(const vok_store::Store& store) override;

 private:
  Driver driver_;
  std::shared_ptr<const worker::Workers> workers_;
};

}  // namespace vok_orchestrate::core
