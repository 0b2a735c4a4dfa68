// Waits: the waits of one core: for a task's final record, for children, a parent
// parked, the capacity (the orchestrator's and each account's), the drivers and the idle
// sweeper of the model lanes. Reached as `Inner::waits()`.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::core {

class Waits {
 public:
  explicit Waits(Inner& core) : core_(core) {}

  vok_os::sync::Semaphore& capacity();
  std::size_t running_limit() const;
  // The task's final record: through the store for admitted work, else in memory.
  Result<std::optional<record::TaskRecord>> wait_record(std::string_view task,
                                                        const vok_os::sync::CancelToken& cancel);
  Result<std::optional<record::TaskRecord>> wait_final(std::string_view task,
                                                       const vok_os::sync::CancelToken& cancel);
  Result<std::optional<record::TaskRecord>> wait_admitted(std::string_view task,
                                                          const vok_os::sync::CancelToken& cancel);
  // Parks the parent, waits for every child in order, and unparks the parent on every way
  // out (an error, a cancellation and an abandoned wait included).
  Result<std::optional<std::vector<record::TaskRecord>>> wait_children(
      std::string_view parent, const std::vector<std::string>& children,
      const vok_os::sync::CancelToken& cancel);
  void park(std::string_view task, const std::vector<std::string>& on);
  void unpark(std::string_view task, const std::vector<std::string>& on);
  // The semaphore of a model account, made on first use with the account's capacity.
  vok_os::sync::Semaphore account_slots(std::string_view account);
  // Every `period`, the model lanes release the vendor sessions idle for longer than their
  // policy allows; the first sweep is one period after the start. Ends with the core.
  Sweeper spawn_sweeper(std::chrono::nanoseconds period);
  // Blocks until every driver started by this core has returned.
  void wait_drivers() const;
  // The drivers' threads not joined yet: running, or returned and left to join.
  std::size_t driver_threads() const;

 private:
  Inner& core_;
};

// Which side wins a race whose awaited value and cancellation are both there at one look: true
// for the cancellation. One uniform random bit each time, so that neither side has priority.
bool cancellation_first();

inline vok_os::sync::Semaphore& Waits::capacity() {
  return core_.capacity_;
}
inline std::size_t Waits::running_limit() const {
  return core_.limit_;
}

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Waits Inner::waits() const {
  return Waits(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
