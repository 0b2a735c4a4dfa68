// The stop state of an engine, shared by all its views: one cancel token that stopping the
// application cancels, and the count of agent turns in progress with an idle notification,
// so shutdown can ask running turns to stop and then wait for them for a grace period.
//
// A turn counts itself with a RunGuard for as long as it runs; releasing the last guard
// wakes every waiter of `idle`.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/error.hpp"

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env

namespace vok_runtime::cancel {

class Stopping {
 public:
  Stopping() = default;
  Stopping(const Stopping&) = delete;
  Stopping& operator=(const Stopping&) = delete;

  // Cancelled when the engine is asked to stop; never un-cancelled.
  const CancelToken& token() const { return token_; }
  // The number of agent turns in progress.
  std::uint64_t running() const { return running_.load(std::memory_order_acquire); }

  // Blocks until no turn is running: ok at once when none is; Io `interrupted` ("operation
  // cancelled") when `cancel` fires first, Io `timed_out` ("timed out") when `deadline`
  // passes first.
  Status idle(const vok_os::sync::CancelToken& cancel,
              std::optional<vok_os::sync::Deadline> deadline = std::nullopt) const;

 private:
  friend class RunGuard;
  void leave();

  CancelToken token_;
  std::atomic<std::uint64_t> running_{0};
  mutable std::mutex mutex_;  // pairs with idle_ so a wake between test and wait is not lost
  mutable std::condition_variable_any idle_;
};

// A running turn's place in its engine's count: made when the turn starts (the count goes
// up), released when it ends (the count goes down; at 0 the idle waiters wake). Move-only.
class RunGuard {
 public:
  explicit RunGuard(std::shared_ptr<Stopping> stopping);
  RunGuard(RunGuard&& other) noexcept = default;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

 private:
  std::shared_ptr<Stopping> stopping_;  // null once moved from
};

// How long shutdown waits for running turns: `VOK_STOP_GRACE_SECS` when it holds a whole
// number of seconds (white space around it and a leading "+" allowed), otherwise 25 seconds.
// Read where the program is composed (the facade's settings), never at shutdown.
std::chrono::seconds stop_grace_from(const vok_os::env::Vars& vars);

}  // namespace vok_runtime::cancel
