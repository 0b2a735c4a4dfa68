// The checks of a generated PNG: the cheap byte checks, a walk over the chunks before the
// image data, the frame's size from the header, and a full decode of the first frame with
// libpng under a memory limit.
#include "image/png_check.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vok_sdk/image.hpp"

namespace vok_sdk::detail {

namespace {

constexpr std::string_view kPngMediaType = "image/png";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kPngEndChunk{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
constexpr std::size_t kPngChunkFrame = 12;  // length, type and CRC
constexpr std::uint32_t kPngMaxChunkLength = 0x7fff'ffff;

constexpr std::string_view kNotPng = "only PNG output is accepted";
constexpr std::string_view kPngTooLarge = "the PNG is larger than 25 MB";
constexpr std::string_view kPngAnimated = "animated PNG output is not accepted";
constexpr std::string_view kPngTrailing = "the PNG has trailing or incomplete data";
constexpr std::string_view kPngContainer = "the PNG container is invalid";
constexpr std::string_view kPngDimensions = "the PNG dimensions are outside 1 through 8192 pixels";
constexpr std::string_view kPngMegapixels = "the PNG contains more than 32 megapixels";
constexpr std::string_view kPngOutputSize = "the PNG output size is too large";
constexpr std::string_view kPngImageData = "the PNG image data is invalid";

std::uint32_t be32_at(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// What the header chunk says.
struct PngHeader {
  PngSize size;
  unsigned char depth = 0;   // bits per sample
  unsigned char colour = 0;  // the colour type
};

// The bytes of the frame buffer the header asks for (rows without their filter bytes, as
// libpng hands them out with no transformation); none for a colour type PNG does not have,
// which the decoder refuses.
std::optional<std::uint64_t> png_frame_bytes(const PngHeader& h) {
  std::uint64_t channels = 0;
  switch (h.colour) {
    case 0:  // grey
    case 3:  // palette
      channels = 1;
      break;
    case 4:  // grey and alpha
      channels = 2;
      break;
    case 2:  // RGB
      channels = 3;
      break;
    case 6:  // RGBA
      channels = 4;
      break;
    default:
      return std::nullopt;
  }
  // Sides are at most 8192 here, so nothing overflows 64 bits.
  const std::uint64_t row = ((std::uint64_t{h.size.width} * channels * h.depth) + 7) / 8;
  return row * h.size.height;
}

// The signature, then every chunk up to the first image data chunk: each complete, with a
// four-letter type and a matching CRC, the first one a 13-byte header. The header when all
// is sound. (libpng refuses a header with a zero side as a broken container; the walk reads
// the size first so such an image is refused for its size.)
std::optional<PngHeader> walk_png_header(std::string_view bytes) {
  if (!bytes.starts_with(kPngSignature)) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = kPngSignature.size();
  std::optional<PngHeader> size;
  while (bytes.size() - at >= kPngChunkFrame) {
    const std::uint32_t length = be32_at(data + at);
    if (length > kPngMaxChunkLength || length > bytes.size() - at - kPngChunkFrame)
      return std::nullopt;
    const unsigned char* type = data + at + 4;
    for (int i = 0; i < 4; ++i) {
      const unsigned char c = type[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
    }
    const auto crc = ::crc32(::crc32(0L, Z_NULL, 0), type, length + 4);
    if (crc != be32_at(type + 4 + length)) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (!size) {
      if (name != "IHDR" || length != 13) return std::nullopt;
      size = PngHeader{PngSize{be32_at(type + 4), be32_at(type + 8)}, type[12], type[13]};
    } else if (name == "IDAT") {
      return size;
    } else if (name == "IHDR" || name == "IEND") {
      return std::nullopt;
    }
    at += kPngChunkFrame + length;
  }
  return std::nullopt;  // no image data before the bytes ran out
}

// What the decoder found.
enum class PngDecoded { ok, container, output_size, image_data };

// Everything the libpng callbacks and the decode share: plain data only, since libpng
// leaves a failed call by longjmp, which must not cross anything with a destructor.
struct PngDecodeState {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
  std::size_t in_use;    // bytes the decoder holds now (with the blocks' headers)
  PngDecoded failure;    // what a longjmp out of libpng means at this stage
  unsigned char* frame;  // the frame buffer (std::malloc); freed by the caller
};

// Each block the decoder allocates starts with its size, so freeing it can count it back.
constexpr std::size_t kPngBlockHeader = alignof(std::max_align_t);

png_voidp decoder_malloc(png_structp png, png_alloc_size_t n) {
  auto* state = static_cast<PngDecodeState*>(png_get_mem_ptr(png));
  const std::size_t room = ImageGenerator::kDecoderMemory - state->in_use;
  if (n > room || room - n < kPngBlockHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(n + kPngBlockHeader));
  if (block == nullptr) return nullptr;
  const std::size_t held = n + kPngBlockHeader;
  std::memcpy(block, &held, sizeof held);
  state->in_use += held;
  return block + kPngBlockHeader;
}

void decoder_free(png_structp png, png_voidp pointer) {
  if (pointer == nullptr) return;
  auto* state = static_cast<PngDecodeState*>(png_get_mem_ptr(png));
  auto* block = static_cast<unsigned char*>(pointer) - kPngBlockHeader;
  std::size_t held = 0;
  std::memcpy(&held, block, sizeof held);
  state->in_use -= held;
  std::free(block);
}

void decoder_read(png_structp png, png_bytep out, std::size_t n) {
  auto* state = static_cast<PngDecodeState*>(png_get_io_ptr(png));
  if (n > state->size - state->at) png_error(png, "read past the end of the PNG");
  std::memcpy(out, state->data + state->at, n);
  state->at += n;
}

[[noreturn]] void decoder_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void decoder_warning(png_structp, png_const_charp) {}

// Reads the header chunks and the first frame into a buffer of its own. Only plain locals
// live here: png and info are set before setjmp and never changed after it.
PngDecoded decode_png(PngDecodeState* state, PngSize expected) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, decoder_fail,
                                             decoder_warning, state, decoder_malloc, decoder_free);
  if (png == nullptr) return PngDecoded::container;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return PngDecoded::container;
  }
  state->failure = PngDecoded::container;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return state->failure;
  }
  png_set_read_fn(png, state, decoder_read);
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
  if (row_bytes == 0 ||
      __builtin_mul_overflow(row_bytes, std::size_t{expected.height}, &frame_size)) {
    state->failure = PngDecoded::output_size;
    png_error(png, "the frame buffer's size overflows");
  }
  state->frame = static_cast<unsigned char*>(std::malloc(frame_size));
  if (state->frame == nullptr) {
    state->failure = PngDecoded::output_size;
    png_error(png, "no memory for the frame buffer");
  }
  state->failure = PngDecoded::image_data;
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < expected.height; ++y)
      png_read_row(png, state->frame + (y * row_bytes), nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return PngDecoded::ok;
}

}  // namespace

