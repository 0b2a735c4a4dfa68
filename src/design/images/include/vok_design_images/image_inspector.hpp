// The image inspector. A picture from outside (a staged image, one read back for the editor,
// an asset an export embeds) is used only after it passes here: PNG, JPEG or WebP in the
// small forms this program decodes within fixed memory. The file's own layout (signature,
// chunks or markers, sizes, metadata) is read first, and a form this program does not take
// (EXIF, XMP, ICC or Photoshop metadata, animation, lossless or alpha WebP, a JPEG other than
// baseline with one scan) is refused with its message; only then is the picture decoded, once,
// to be sure it decodes, and the pixels thrown away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/result.hpp"
#include "vok_design/error.hpp"

namespace vok_design_images {

using vok_design::Result;

inline constexpr std::uint64_t kMostImageBytes = 20'971'520;
inline constexpr std::uint64_t kMostJpegWebpBytes = 4'194'304;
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
