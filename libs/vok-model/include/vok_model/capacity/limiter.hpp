// Limiter: the one request limiter of a model account, shared by every caller that sends
// requests through that account. It bounds how many requests run at once (a first come,
// first served semaphore), keeps a minimum time between two starts (a start gate held
// across the wait), and pauses the account for a while after the vendor reports overload
// or rate limiting (the cool-down).
//
// Lock order inside acquire: a permit, then the start gate, then, briefly, the cool-down
// lock. cool_down and snapshot take only the cool-down lock, so a cool-down can be set while
// callers wait at the gate. A cool-down never stops a request already started.
//
// Thread-safe; shared through std::shared_ptr. Permits keep their own reference to the
// semaphore, so they stay valid after the limiter is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/json/declare.hpp"
#include "vok_core/result.hpp"
#include "vok_model/capacity/capacity.hpp"
#include "vok_model/usage/subscription_usage.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/mutex.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_os/sync/wait_error.hpp"

namespace vok_model {
class ProviderError;
}

namespace vok_model::capacity {

using vok_os::sync::CancelToken;
using vok_os::sync::Deadline;

// The JSON view of one limiter: "account", "max_concurrent", "in_flight", "waiting",
// "started", "cooling_ms" and, only when the account has a recorded report, "usage".
struct CapacitySnapshot {
  std::string account;
  std::uint64_t max_concurrent = 0;
  std::uint64_t in_flight = 0;
  std::uint64_t waiting = 0;
  std::uint64_t started = 0;
  std::uint64_t cooling_ms = 0;
  std::optional<usage::SubscriptionUsage> usage;
};
VOK_JSON_CODEC(CapacitySnapshot);

// The monotonic time a limiter reads and sleeps on. Tests give one whose time they move.
class LimiterClock {
 public:
  virtual ~LimiterClock() = default;
  virtual Deadline now() const = 0;
  // Waits until `deadline` unless `cancel` fires first; true when it fired.
  virtual bool sleep_until(const CancelToken& cancel, Deadline deadline) const = 0;

  // The steady clock, sleeping through the token.
  static std::shared_ptr<const LimiterClock> steady();
};

// The longest cool-down a vendor's retry hint may set: a longer hint is taken as this, so a
// broken or hostile endpoint's hint of hours or days cannot stop every request of the account
// until the program restarts.
inline constexpr std::chrono::minutes kMaxRetryAfter{10};

// The cool-down after a failed request: 5 s for an Overloaded error; for a 429 status its
// retry hint (at most kMaxRetryAfter) or else 10 s; none for every other error.
std::optional<std::chrono::nanoseconds> cool_down_for(const ProviderError& error);

class Limiter {
 public:
  using Permit = vok_os::sync::Semaphore::Permit;

  // A limiter of as many permits as the larger of `capacity.max_concurrent` and 1 (at most
  // kMaxPermits); the capacity is kept unchanged.
  static std::shared_ptr<Limiter> create(
      std::string account, Capacity capacity,
      std::shared_ptr<const LimiterClock> clock = LimiterClock::steady());

  // Semaphores beyond this many permits are not foreseen; a larger setting is capped.
  static constexpr std::size_t kMaxPermits = 1 << 16;

  Limiter(std::string account, Capacity capacity, std::shared_ptr<const LimiterClock> clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  const std::string& account() const { return account_; }
  const Capacity& capacity() const { return capacity_; }

  // Waits, first come, first served, for a permit, then for the start gate, then until both
  // the minimum gap since the last start and any cool-down have passed. There is no time-out;
  // the only failure is WaitError::cancelled, after which the caller holds nothing and no
  // longer counts as waiting.
  vok_core::Expected<Permit, vok_os::sync::WaitError> acquire(const CancelToken& cancel);

  // Pushes the cool-down out to at least now + `duration`; a shorter one never cuts a longer
  // one short.
  void cool_down(std::chrono::nanoseconds duration);
  // Applies cool_down_for(error), when it gives a duration.
  void cool_down_after(const ProviderError& error);

  // The fields are read one after another, not as one atomic picture.
  CapacitySnapshot snapshot() const;

 private:
  std::string account_;
  Capacity capacity_;
  std::shared_ptr<const LimiterClock> clock_;
  std::size_t permit_count_;
  vok_os::sync::Semaphore permits_;
  std::atomic<std::uint64_t> waiting_{0};
  std::atomic<std::uint64_t> started_{0};
  // The start gate: when the latest granted request started.
  vok_os::sync::Mutex<std::optional<Deadline>> last_start_;
  // No request starts before this instant.
  mutable vok_os::sync::Mutex<std::optional<Deadline>> cooling_until_;
};

}  // namespace vok_model::capacity
