// The bounded image inspector: every raster image that enters a design is checked here before
// anything trusts it. Only PNG, JPEG and WebP are accepted, and of those a bounded subset:
// the file's structure (signature, chunks or markers, dimensions, metadata) is walked first
// and anything outside the subset refused with a fixed message; then the whole image is
// decoded once, within fixed memory ceilings, to prove that it decodes, and the pixels are
// dropped. Metadata that needs normalization (EXIF, XMP, ICC profiles, Photoshop records),
// animation, lossless or alpha WebP and every JPEG but baseline with one scan are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_design/error.hpp"

namespace vok_design_images {

using vok_design::Result;

inline constexpr std::uint64_t kMostImageBytes = 20'971'520;
inline constexpr std::uint64_t kMostBoundedSubsetBytes = 4'194'304;
inline constexpr std::uint64_t kMostDecodedBytes = 100'663'296;

struct ImageInspection {
  std::string digest;           // SHA-256 of the exact input, lower-case hex
  std::string_view media_type;  // "image/png", "image/jpeg" or "image/webp"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Inspects `bytes`; the caller holds an inspection permit (`acquire_image_inspection`,
// admission.hpp).
Result<ImageInspection> inspect_image_with_limit(std::string_view bytes);

// The failure of `inspect_encoded_image`: no inspection took place (no admission, or the input
// is not canonical base64), or the image was inspected and refused.
struct EncodedImageError {
  enum class Kind : std::uint8_t { unavailable, unsupported };
  Kind kind = Kind::unavailable;
  std::string message;
};

// Inspects an image given as canonical standard base64, under a permit of its own.
vok_core::Expected<ImageInspection, EncodedImageError> inspect_encoded_image(
    std::string_view encoded);

}  // namespace vok_design_images
