// Deadline arithmetic. Instants are steady-clock time points (64-bit nanoseconds); a sum that
// would not fit is "cannot be represented".
#include "drovik_core/wait/deadline.hpp"

#include <limits>

#include "vok_core/json/value.hpp"

namespace drovik_core {

namespace {

thread_local std::optional<Deadline> t_inherited;

using Rep = clock::Duration::rep;

// a + d, or nullopt when it overflows the representation.
std::optional<clock::Instant> add(clock::Instant a, clock::Duration d) {
  const Rep base = a.time_since_epoch().count();
  const Rep extra = d.count();
  if (extra > 0 && base > std::numeric_limits<Rep>::max() - extra) return std::nullopt;
  if (extra < 0 && base < std::numeric_limits<Rep>::min() - extra) return std::nullopt;
  return clock::Instant(clock::Duration(base + extra));
}

}  // namespace

Result<std::chrono::milliseconds> wait_timeout_duration(std::uint64_t ms) {
  if (ms > kMaxBudgetMs) {
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Timeout exceeds the 86400000ms maximum")
            .with_suggestion("Choose a timeout between 0 and 86400000 milliseconds")
            .with_details(json::Value{{"timeout_ms", ms}, {"max_timeout_ms", kMaxBudgetMs}}));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Result<Deadline> Deadline::detached_after(std::uint64_t ms) {
  const auto budget = VOK_TRY(wait_timeout_duration(ms));
  const clock::Instant now = clock::now();
  const auto expires = add(now, std::chrono::duration_cast<clock::Duration>(budget));
  if (!expires) {
    return std::unexpected(
        AdapterError(ErrorCode::invalid_args, "Timeout cannot be represented safely")
            .with_details(json::Value{{"timeout_ms", ms}}));
  }
  return Deadline(now, *expires, ms, false);
}

Result<Deadline> Deadline::after(std::uint64_t ms) {
  Deadline d = VOK_TRY(detached_after(ms));
  if (t_inherited && t_inherited->expires_ < d.expires_) {
    d.expires_ = t_inherited->expires_;
    d.capped_ = true;
  }
  return d;
}

Result<Deadline> Deadline::standard() {
  return after(kStandardBudgetMs);
}

Deadline Deadline::from_instants(Instant started, Instant expires, std::uint64_t timeout_ms) {
  return Deadline(started, expires, timeout_ms, false);
}

Deadline Deadline::capped(Duration budget) const {
  Deadline d = *this;
  const auto candidate = add(clock::now(), budget);
  if (candidate && *candidate < expires_) {
    d.expires_ = *candidate;
    d.capped_ = true;
  }
  return d;
}

Deadline Deadline::extended_by(Duration extra) const {
  Deadline d = *this;
  if (const auto later = add(expires_, extra)) d.expires_ = *later;
  if (t_inherited && t_inherited->expires_ < d.expires_) {
    d.expires_ = t_inherited->expires_;
    d.capped_ = true;
  }
  return d;
}

Deadline Deadline::min_expiry(const Deadline& other) const {
  Deadline d = *this;
  if (other.expires_ < expires_) {
    d.expires_ = other.expires_;
    d.capped_ = true;
  }
  return d;
}

Deadline::Duration Deadline::remaining() const {
  const Instant now = clock::now();
  if (now >= expires_) return Duration::zero();
  return expires_ - now;
}

std::uint64_t Deadline::remaining_ms() const {
  const auto left = remaining().count();
  const auto per_ms = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  const auto whole = static_cast<std::uint64_t>(left / per_ms);
  return left % per_ms ? whole + 1 : whole;
}

bool Deadline::is_expired() const {
  return remaining() == Duration::zero();
}

Result<void> Deadline::ensure_remaining() const {
  if (is_expired()) return std::unexpected(timeout_error());
  return {};
}

Result<Deadline::Duration> Deadline::remaining_slice(Duration slice) const {
  const Duration left = remaining();
  if (left == Duration::zero()) return std::unexpected(timeout_error());
  return std::min(slice, left);
}

AdapterError Deadline::timeout_error() const {
  const auto elapsed = clock::now() - started_;
  const auto elapsed_ms =
      elapsed.count() <= 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  AdapterError e = errors::timeout("Operation exceeded its deadline");
  e = std::move(e).with_details(
      json::Value{{"kind", "deadline"}, {"timeout_ms", timeout_ms_}, {"elapsed_ms", elapsed_ms}});
  return e;
}

Result<Deadline::Instant> Deadline::absolute() const {
  const Duration left = remaining();
  if (left == Duration::zero()) return std::unexpected(timeout_error());
  const auto at = add(clock::now(), left);
  if (!at) return std::unexpected(errors::timeout("Accessibility deadline overflowed"));
  return *at;
}

std::optional<Deadline> inherited_deadline() {
  return t_inherited;
}

InheritedDeadline::InheritedDeadline(std::optional<Deadline> deadline)
    : previous_(std::exchange(t_inherited, deadline)) {}

InheritedDeadline::~InheritedDeadline() {
  t_inherited = previous_;
}

}  // namespace drovik_core
