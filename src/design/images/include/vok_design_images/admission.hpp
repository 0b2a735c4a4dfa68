// The process-wide admission of image inspections: at most two decode at a time, whoever
// inspects an image (a saved edit's staged image, an imported picture, an export's assets)
// first takes a slot, a caller waiting at most 5 seconds for one.
#pragma once

#include <cstddef>

#include "vok_design/error.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_design_images {

using vok_design::Result;

inline constexpr std::size_t kConcurrentInspections = 2;

// Proof of admission; the slot is given back when it is dropped.
using InspectionPermit = vok_os::sync::Semaphore::Permit;

// A slot for one image inspection: "Image inspection is busy" after 5 seconds without one,
// "Image inspection is unavailable" when the admission cannot be had.
Result<InspectionPermit> acquire_image_inspection();

}  // namespace vok_design_images
