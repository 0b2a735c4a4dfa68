// Orchestrators: the application's orchestrators by project, each made on first use by the
// application's factory. Every orchestrator gets an approval gate of its own, bound to its
// project and asking the application's approver chain, and a forwarding thread that copies
// its events into the one application-wide event channel, so a listener of that channel sees
// every project's events.
//
// Creation is serialised: the map's lock is held for the whole of `get`, the factory call
// included, so two callers asking at once for one new project get one orchestrator and the
// factory runs once. A failed creation leaves no entry; the next `get` tries again. Entries
// live as long as the set. Once the program's stop closed the set (`close`, under the same
// lock) no orchestrator is made any more: the stop quiesces the orchestrators it lists, and
// one made after it would keep its timer, its forwarder and its task drivers running while the
// process ends. The ones made before stay reachable until they are quiesced.
//
// Locks: a panic inside a locked section ends the program (there is no poisoned state to
// recover); locks are released when their scope ends. Forwarding threads end when their
// orchestrator's event sender is gone, or when the set is destroyed (they are joined then).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vok_interact/error.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/approval/approver.hpp"

namespace vok_interact::interaction {

// The capacity of the application-wide event channel.
inline constexpr std::size_t kOrchEventCapacity = 1024;

class Orchestrators {
 public:
  Orchestrators(std::shared_ptr<OrchestratorFactory> factory,
                std::shared_ptr<vok_runtime::approval::Approver> approver,
                OrchEvents::Sender events);
  ~Orchestrators();
  Orchestrators(const Orchestrators&) = delete;
  Orchestrators& operator=(const Orchestrators&) = delete;

  // What `get` answers for a project whose orchestrator is not made yet, once the set is
  // closed.
  static constexpr std::string_view kClosed =
      "the program is stopping; try this again once it has started";

  // The project's orchestrator, made when there is none yet; the factory's error otherwise,
  // and `kClosed` once the set is closed.
  Result<SharedOrchestrator> get(const vok_sdk::Vok& vok, const vok_core::Project& project);
  // From now on no orchestrator is made (the program's stop calls it first); idempotent.
  void close();
  // Starts the orchestrators of every project with work to take up (open tasks, schedules,
  // automations: the factory's `projects_with_work`). A listed project that is gone is
  // skipped with the warning "work names a project that is gone"; one whose orchestrator
  // cannot be made is logged and the others are started.
  Status wake_scheduled(const vok_sdk::Vok& vok);
  // Every orchestrator made so far, in no particular order.
  std::vector<SharedOrchestrator> list() const;
  // The endpoint a webhook request's address names, by the factory (its project's
  // orchestrator takes the request); none when it names none. Makes no orchestrator.
  vok_orchestrate::Result<std::optional<vok_orchestrate::automation::WebhookEndpoint>>
  webhook_route(const vok_store::Store& store, std::string_view endpoint) const;
  // A new receiver of the application-wide events.
  OrchEvents::Receiver subscribe() const { return events_.subscribe(); }
  const OrchEvents::Sender& events() const { return events_; }

 private:
  std::shared_ptr<OrchestratorFactory> factory_;
  std::shared_ptr<vok_runtime::approval::Approver> approver_;
  OrchEvents::Sender events_;
  mutable std::mutex mutex_;
  std::map<std::string, SharedOrchestrator, std::less<>> map_;
  bool closed_ = false;  // under `mutex_`
  vok_os::sync::CancelToken stop_;
  std::vector<std::jthread> forwarders_;
};

// Copies the events of `from` into `to` until `from` is closed or `stop` fires: a lag is passed
// on to `to`'s receivers with its count and the copy goes on; a send without listeners drops
// the event.
void forward(OrchEvents::Receiver from, OrchEvents::Sender to,
             const vok_os::sync::CancelToken& stop);

}  // namespace vok_interact::interaction
