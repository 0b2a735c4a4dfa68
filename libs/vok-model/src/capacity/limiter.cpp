// Limiter: permits, the start gate with its minimum gap, the cool-down, the snapshot and the
// cool-down rule for failed requests. Instants are saturated at the clock's last point, so
// an absurd gap or retry hint waits "for ever" (until cancelled) instead of wrapping into
// the past.
#include "vok_model/capacity/limiter.hpp"

#include <algorithm>

#include "vok_core/json/record.hpp"
#include "vok_model/capacity/capacity_records.hpp"
#include "vok_model/provider_error.hpp"

namespace vok_model::capacity {

namespace json = vok_core::json;
using namespace std::chrono_literals;
using vok_os::sync::WaitError;

namespace {

// Spaces out and bounds the calls of one account. A caller takes one of a fixed number of permits,
// then passes a gate that one caller holds at a time, sleeping there until the minimum gap since
// the last start and the cool-down are both over. Failed requests push the end of the cool-down
// later, under its own lock. Time is read through a clock interface, with the steady clock as the
// stock implementation.
class SteadyClock final : public LimiterClock {
 public:
  Deadline now() const override { return vok_os::sync::Clock::now(); }
  bool sleep_until(const CancelToken& cancel, Deadline deadline) const override {
    return cancel.sleep_until(deadline);
  }
};

// `at` + `d`, saturated at the clock's last point; a negative `d` counts as zero.
Deadline later_by(Deadline at, std::chrono::nanoseconds d) {
  if (d <= 0ns) return at;
  // The room left is compared before adding, because the sum itself could overflow.
  if (d >= Deadline::max() - at) return Deadline::max();
  return at + d;
}

Deadline later_by_ms(Deadline at, std::uint64_t ms) {
  // With a 64-bit nanosecond count this is 9,223,372,036,854 ms. Larger values must be caught
  // here, since turning them into nanoseconds would overflow before later_by could saturate.
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms >= kMaxMs) return Deadline::max();
  return later_by(at, std::chrono::milliseconds(ms));
}

// Counts the caller as waiting for as long as it is inside acquire.
class WaitingCount {
 public:
  explicit WaitingCount(std::atomic<std::uint64_t>& n) : n_(n) { n_.fetch_add(1); }
  // Being a destructor, this also counts down when acquire returns early with an error.
  ~WaitingCount() { n_.fetch_sub(1); }
  WaitingCount(const WaitingCount&) = delete;
  WaitingCount& operator=(const WaitingCount&) = delete;

 private:
  std::atomic<std::uint64_t>& n_;
};

}  // namespace

VOK_JSON_CODEC_FROM(CapacitySnapshot, records::kSnapshot)

std::shared_ptr<const LimiterClock> LimiterClock::steady() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

// Only an overload or a 429 gives a time; other errors give nullopt and leave the limiter alone. A
// 429 without a hint gives 10 s, and one with a hint gives that hint, held between zero and
// kMaxRetryAfter.
std::optional<std::chrono::nanoseconds> cool_down_for(const ProviderError& error) {
  if (error.get<ProviderError::Overloaded>()) return 5s;
  if (const auto* s = error.get<ProviderError::Status>(); s && s->status == 429) {
    if (!s->retry_after_ns) return 10s;
    return std::clamp<std::chrono::nanoseconds>(std::chrono::nanoseconds(*s->retry_after_ns), 0ns,
                                                kMaxRetryAfter);
  }
  return std::nullopt;
}

std::shared_ptr<Limiter> Limiter::create(std::string account, Capacity capacity,
                                         std::shared_ptr<const LimiterClock> clock) {
  return std::make_shared<Limiter>(std::move(account), capacity, std::move(clock));
}

// A max_concurrent of 0 becomes 1, as no call could start otherwise, and large values stop at
// kMaxPermits. permits_ is built from the clamped count, so permit_count_ must be declared before
// it in the class.
Limiter::Limiter(std::string account, Capacity capacity, std::shared_ptr<const LimiterClock> clock)
    : account_(std::move(account)),
      capacity_(capacity),
      clock_(std::move(clock)),
      permit_count_(std::clamp<std::size_t>(capacity.max_concurrent, 1, kMaxPermits)),
      permits_(permit_count_) {}

vok_core::Expected<Limiter::Permit, WaitError> Limiter::acquire(const CancelToken& cancel) {
  Permit permit;
  {
    const WaitingCount waiting(waiting_);
    // The permit comes before the gate, so a caller sleeping at the gate already counts as in
    // flight as well as waiting.
    permit = VOK_TRY(permits_.acquire(cancel));
    // Held through the sleep below, which makes starts happen one after another. Released earlier,
    // several callers could work out the same start time and go together.
    auto gate = VOK_TRY(last_start_.lock(cancel));
    std::optional<Deadline> cooling;
    {
      // Locked only for the copy, so cool_down and snapshot are not held up while this caller
      // sleeps.
      auto c = VOK_MUST(cooling_until_.lock(CancelToken::never()));
      cooling = *c;
    }
    const Deadline now = clock_->now();
    Deadline earliest = now;
    // With a gap of 200 ms, a last start at 1000 and now at 1050, the earliest start is 1200; a
    // cool-down until 1500 moves it to 1500. Before the first start there is no gap to keep.
    if (*gate) earliest = std::max(earliest, later_by_ms(**gate, capacity_.min_gap_ms));
    if (cooling) earliest = std::max(earliest, *cooling);
    // A true result means the token fired. The gate's time is then left as it was, so a cancelled
    // call does not delay the next one.
    if (earliest > now && clock_->sleep_until(cancel, earliest))
      return std::unexpected(WaitError::cancelled);
    *gate = clock_->now();
  }
  started_.fetch_add(1);
  return permit;
}

void Limiter::cool_down(std::chrono::nanoseconds duration) {
  const Deadline until = later_by(clock_->now(), duration);
  auto c = VOK_MUST(cooling_until_.lock(CancelToken::never()));
  // The later end wins: 5 s asked for while 8 s are still left changes nothing.
  if (!*c || **c < until) *c = until;
}

void Limiter::cool_down_after(const ProviderError& error) {
  if (const auto d = cool_down_for(error)) cool_down(*d);
}

CapacitySnapshot Limiter::snapshot() const {
  CapacitySnapshot s;
  {
    // The counts further down are read one after another without a common lock, so under load they
    // need not belong to the same instant.
    auto c = VOK_MUST(cooling_until_.lock(CancelToken::never()));
    const Deadline now = clock_->now();
    if (*c && **c > now)
      s.cooling_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(**c - now).count());
  }
  s.account = account_;
  s.max_concurrent = permit_count_;
  const std::size_t available = permits_.available();
  // Guards the unsigned subtraction from wrapping should more permits be available than were
  // counted.
  s.in_flight = available < permit_count_ ? permit_count_ - available : 0;
  s.waiting = waiting_.load();
  s.started = started_.load();
  s.usage = usage::usage_of(account_);
  return s;
}

}  // namespace vok_model::capacity
