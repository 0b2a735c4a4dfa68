// The admission of image inspections: a count under a lock and a condition variable, with no
// queue (a newcomer may take a slot freed while others wait).
#include "vok_design_images/admission.hpp"

#include <utility>

#include "admission_waits.hpp"

namespace vok_design_images {

namespace {

constexpr std::string_view kBusy = "Image inspection is busy";
constexpr std::string_view kUnavailable = "Image inspection is unavailable";

class SteadyWaits final : public AdmissionWaits {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::unique_lock<std::mutex>& held, std::condition_variable& woken,
            std::chrono::steady_clock::duration left) override {
    // A spurious wake also answers true. That does no harm, because acquire checks the count and
    // the time left again after every wait.
    return woken.wait_for(held, left) == std::cv_status::no_timeout;
  }
};

}  // namespace

// Takes over a slot that is already counted: acquire raises the count before it builds the permit.
InspectionPermit::InspectionPermit(std::shared_ptr<AdmissionState> state)
    : state_(std::move(state)) {}
// Moving empties the other permit's pointer, so its destructor gives nothing back and the slot is
// counted down once.
InspectionPermit::InspectionPermit(InspectionPermit&& other) noexcept
    : state_(std::move(other.state_)) {}
InspectionPermit& InspectionPermit::operator=(InspectionPermit&& other) noexcept {
  if (this != &other) {
    // The slot held until now goes back first; overwriting state_ alone would leave it counted for
    // good.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
InspectionPermit::~InspectionPermit() {
  release();
}

void InspectionPermit::release() {
  if (!state_) return;
  // Emptying state_ makes a second release do nothing, and the local pointer keeps the mutex and
  // condition variable alive even if the ImageAdmission is already gone.
  const std::shared_ptr<AdmissionState> state = std::move(state_);
  {
    const std::lock_guard held(state->mutex);
    if (!state->broken) --state->active;
  }
  // One slot was freed, so one waiter is enough; notifying after the unlock lets it take the mutex
  // at once.
  state->woken.notify_one();
}

ImageAdmission::ImageAdmission() : ImageAdmission(std::make_shared<SteadyWaits>()) {}
ImageAdmission::ImageAdmission(std::shared_ptr<AdmissionWaits> waits)
    : state_(std::make_shared<AdmissionState>()) {
  state_->waits = std::move(waits);
}
ImageAdmission::~ImageAdmission() = default;

Result<InspectionPermit> ImageAdmission::acquire() {
  AdmissionState& s = *state_;
  // Read before locking, so time spent blocked on the mutex counts towards the 5 seconds.
  const auto start = s.waits->now();
  std::unique_lock held(s.mutex);
  const auto admit = [&] {
    ++s.active;
    return InspectionPermit(state_);
  };
  if (s.broken) return vok_design::fail(kUnavailable);
  if (s.active < kConcurrentInspections) return admit();
  for (;;) {
    // Worked out afresh on each round: a waiter woken after 2 seconds to find both slots taken
    // sleeps for at most 3 more.
    const auto spent = s.waits->now() - start;
    if (spent >= kLongestAdmissionWait) return vok_design::fail(kBusy);
    bool woken = false;
    try {
      woken = s.waits->wait(held, s.woken, kLongestAdmissionWait - spent);
    } catch (...) {
      // The flag is shared, so the lock must be held before it is written, even if the failed wait
      // gave it up.
      if (!held.owns_lock()) held.lock();
      s.broken = true;
    }
    if (s.broken) return vok_design::fail(kUnavailable);
    // Checked before the timeout, so a slot freed just as the time ran out is still taken.
    if (s.active < kConcurrentInspections) return admit();
    if (!woken) return vok_design::fail(kBusy);
  }
}

std::size_t ImageAdmission::active() const {
  const std::lock_guard held(state_->mutex);
  return state_->active;
}

ImageAdmission& image_inspections() {
  static ImageAdmission admission;
  return admission;
}

Result<InspectionPermit> acquire_image_inspection() {
  return image_inspections().acquire();
}

}  // namespace vok_design_images
