// The admission of image inspections and the staged image's check. The admission is one
// process-wide semaphore of the concurrency kit (first come, first served).
#include "vok_design_drafts/staged_image.hpp"

#include <chrono>

#include "vok_design_drafts/records.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_design_drafts {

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
  if (permit.error() == vok_os::sync::WaitError::timed_out) return fail("Image inspection is busy");
  return fail("Image inspection is unavailable");
}

Result<std::string> verify_staged_image(std::string_view text) {
  const InspectionPermit permit = VOK_TRY(acquire_image_inspection());
  auto bytes = vok_net::base64_decode(text);
  // Canonical only: the strict decoder lets stray bits after the last byte through.
  if (!bytes || vok_net::base64(*bytes) != text) return fail("Invalid staged image encoding");
  if (bytes->empty() || bytes->size() > kMostStagedImageBytes)
    return fail("Invalid staged image size");
  return digest(*bytes);
}

}  // namespace vok_design_drafts