vok_core::Expected<PngSize, std::string_view> check_png(std::string_view media_type,
                                                        std::string_view bytes) {
  if (media_type != kPngMediaType) return std::unexpected(kNotPng);
  if (bytes.size() > ImageGenerator::kMaxBytes) return std::unexpected(kPngTooLarge);
  if (bytes.find("acTL") != std::string_view::npos) return std::unexpected(kPngAnimated);
  if (!bytes.ends_with(kPngEndChunk)) return std::unexpected(kPngTrailing);
  const auto header = walk_png_header(bytes);
  if (!header) return std::unexpected(kPngContainer);
  const PngSize* size = &header->size;
  if (size->width < 1 || size->width > ImageGenerator::kMaxSide || size->height < 1 ||
      size->height > ImageGenerator::kMaxSide)
    return std::unexpected(kPngDimensions);
  if (std::uint64_t{size->width} * size->height > ImageGenerator::kMaxPixels)
    return std::unexpected(kPngMegapixels);
  // The frame is bounded before anything is decoded: a few hundred kilobytes of image data
  // can otherwise inflate to a quarter of a gigabyte and take seconds to decode.
  if (const auto frame = png_frame_bytes(*header); frame && *frame > ImageGenerator::kDecoderMemory)
    return std::unexpected(kPngOutputSize);

  PngDecodeState state{reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(),
                       0,
                       0,
                       PngDecoded::container,
                       nullptr};
  const PngDecoded decoded = decode_png(&state, *size);
  std::free(state.frame);  // the pixels were only read to prove they decode
  switch (decoded) {
    case PngDecoded::ok:
      return *size;
    case PngDecoded::container:
      return std::unexpected(kPngContainer);
    case PngDecoded::output_size:
      return std::unexpected(kPngOutputSize);
    case PngDecoded::image_data:
      break;
  }
  return std::unexpected(kPngImageData);
}

}  // namespace vok_sdk::detail
