// RetryPolicy: after a model call failed, whether to repeat it and how long to wait first.
// The adapters send each request once; the turn loop applies this policy around its calls.
// Transient failures are retried `max_retries` times; a provider out of reach over the
// network keeps being retried until `offline_window` has passed since the first failure.
#pragma once

#include <chrono>
#include <cstdint>

#include "vok_model/provider_error.hpp"

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env

namespace vok_model::resilience {

struct RetryPolicy {
  std::uint32_t max_retries = 4;  // VOK_MODEL_RETRIES
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  std::chrono::nanoseconds offline_window = std::chrono::seconds(60);  // VOK_MODEL_OFFLINE_S

  // The policy with VOK_MODEL_RETRIES and VOK_MODEL_OFFLINE_S of `vars` where they are
  // numbers (the offline window at most 2^33 seconds); read where the program is composed.
  static RetryPolicy from(const vok_os::env::Vars& vars);

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;

  // `attempt`: retries already made for this call; `offline_for`: time since it first failed.
  bool should_retry_for(const ProviderError& error, std::uint32_t attempt,
                        std::chrono::nanoseconds offline_for) const;
  // The wait before the next try: exponential, capped, jittered into [half, whole), and
  // never shorter than a server's requested wait (itself capped at max_delay).
  std::chrono::nanoseconds delay(std::uint32_t attempt, const ProviderError& error) const;
};

// Whether a failure is worth repeating within the retry count.
bool is_transient(const ProviderError& error);

// One draw in [0, 1) from the process-wide jitter source.
double unit_random();

}  // namespace vok_model::resilience
