// The last step of a PNG export: the renderer's pixel reply checked against the size asked
// for, encoded as an 8-bit RGBA PNG that declares sRGB (libpng), decoded again and compared
// row by row, and digested.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"

namespace vok_design_render {

inline constexpr std::size_t kMaxReply = 67108880;  // 16 bytes of header, 64 MiB of pixels
inline constexpr std::size_t kMaxPng = 83886080;

struct EncodedPng {
  std::string bytes;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

vok_design::Result<EncodedPng> encode_native_srgb_png(std::string_view reply, std::uint32_t width,
                                                      std::uint32_t height,
                                                      const std::atomic<bool>& cancel);
// Decodes `png` and compares it with `pixels` (the reply without its header).
vok_design::Status verify_native_png(std::string_view png, std::string_view pixels,
                                     std::uint32_t width, std::uint32_t height,
                                     const std::atomic<bool>& cancel);

}  // namespace vok_design_render
