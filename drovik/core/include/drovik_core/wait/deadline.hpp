// Deadlines and wait budgets. Every engine operation runs against one absolute Deadline,
// made once from a millisecond budget when the operation starts and passed by value to every
// native read, wait and action below it. Nested work may shorten it but never lengthen it
// past an outer deadline: the thread's inherited deadline (set around nested work with
// InheritedDeadline) caps `after` and `extended_by`. Running out of time is the one standard
// TIMEOUT error of `timeout_error`.
//
// All instants come from the engine's monotonic clock (clock.hpp). "Strictly earlier" means
// a tie keeps the receiver's value and does not set `capped`.
//
// A Deadline is an immutable value and may be copied to any thread; the inherited deadline
// is per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/clock.hpp"

namespace drovik_core {

inline constexpr std::uint64_t kStandardBudgetMs = 5000;
inline constexpr std::uint64_t kMaxBudgetMs = 86'400'000;

// Checks a requested budget: above 86,400,000 ms fails with INVALID_ARGS "Timeout exceeds the
// 86400000ms maximum"; otherwise exactly `ms` milliseconds (zero allowed).
Result<std::chrono::milliseconds> wait_timeout_duration(std::uint64_t ms);

class Deadline {
 public:
  using Instant = clock::Instant;
  using Duration = clock::Duration;

  // Now + ms, ignoring the inherited deadline.
  static Result<Deadline> detached_after(std::uint64_t ms);
  // detached_after, then capped by a strictly earlier inherited deadline.
  static Result<Deadline> after(std::uint64_t ms);
  // after(5000).
  static Result<Deadline> standard();

  Instant started() const { return started_; }
  Instant expires() const { return expires_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  bool is_capped() const { return capped_; }

  // Expiry the earlier of now + budget and this one's.
  Deadline capped(Duration budget) const;
  // Expiry moved later by `extra` (unchanged on overflow), never past the inherited deadline.
  Deadline extended_by(Duration extra) const;
  // Expiry the earlier of the two; started and budget from this one.
  Deadline min_expiry(const Deadline& other) const;

  // Time left, zero once passed.
  Duration remaining() const;
  // Whole milliseconds left, a remainder below one counting one.
  std::uint64_t remaining_ms() const;
  bool is_expired() const;
  Result<void> ensure_remaining() const;
  // The smaller of `slice` and the time left; the timeout error when nothing is left.
  Result<Duration> remaining_slice(Duration slice) const;
  // TIMEOUT "Operation exceeded its deadline" with {"kind": "deadline", "timeout_ms",
  // "elapsed_ms"}; both dispositions "unknown".
  AdapterError timeout_error() const;
  // The absolute instant for the accessibility IPC layer: now + remaining.
  Result<Instant> absolute() const;

  // A deadline from explicit instants, for tests and platform layers that carry one across a
  // boundary; not capped.
  static Deadline from_instants(Instant started, Instant expires, std::uint64_t timeout_ms);

 private:
  Deadline(Instant started, Instant expires, std::uint64_t timeout_ms, bool capped)
      : started_(started), expires_(expires), timeout_ms_(timeout_ms), capped_(capped) {}

  Instant started_;
  Instant expires_;
  std::uint64_t timeout_ms_;
  bool capped_;
};

// The current thread's inherited deadline, if any.
std::optional<Deadline> inherited_deadline();

// Sets the thread's inherited deadline for its lifetime and puts the previous value back
// when it ends (also on failure paths).
class InheritedDeadline {
 public:
  explicit InheritedDeadline(std::optional<Deadline> deadline);
  ~InheritedDeadline();
  InheritedDeadline(const InheritedDeadline&) = delete;
  InheritedDeadline& operator=(const InheritedDeadline&) = delete;

 private:
  std::optional<Deadline> previous_;
};

}  // namespace drovik_core
