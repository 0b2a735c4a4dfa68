// The admission's state behind its permits, and how its waiters tell the time and sleep: the
// steady clock and the condition variable, or a test's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace vok_design_images {

class AdmissionWaits {
 public:
  virtual ~AdmissionWaits() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps on `woken` for at most `left`, `held` given up meanwhile and held again after:
  // true when woken before the time ran out.
  virtual bool wait(std::unique_lock<std::mutex>& held, std::condition_variable& woken,
                    std::chrono::steady_clock::duration left) = 0;
};

struct AdmissionState {
  std::mutex mutex;
  std::condition_variable woken;
  std::size_t active = 0;
  // A wait that failed leaves the count unknown: every later acquire is refused, and releases
  // leave the count as it is.
  bool broken = false;
  std::shared_ptr<AdmissionWaits> waits;
};

}  // namespace vok_design_images
