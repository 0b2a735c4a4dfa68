// The per-project orchestrators (see orchestrators.hpp).
#include "vok_interact/interaction/orchestrators.hpp"

#include <optional>
#include <utility>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/thread_name.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_interact::interaction {

namespace {

constexpr std::string_view kOrchTarget = "vok_interact::interaction";

}  // namespace

// Nothing is started here; an orchestrator is made at the first get() for its project.
Orchestrators::Orchestrators(std::shared_ptr<OrchestratorFactory> factory,
                             std::shared_ptr<vok_runtime::approval::Approver> approver,
                             OrchEvents::Sender events)
    : factory_(std::move(factory)), approver_(std::move(approver)), events_(std::move(events)) {}

// The cancel has to come first: the forwarders run until their events end or `stop_` is set, so
// joining them before it could wait without end.
Orchestrators::~Orchestrators() {
  stop_.cancel();
  forwarders_.clear();  // joins
}

// Returns the project's orchestrator, making it on first use. The lock is held through the making,
// so two callers asking for the same project share one. The map is read before `closed_`, so after
// close() the existing ones can still be had and new ones are refused.
Result<SharedOrchestrator> Orchestrators::get(const vok_sdk::Vok& vok,
                                              const vok_core::Project& project) {
  std::lock_guard lock(mutex_);
  const std::string& id = project.id.str();
  if (auto it = map_.find(id); it != map_.end()) return it->second;
  if (closed_) return std::unexpected(InteractError(std::string(kClosed)));

  // Each project gets its own gate, tied to its id, while all gates share one approver.
  auto gate = std::make_shared<vok_runtime::approval::ApprovalGate>(approver_);
  gate->keep_in(vok.engine()->store(), id);
  // On failure the function returns here with the map unchanged, so a later call tries again.
  SharedOrchestrator made = VOK_TRY(factory_->make(vok, project, std::move(gate)));
  map_[id] = made;
  // The subscription is made in the capture, on this thread, and so exists before get() returns.
  // Events sent after that do not depend on how soon the forwarding thread starts.
  forwarders_.emplace_back([from = made->subscribe(), to = events_, stop = stop_]() mutable {
    vok_os::sync::set_current_thread_name("vok-orch-forward");
    forward(std::move(from), to, stop);
  });
  return made;
}

// Bars new orchestrators and leaves the running ones and their forwarders alone; the destructor
// ends the forwarding.
void Orchestrators::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

vok_orchestrate::Result<std::optional<vok_orchestrate::automation::WebhookEndpoint>>
Orchestrators::webhook_route(const vok_store::Store& store, std::string_view endpoint) const {
  return factory_->webhook_route(store, endpoint);
}

// Starts an orchestrator for each project with stored work. A failed read of the id list or of a
// project record ends the call with that error; a missing project or a failed start is logged and
// passed over.
Status Orchestrators::wake_scheduled(const vok_sdk::Vok& vok) {
  const auto& store = *vok.engine()->store();
  const std::vector<std::string> ids = VOK_TRY(factory_->projects_with_work(store));
  for (const auto& id : ids) {
    auto project = VOK_TRY(store.projects().get(id));
    if (!project) {
      vok_os::log::warn(kOrchTarget, "work names a project that is gone", {{"project", id}});
      continue;
    }
    // Started; the handle is not needed here. One project's failure leaves the others' work.
    if (auto made = get(vok, *project); !made)
      vok_os::log::warn(kOrchTarget, "could not start a project's orchestrator",
                        {{"project", id}, {"error", made.error().message()}});
  }
  return {};
}

// Returns shared handles taken under the lock, so the caller can use them without it.
// Orchestrators made later are not in the result.
std::vector<SharedOrchestrator> Orchestrators::list() const {
  std::lock_guard lock(mutex_);
  std::vector<SharedOrchestrator> out;
  out.reserve(map_.size());
  for (const auto& [id, o] : map_) out.push_back(o);
  return out;
}

// Both channel ends are taken by value, so the forwarding thread owns them for as long as it runs.
// Events pass through unchanged.
void forward(OrchEvents::Receiver from, OrchEvents::Sender to,
             const vok_os::sync::CancelToken& stop) {
  vok_os::sync::relay(from, to, stop,
                      [](vok_core::json::Value event) { return std::optional(std::move(event)); });
}

}  // namespace vok_interact::interaction
