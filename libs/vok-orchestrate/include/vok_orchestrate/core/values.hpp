// The values the orchestrator's runtime state holds, by shape: the model set of a lane and
// the interface of the resolver that makes it, why a task must stop, the outcome a task's
// driver ends with, and the capacity a task holds. Their behaviour belongs to the parts of
// the core that use them; each is used under this one name everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_model/capacity/capacity.hpp"
#include "vok_model/capacity/limiter.hpp"
#include "vok_model/session/session_snapshot.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_runtime/router/router.hpp"

namespace vok_model::session {
class ManagedSession;
}  // namespace vok_model::session

namespace vok_orchestrate::core {

// The model set resolved for one lane; immutable once made and shared.
struct AgentModels {
  std::string account;  // whose limiter bounds the calls
  std::string model;    // shown and compared: a model id or the model spec itself
  vok_runtime::router::ModelRouter router;
  vok_model::capacity::Capacity capacity;  // of `account` when resolved
  // The lane's managed vendor session; only for subscription back ends.
  std::shared_ptr<vok_model::session::ManagedSession> session;
};
using SharedModels = std::shared_ptr<const AgentModels>;

// The orchestrator's model lanes. The waiting operations take the caller's cancellation.
class ModelResolver {
 public:
  virtual ~ModelResolver() = default;

  virtual Result<SharedModels> resolve(std::string_view lane, std::optional<std::string> spec,
                                       const vok_os::sync::CancelToken& cancel) = 0;
  // The model spec that selects `models` again.
  virtual std::string selection_spec(const AgentModels& models) const = 0;
  virtual Status validate_selection(std::string_view spec,
                                    const vok_os::sync::CancelToken& cancel) = 0;
  virtual std::optional<std::uint64_t> default_version() const = 0;
  virtual bool is_current(const AgentModels& models) const = 0;
  virtual vok_model::capacity::Capacity capacity_of(std::string_view account) const = 0;
  // Sorted by account.
  virtual std::vector<vok_model::capacity::CapacitySnapshot> capacity() const = 0;
  virtual std::vector<vok_model::session::SessionSnapshot> sessions() const = 0;
  virtual std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view lane) const = 0;
  virtual void close(std::string_view lane, const vok_os::sync::CancelToken& cancel) = 0;
  // The number of sessions released.
  virtual std::size_t sweep_idle(const vok_os::sync::CancelToken& cancel) = 0;
};

// Why a task must stop.
namespace stop {
struct Cancel {};   // by a person, an ancestor's cancel, its agent's end or the system
struct Suspend {};  // its agent was suspended
struct Limit {      // it must fail: a budget limit passed, or its retry wait failed
  std::string text;
};
struct Shutdown {};  // the process is stopping; never recorded in a task's entry
}  // namespace stop
using Stop = std::variant<stop::Cancel, stop::Suspend, stop::Limit, stop::Shutdown>;

// The guard of an agent's execution lock: while it is held no other task of the agent starts
// its turn.
using ExecutionGuard = vok_os::sync::Mutex<>::Guard;

// The outcome a task's driver ends with. A state that is not final leaves the task to a later
// process. Dropping the outcome releases the execution lock it holds.
struct Final {
  std::optional<ExecutionGuard> held{};
  std::optional<std::string> result{};
  std::optional<std::string> error{};
  record::TaskState state = record::TaskState::Failed;

  // Cancelled with `text` as its error.
  static Final cancelled(std::string text) {
    return Final{
        .result = std::nullopt, .error = std::move(text), .state = record::TaskState::Cancelled};
  }
  // `outcome` holding `guard` in place of the guard it held (released first).
  static Final holding(Final outcome, ExecutionGuard guard) {
    outcome.held.reset();
    outcome.held.emplace(std::move(guard));
    return outcome;
  }
};

// The capacity one task holds, behind the task's own lock. A new one holds nothing.
struct Slots {
  std::optional<vok_os::sync::Semaphore::Permit> account_permit;
  std::optional<vok_os::sync::Semaphore::Permit> capacity_permit;
  std::string account;
  std::uint32_t parked = 0;  // parks in force
};

}  // namespace vok_orchestrate::core
