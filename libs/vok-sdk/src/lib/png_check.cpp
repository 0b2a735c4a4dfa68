// The checks of a generated PNG: the cheap byte checks, a walk over the chunks before the
// image data, and a full decode of the first frame with libpng under a memory limit.
#include "png_check.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vok_sdk/image.hpp"

namespace vok_sdk::detail {

namespace {

constexpr std::string_view kMediaType = "image/png";
constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kEndChunk{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
constexpr std::size_t kChunkFrame = 12;  // length, type and CRC
constexpr std::uint32_t kMaxChunkLength = 0x7fff'ffff;

constexpr std::string_view kNotPng = "only PNG output is accepted";
constexpr std::string_view kTooLarge = "the PNG is larger than 25 MB";
constexpr std::string_view kAnimated = "animated PNG output is not accepted";
constexpr std::string_view kTrailing = "the PNG has trailing or incomplete data";
constexpr std::string_view kContainer = "the PNG container is invalid";
constexpr std::string_view kDimensions = "the PNG dimensions are outside 1 through 8192 pixels";
constexpr std::string_view kMegapixels = "the PNG contains more than 32 megapixels";
constexpr std::string_view kOutputSize = "the PNG output size is too large";
constexpr std::string_view kImageData = "the PNG image data is invalid";

std::uint32_t big_endian(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The signature, then every chunk up to the first image data chunk: each complete, with a
// four-letter type and a matching CRC, the first one a 13-byte header. The header's size
// when all is sound. (libpng refuses a header with a zero side as a broken container; the
// walk reads the size first so such an image is refused for its size.)
std::optional<PngSize> walk_header(std::string_view bytes) {
  if (!bytes.starts_with(kSignature)) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = kSignature.size();
  std::optional<PngSize> size;
  while (bytes.size() - at >= kChunkFrame) {
    const std::uint32_t length = big_endian(data + at);
    if (length > kMaxChunkLength || length > bytes.size() - at - kChunkFrame) return std::nullopt;
    const unsigned char* type = data + at + 4;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = type[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    }
    const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), type, length + 4);
    if (crc != big_endian(type + 4 + length)) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (!size) {
      if (name != "IHDR" || length != 13) return std::nullopt;
      size = PngSize{big_endian(type + 4), big_endian(type + 8)};
    } else if (name == "IDAT") {
      return size;
    } else if (name == "IHDR" || name == "IEND") {
      return std::nullopt;
    }
    at += kChunkFrame + length;
  }
  return std::nullopt;  // no image data before the bytes ran out
}

// What the decoder found.
enum class Decoded { ok, container, output_size, image_data };

// Everything the libpng callbacks and the decode share: plain data only, since libpng
// leaves a failed call by longjmp, which must not cross anything with a destructor.
struct DecodeState {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  std::size_t in_use;     // bytes the decoder holds now (with the blocks' headers)
  Decoded failure;        // what a longjmp out of libpng means at this stage
  unsigned char* frame;   // the frame buffer (std::malloc); freed by the caller
};

// Each block the decoder allocates starts with its size, so freeing it can count it back.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp limited_malloc(png_structp png, png_alloc_size_t n) {
  auto* state = static_cast<DecodeState*>(png_get_mem_ptr(png));
  const std::size_t room = ImageGenerator::kDecoderMemory - state->in_use;
  if (n > room || room - n < kBlockHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(n + kBlockHeader));
  if (block == nullptr) return nullptr;
  const std::size_t held = n + kBlockHeader;
  std::memcpy(block, &held, sizeof held);
  state->in_use += held;
  return block + kBlockHeader;
}

void limited_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* state = static_cast<DecodeState*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kBlockHeader;
  std::size_t held = 0;
  std::memcpy(&held, block, sizeof held);
  state->in_use -= held;
  std::free(block);
}

void read_bytes(png_structp png, png_bytep out, std::size_t n) {
  auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
  if (n > state->size - state->at) png_error(png, "read past the end of the PNG");
  std::memcpy(out, state->data + state->at, n);
  state->at += n;
}

[[noreturn]] void fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// Reads the header chunks and the first frame into a buffer of its own. Only plain locals
// live here: png and info are set before setjmp and never changed after it.
Decoded decode(DecodeState* state, PngSize expected) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore_warning,
                                             state, limited_malloc, limited_free);
  if (png == nullptr) return Decoded::container;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Decoded::container;
  }
  state->failure = Decoded::container;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return state->failure;
  }
  png_set_read_fn(png, state, read_bytes);
  png_set_chunk_malloc_max(png, ImageGenerator::kDecoderMemory);
  // A damaged chunk of any kind is an error, not a warning.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != expected.width ||
      png_get_image_height(png, info) != expected.height)
    png_error(png, "the header changed");
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::size_t frame_size = 0;
  if (row_bytes == 0 || __builtin_mul_overflow(row_bytes, std::size_t{expected.height}, &frame_size)) {
    state->failure = Decoded::output_size;
    png_error(png, "the frame buffer's size overflows");
  }
  state->frame = static_cast<unsigned char*>(std::malloc(frame_size));
  if (state->frame == nullptr) {
    state->failure = Decoded::output_size;
    png_error(png, "no memory for the frame buffer");
  }
  state->failure = Decoded::image_data;
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < expected.height; ++y)
      png_read_row(png, state->frame + (y * row_bytes), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return Decoded::ok;
}

}  // namespace

vok_core::Expected<PngSize, std::string_view> check_png(std::string_view media_type,
                                                        std::string_view bytes) {
  if (media_type != kMediaType) return std::unexpected(kNotPng);
  if (bytes.size() > ImageGenerator::kMaxBytes) return std::unexpected(kTooLarge);
  if (bytes.find("acTL") != std::string_view::npos) return std::unexpected(kAnimated);
  if (!bytes.ends_with(kEndChunk)) return std::unexpected(kTrailing);
  const auto size = walk_header(bytes);
  if (!size) return std::unexpected(kContainer);
  if (size->width < 1 || size->width > ImageGenerator::kMaxSide || size->height < 1 ||
      size->height > ImageGenerator::kMaxSide)
    return std::unexpected(kDimensions);
  if (std::uint64_t{size->width} * size->height > ImageGenerator::kMaxPixels)
    return std::unexpected(kMegapixels);

  DecodeState state{reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(),
                    0,
                    0,
                    Decoded::container,
                    nullptr};
  const Decoded decoded = decode(&state, *size);
  std::free(state.frame);  // the pixels were only read to prove they decode
  switch (decoded) {
    case Decoded::ok:
      return *size;
    case Decoded::container:
      return std::unexpected(kContainer);
    case Decoded::output_size:
      return std::unexpected(kOutputSize);
    case Decoded::image_data:
      break;
  }
  return std::unexpected(kImageData);
}

}  // namespace vok_sdk::detail
