#include "vok_design_render/png/png.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "vok_design/encoding/digest.hpp"

namespace vok_design_render {

using vok_design::Error;
using vok_design::fail;

namespace {

std::uint32_t be32(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// libpng reports failures by longjmp; the message is kept here first.
struct Codec {
  std::jmp_buf jump;
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
  auto* codec = static_cast<Codec*>(png_get_error_ptr(png));
  std::snprintf(codec->message, sizeof codec->message, "%s", message);
  std::longjmp(codec->jump, 1);
}

void on_warning(png_structp, png_const_charp) {}

// The sink the writer writes to: bounded, and stopped by the cancel flag.
struct LimitedOutput {
  std::string buffer;
  const std::atomic<bool>* cancel;
};

void write_all(png_structp png, png_bytep data, png_size_t length) {
  if (length == 0) return;
  auto* out = static_cast<LimitedOutput*>(png_get_io_ptr(png));
  if (out->cancel->load(std::memory_order_acquire)) png_error(png, "PNG encoding was cancelled");
  if (out->buffer.size() + length > kMaxPng) png_error(png, "PNG exceeds its size limit");
  out->buffer.append(reinterpret_cast<const char*>(data), length);
}

void flush(png_structp) {}

struct Input {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_some(png_structp png, png_bytep data, png_size_t length) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (in->bytes.size() - in->at < length) png_error(png, "Read beyond the end of the file");
  std::memcpy(data, in->bytes.data() + in->at, length);
  in->at += length;
}

enum class Stage { header, rows, finish, cancelled };

// The libpng calls, apart from every C++ object with a destructor: libpng leaves by longjmp to
// the setjmp here. False with the message in `codec` and the stage reached in `stage`
// (`cancelled` when the flag was seen between two pieces).
bool write_png(Codec& codec, LimitedOutput& out, const char* pixels, std::uint32_t width,
               std::uint32_t height, const std::atomic<bool>& cancel, const PngProgress& progress,
               Stage& stage) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &codec, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return false;
  }
  if (setjmp(codec.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, write_all, flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_set_compression_level(png, 6);
  png_set_filter(png, PNG_FILTER_TYPE_BASE,
                 PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  // One IDAT chunk per 4,096 bytes of compressed data.
  png_set_compression_buffer_size(png, 4096);
  png_write_info(png, info);
  stage = Stage::rows;
  // The pixels go in as a stream of pieces of at most 64 KiB, the cancel flag read before
  // each. The writer takes whole rows, so a row goes out with the piece that holds its last
  // byte; the pixels are contiguous, so no row is copied to be assembled.
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t total = row_bytes * height;
  std::uint32_t y = 0;
  for (std::size_t fed = 0; fed < total;) {
    if (cancel.load(std::memory_order_acquire)) {
      png_destroy_write_struct(&png, &info);
      stage = Stage::cancelled;
      return false;
    }
    fed += std::min(kPngPiece, total - fed);
    for (; y < height && (static_cast<std::size_t>(y) + 1) * row_bytes <= fed; ++y)
      png_write_row(png, reinterpret_cast<png_const_bytep>(pixels + y * row_bytes));
    if (progress) progress(PngStep::encoding, fed);
  }
  stage = Stage::finish;
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

enum class Verdict { same, failed, wrong_format, changed, missing_row, extra_rows, cancelled };

Verdict read_png(Codec& codec, Input& in, const char* pixels, std::size_t pixel_bytes,
                 std::uint32_t width, std::uint32_t height, unsigned char* row,
                 const std::atomic<bool>& cancel, Stage& stage) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &codec, on_error, on_warning);
  if (png == nullptr) {
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return Verdict::failed;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return Verdict::failed;
  }
  if (setjmp(codec.jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Verdict::failed;
  }
  png_set_read_fn(png, &in, read_some);
  png_set_chunk_malloc_max(png, 67108864);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_benign_errors(png, 0);
  png_read_info(png, info);
  int intent = -1;
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_length = 0;
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height ||
      png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA ||
      png_get_bit_depth(png, info) != 8 ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE ||
      png_get_sRGB(png, info, &intent) == 0 || intent != PNG_sRGB_INTENT_PERCEPTUAL ||
      png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Verdict::wrong_format;
  }
  stage = Stage::rows;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t rows = row_bytes == 0 ? 0 : pixel_bytes / row_bytes;
  for (std::size_t y = 0; y < rows; ++y) {
    if (cancel.load(std::memory_order_acquire)) {
      png_destroy_read_struct(&png, &info, nullptr);
      return Verdict::cancelled;
    }
    // The decoder has no row past the height the file declares.
    if (y >= height) {
      png_destroy_read_struct(&png, &info, nullptr);
      return Verdict::missing_row;
    }
    png_read_row(png, row, nullptr);
    if (std::memcmp(row, pixels + y * row_bytes, row_bytes) != 0) {
      png_destroy_read_struct(&png, &info, nullptr);
      return Verdict::changed;
    }
  }
  if (cancel.load(std::memory_order_acquire)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Verdict::cancelled;
  }
  // One more row would be there while the file declares more rows than were compared.
  if (rows < height) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Verdict::extra_rows;
  }
  stage = Stage::finish;
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return Verdict::same;
}

}  // namespace

vok_design::Result<EncodedPng> encode_native_srgb_png(std::string_view reply, std::uint32_t width,
                                                      std::uint32_t height,
                                                      const std::atomic<bool>& cancel) {
  return encode_native_srgb_png_with_hook(reply, width, height, cancel, {});
}

vok_design::Result<EncodedPng> encode_native_srgb_png_with_hook(std::string_view reply,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                const std::atomic<bool>& cancel,
                                                                const PngProgress& progress) {
  if (reply.size() < 8 || reply.size() > kMaxReply || reply.substr(0, 8) != "VOKRGBA1") {
    return fail("Renderer returned invalid pixel data");
  }
  if (reply.size() < 16) return fail("Renderer pixel header is truncated");
  const std::uint64_t count = static_cast<std::uint64_t>(width) * height;
  if (count > 4611686018427387899ull) return fail("Renderer dimensions exceed limits");
  if (reply.size() != count * 4 + 16 || be32(reply, 12) != height || width == 0 || height == 0 ||
      be32(reply, 8) != width) {
    return fail("Renderer returned the wrong pixel dimensions");
  }
  const std::string_view pixels = reply.substr(16);
  LimitedOutput out{{}, &cancel};
  Codec codec;
  Stage stage = Stage::header;
  if (!write_png(codec, out, pixels.data(), width, height, cancel, progress, stage)) {
    if (stage == Stage::cancelled) return fail("PNG encoding was cancelled");
    const char* prefix = stage == Stage::finish ? "Cannot finish PNG: " : "Cannot encode PNG: ";
    return std::unexpected(Error(std::string(prefix) + codec.message));
  }
  if (cancel.load(std::memory_order_acquire)) return fail("PNG encoding was cancelled");
  VOK_TRY(verify_native_png(out.buffer, pixels, width, height, cancel));
  // The digest is taken as a stream of pieces of at most 64 KiB, the cancel flag read before
  // each piece and once after the last.
  vok_design::encoding::BoundedHash hash(kMaxPng, "PNG exceeds its size limit");
  const std::string_view png = out.buffer;
  for (std::size_t at = 0; at < png.size();) {
    if (cancel.load(std::memory_order_acquire)) return fail("PNG verification was cancelled");
    const std::size_t piece = std::min(kPngPiece, png.size() - at);
    if (auto written = hash.write(png.substr(at, piece)); !written)
      return std::unexpected(Error(written.error().message()));
    at += piece;
    if (progress) progress(PngStep::digest, at);
  }
  if (cancel.load(std::memory_order_acquire)) return fail("PNG verification was cancelled");
  EncodedPng result;
  result.sha256 = hash.hex();
  result.bytes = std::move(out.buffer);
  return result;
}

vok_design::Status verify_native_png(std::string_view bytes, std::string_view pixels,
                                     std::uint32_t width, std::uint32_t height,
                                     const std::atomic<bool>& cancel) {
  Codec codec;
  Stage stage = Stage::header;
  Input in{bytes};
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 4);
  switch (
      read_png(codec, in, pixels.data(), pixels.size(), width, height, row.data(), cancel, stage)) {
    case Verdict::same:
      break;
    case Verdict::failed:
      return std::unexpected(
          Error(std::string(stage == Stage::finish ? "Cannot finish PNG verification: "
                                                   : "Cannot verify PNG: ") +
                codec.message));
    case Verdict::wrong_format:
      return fail("Encoder returned an invalid PNG format");
    case Verdict::changed:
      return fail("PNG pixels changed during encoding");
    case Verdict::missing_row:
      return fail("PNG row is missing");
    case Verdict::extra_rows:
      return fail("PNG has extra rows");
    case Verdict::cancelled:
      return fail("PNG verification was cancelled");
  }
  if (cancel.load(std::memory_order_acquire)) return fail("PNG verification was cancelled");
  return {};
}

}  // namespace vok_design_render
