// The per-project orchestrators (see orchestrators.hpp) and the defaults of the orchestrator
// interface (see orchestrator.hpp).
#include "vok_interact/interaction/orchestrators.hpp"

#include "vok_core/project.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_interact::interaction {

namespace {

constexpr std::string_view kOrchTarget = "vok_interact::interaction";

InteractError not_waiting() {
  return InteractError("that question is no longer waiting");
}
InteractError no_work() {
  return InteractError("this conversation's work cannot run in this application");
}

}  // namespace

Status Orchestrator::answer_question(std::string_view, std::string_view, ApprovalDecision) {
  return std::unexpected(not_waiting());
}
Status Orchestrator::answer_automation_question(std::string_view, std::string_view,
                                                std::string_view, ApprovalDecision) {
  return std::unexpected(not_waiting());
}
Result<GeneralWorkStart> Orchestrator::prepare_general_turn(std::string_view, std::string_view,
                                                            std::optional<std::string>) {
  return std::unexpected(no_work());
}
Result<vok_runtime::router::ModelRouter> Orchestrator::general_work_models(
    const GeneralWorkStart&) {
  return std::unexpected(InteractError("the admitted model selection is unavailable"));
}
Result<GeneralWorkState> Orchestrator::general_work_state(std::string_view) {
  return std::unexpected(InteractError("the admitted message is missing"));
}
Status Orchestrator::end_general_work(std::string_view) {
  return std::unexpected(InteractError("the admitted message is missing"));
}
Status Orchestrator::settle_general_work(std::string_view) {
  return std::unexpected(InteractError("the admitted message is missing"));
}

Orchestrators::Orchestrators(std::shared_ptr<OrchestratorFactory> factory,
                             std::shared_ptr<vok_runtime::approval::Approver> approver,
                             OrchEvents::Sender events)
    : factory_(std::move(factory)), approver_(std::move(approver)), events_(std::move(events)) {}

Orchestrators::~Orchestrators() {
  stop_.cancel();
  forwarders_.clear();  // joins
}

Result<SharedOrchestrator> Orchestrators::get(const vok_sdk::Vok& vok,
                                              const vok_core::Project& project) {
  std::lock_guard lock(mutex_);
  const std::string& id = project.id.str();
  if (auto it = map_.find(id); it != map_.end()) return it->second;

  auto gate = std::make_shared<vok_runtime::approval::ApprovalGate>(approver_);
  gate->keep_in(vok.engine()->store(), id);
  SharedOrchestrator made = VOK_TRY(factory_->make(vok, project, std::move(gate)));
  map_[id] = made;
  forwarders_.emplace_back([from = made->subscribe(), to = events_, stop = stop_]() mutable {
    vok_os::sync::set_current_thread_name("vok-orch-forward");
    forward(std::move(from), to, stop);
  });
  return made;
}

Status Orchestrators::wake_scheduled(const vok_sdk::Vok& vok) {
  const auto& store = *vok.engine()->store();
  const std::vector<std::string> ids = VOK_TRY(factory_->projects_with_work(store));
  for (const auto& id : ids) {
    auto project = VOK_TRY(store.projects().get(id));
    if (!project) {
      vok_os::log::warn(kOrchTarget, "work names a project that is gone", {{"project", id}});
      continue;
    }
    (void)VOK_TRY(get(vok, *project));  // started; the handle is not needed here
  }
  return {};
}

std::vector<SharedOrchestrator> Orchestrators::list() const {
  std::lock_guard lock(mutex_);
  std::vector<SharedOrchestrator> out;
  out.reserve(map_.size());
  for (const auto& [id, o] : map_) out.push_back(o);
  return out;
}

void forward(OrchEvents::Receiver from, OrchEvents::Sender to,
             const vok_os::sync::CancelToken& stop) {
  while (true) {
    auto event = from.recv(stop);
    if (event) {
      to.send(std::move(*event));
      continue;
    }
    if (event.error().reason == vok_os::sync::WaitError::lagged) continue;
    return;  // closed, or the set is going away
  }
}

}  // namespace vok_interact::interaction
