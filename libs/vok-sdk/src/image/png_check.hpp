// The strict check of a generated image's bytes before they are saved.
#pragma once

#include <cstdint>
#include <string_view>

#include "vok_core/result.hpp"

namespace vok_sdk::detail {

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The image's size when every check passes; otherwise the fixed reason of the first check
// that failed. The checks, in order: media type exactly "image/png"; at most 26,214,400
// bytes; no "acTL" anywhere in the bytes; the bytes end with the empty end chunk; the
// signature and the chunks before the image data are sound; width and height each 1 to
// 8192; at most 32,000,000 pixels; the frame buffer's size, computed from the header before
// anything is decoded, is at most the decoder's 64 MiB; the first frame decodes completely. Decoded
// pixels are dropped; the bytes are never changed.
vok_core::Expected<PngSize, std::string_view> check_png(std::string_view media_type,
                                                        std::string_view bytes);

}  // namespace vok_sdk::detail
