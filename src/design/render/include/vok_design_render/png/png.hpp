// The last step of a PNG export: the renderer's pixel reply checked against the size asked
// for, encoded as an 8-bit RGBA PNG that declares sRGB (rows filtered here, compressed by zlib
// at level 6 as they are filtered), decoded again and compared row by row, and digested. The
// pixels and the finished file go through the writer and the digest in pieces of at most
// 64 KiB, the cancel flag read before each piece and at every chunk written, so a cancel is
// seen within one piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vok_design/error.hpp"

namespace vok_design_render {

inline constexpr std::size_t kMaxReply = 67108880;  // 16 bytes of header, 64 MiB of pixels
inline constexpr std::size_t kMaxPng = 83886080;
inline constexpr std::size_t kPngPiece = 65536;

struct EncodedPng {
  std::string bytes;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

vok_design::Result<EncodedPng> encode_native_srgb_png(std::string_view reply, std::uint32_t width,
                                                      std::uint32_t height,
                                                      const std::atomic<bool>& cancel);

// Where an encode stands: pixel bytes handed to the writer, compressed image data written in
// whole IDAT chunks, or PNG bytes digested.
enum class PngStep { encoding, image_data, digest };
// Called after each piece with the bytes of that step done so far (tests trip the cancel flag
// from it at a known point).
using PngProgress = std::function<void(PngStep step, std::size_t done)>;

vok_design::Result<EncodedPng> encode_native_srgb_png_with_hook(std::string_view reply,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                const std::atomic<bool>& cancel,
                                                                const PngProgress& progress);

// Decodes `png` and compares it with `pixels` (the reply without its header).
vok_design::Status verify_native_png(std::string_view png, std::string_view pixels,
                                     std::uint32_t width, std::uint32_t height,
                                     const std::atomic<bool>& cancel);

}  // namespace vok_design_render
