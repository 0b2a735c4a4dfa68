// The admission of image inspections: one process-wide semaphore of the concurrency kit
// (first come, first served).
#include "vok_design_images/admission.hpp"

#include <chrono>

#include "vok_os/sync/cancel.hpp"

namespace vok_design_images {

namespace {

vok_os::sync::Semaphore& inspections() {
  static vok_os::sync::Semaphore slots(kConcurrentInspections);
  return slots;
}

}  // namespace

Result<InspectionPermit> acquire_image_inspection() {
  auto permit = inspections().acquire_until(vok_os::sync::CancelToken::never(),
                                            vok_os::sync::Clock::now() + std::chrono::seconds(5));
  if (permit) return std::move(*permit);
  if (permit.error() == vok_os::sync::WaitError::timed_out)
    return vok_design::fail("Image inspection is busy");
  return vok_design::fail("Image inspection is unavailable");
}

}  // namespace vok_design_images
