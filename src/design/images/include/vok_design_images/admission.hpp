// The process-wide admission of image inspections: at most two decode at a time, whoever
// inspects an image (a saved edit's staged image, an imported picture, an export's assets)
// first takes a slot, a caller waiting at most 5 seconds for one. There is no queue: a caller
// that finds a slot free takes it even while others wait, and a waiter woken to find both
// slots taken waits again for the time it has left.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "vok_design/error.hpp"

namespace vok_design_images {

using vok_design::Result;

inline constexpr std::size_t kConcurrentInspections = 2;
inline constexpr std::chrono::seconds kLongestAdmissionWait{5};

// How a waiter tells the time and sleeps, and the admission's count (src/admission_waits.hpp).
class AdmissionWaits;
struct AdmissionState;

// Proof of admission; the slot is given back when it is dropped.
class InspectionPermit {
 public:
  InspectionPermit(InspectionPermit&& other) noexcept;
  InspectionPermit& operator=(InspectionPermit&& other) noexcept;
  InspectionPermit(const InspectionPermit&) = delete;
  InspectionPermit& operator=(const InspectionPermit&) = delete;
  ~InspectionPermit();
  // Gives the slot back now (also done when the permit is dropped).
  void release();

 private:
  friend class ImageAdmission;
  explicit InspectionPermit(std::shared_ptr<AdmissionState> state);
  std::shared_ptr<AdmissionState> state_;
};

// A count of the inspections running, at most two.
class ImageAdmission {
 public:
  // On the steady clock, sleeping on the admission's condition variable.
  ImageAdmission();
  // On another clock and sleep (the tests').
  explicit ImageAdmission(std::shared_ptr<AdmissionWaits> waits);
  ~ImageAdmission();
  ImageAdmission(const ImageAdmission&) = delete;
  ImageAdmission& operator=(const ImageAdmission&) = delete;

  // A slot for one image inspection: "Image inspection is busy" after 5 seconds without one,
  // "Image inspection is unavailable" once the admission broke.
  Result<InspectionPermit> acquire();
  // The inspections admitted and not yet ended.
  std::size_t active() const;

 private:
  std::shared_ptr<AdmissionState> state_;
};

// The admission every inspection of the process goes through.
ImageAdmission& image_inspections();
// `image_inspections().acquire()`.
Result<InspectionPermit> acquire_image_inspection();

}  // namespace vok_design_images
