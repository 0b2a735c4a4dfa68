// The retry policy: which failures are worth repeating, and the jittered, capped waits.
#include "vok_model/resilience/retry_policy.hpp"

#include <algorithm>
#include <atomic>

#include "vok_os/env.hpp"

namespace vok_model::resilience {

namespace {
// Shared by all threads. unit_random moves it on atomically, so two callers in the same clock tick
// still start from different values.
std::atomic<std::uint64_t> g_jitter_state{0};
}

RetryPolicy RetryPolicy::from(const vok_os::env::Vars& vars) {
  RetryPolicy p;
  if (auto n = vars.unsigned_var<std::uint32_t>("VOK_MODEL_RETRIES")) p.max_retries = *n;
  if (auto s = vars.unsigned_var<std::uint64_t>("VOK_MODEL_OFFLINE_S")) {
    // 2^33 seconds is about 8.6e18 ns, just under the signed 64-bit limit of about 9.2e18.
    constexpr std::uint64_t kMax = std::uint64_t{1} << 33;  // keeps nanoseconds in range
    p.offline_window = std::chrono::seconds(static_cast<std::int64_t>(std::min(*s, kMax)));
  }
  return p;
}

// Cancellation is tested before the timeout flag, so a cancelled request is never repeated even if
// it also timed out. Kinds not named here count as permanent.
bool is_transient(const ProviderError& error) {
  using E = ProviderError;
  if (const auto* h = error.get<E::Http>()) {
    using S = vok_net::http::TransportError::Stage;
    const auto& t = h->error;
    if (t.stage == S::cancelled) return false;
    return t.timeout || t.stage == S::connect || t.stage == S::exchange;
  }
  if (const auto* s = error.get<E::Status>()) {
    const auto c = s->status;
    return c == 408 || c == 425 || c == 429 || (c >= 500 && c <= 599);
  }
  return error.get<E::Overloaded>() || error.get<E::Malformed>() || error.get<E::Refused>();
}

// Two separate grounds: transient failures use up attempts, while an unreachable service is
// retried regardless of the attempt count until offline_for reaches the window.
bool RetryPolicy::should_retry_for(const ProviderError& error, std::uint32_t attempt,
                                   std::chrono::nanoseconds offline_for) const {
  if (attempt < max_retries && is_transient(error)) return true;
  return error.is_unreachable() && offline_for < offline_window;
}

double unit_random() {
  const std::uint64_t s = g_jitter_state.fetch_add(0x9E3779B97F4A7C15ull);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t now = 1;
  // A clock set before the epoch keeps the 1, which avoids casting a negative count.
  if (since.count() >= 0)
    now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::uint64_t x = s ^ now;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  // Dropping 11 bits leaves 53, which a double holds exactly, so the result lies in [0, 1) and
  // never reaches 1.
  return static_cast<double>(x >> 11) / 9007199254740992.0;  // 2^53
}

std::chrono::nanoseconds RetryPolicy::delay(std::uint32_t attempt,
                                            const ProviderError& error) const {
  using std::chrono::nanoseconds;
  // Capping the shift at 16 keeps it below the width of the integer, however high the attempt
  // number.
  const unsigned shift = std::min<std::uint32_t>(attempt, 16);
  // base × 2^shift, saturating.
  const std::int64_t base = base_delay.count();
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  const std::int64_t grown = base > (limit >> shift) ? limit : base << shift;
  const nanoseconds capped = std::min(nanoseconds(grown), max_delay);
  const double r = unit_random();
  // Jitter keeps between half and all of the capped wait. With a base of 500 ms, attempt 3 grows
  // to 4 s and waits 2 to 4 s.
  const double secs = static_cast<double>(capped.count()) / 1e9 * (0.5 + 0.5 * r);
  nanoseconds wait(static_cast<std::int64_t>(secs * 1e9));
  // The server's wait can only lengthen the jittered one, and only up to max_delay: asked for 120
  // s under a 30 s cap, the wait is 30 s.
  if (const auto* s = error.get<ProviderError::Status>(); s && s->retry_after_ns)
    wait = std::max(wait, std::min(nanoseconds(*s->retry_after_ns), max_delay));
  return wait;
}

}  // namespace vok_model::resilience
