// Images staged in saved edits: the process-wide admission of image inspections (at most two
// at a time, a caller waiting at most 5 seconds for a slot) and the check of a staged image's
// base64, which measures it and gives its digest under a permit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"
#include "vok_os/sync/semaphore.hpp"

namespace vok_design_drafts {

using vok_design::Result;

inline constexpr std::uint64_t kMostStagedImageBytes = 20'971'520;
inline constexpr std::size_t kConcurrentInspections = 2;

// Proof of admission; the slot is given back when it is dropped.
using InspectionPermit = vok_os::sync::Semaphore::Permit;

// A slot for one image inspection: "Image inspection is busy" after 5 seconds without one,
// "Image inspection is unavailable" when the admission cannot be had.
Result<InspectionPermit> acquire_image_inspection();

// The SHA-256 (lower-case hex) of a staged image given as canonical standard base64:
// "Invalid staged image encoding", "Invalid staged image size" (0 bytes or above 20 MiB).
Result<std::string> verify_staged_image(std::string_view text);

}  // namespace vok_design_drafts
