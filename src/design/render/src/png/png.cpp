#include "vok_design_render/png/png.hpp"

#include <libdeflate.h>
#include <png.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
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

  vok_design::Status write_all(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (cancel->load(std::memory_order_acquire)) return fail("PNG encoding was cancelled");
    if (buffer.size() + bytes.size() > kMaxPng) return fail("PNG exceeds its size limit");
    buffer.append(bytes);
    return {};
  }
};

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// One chunk (length, type, data, CRC of type and data) through the output.
vok_design::Status write_chunk(LimitedOutput& out, std::string_view type, std::string_view data) {
  std::string head;
  put_be32(head, static_cast<std::uint32_t>(data.size()));
  head.append(type);
  std::uint32_t crc = libdeflate_crc32(0, type.data(), type.size());
  // (libdeflate restarts the checksum on a null buffer: an empty chunk's data is not added.)
  if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
  std::string tail;
  put_be32(tail, crc);
  VOK_TRY(out.write_all(head));
  VOK_TRY(out.write_all(data));
  return out.write_all(tail);
}

// The filter type byte of Sub; Up, Average and Paeth follow it (2, 3, 4).
constexpr unsigned char kSub = 1;

inline unsigned char paeth_predictor(unsigned char a, unsigned char b, unsigned char c) {
  const int p = static_cast<int>(b) - c;
  const int q = static_cast<int>(a) - c;
  const int pa = p < 0 ? -p : p;
  const int pb = q < 0 ? -q : q;
  const int pc = p + q < 0 ? -(p + q) : p + q;
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// A filtered byte's weight: the byte read as signed, its absolute value.
inline unsigned weight(unsigned char v) {
  return v < 128 ? v : 256u - v;
}

constexpr std::size_t kBpp = 4;  // bytes per RGBA pixel; Sub, Average and Paeth look this far back

// The four candidate rows of one row: Sub, Up, Average and Paeth of `cur` over `prev` (the row
// above; zeros above the first), side by side in `scratch` (four rows), and each one's sum of
// absolute values (bytes read as signed), taken in the same pass.
struct Weights {
  std::uint64_t of[4] = {};
};

inline void candidate(std::size_t i, unsigned char x, unsigned char a, unsigned char b,
                      unsigned char c, unsigned char* const rows[4], Weights& w) {
  const unsigned char r[4] = {static_cast<unsigned char>(x - a), static_cast<unsigned char>(x - b),
                              static_cast<unsigned char>(x - ((a + b) >> 1)),
                              static_cast<unsigned char>(x - paeth_predictor(a, b, c))};
  for (int k = 0; k < 4; ++k) {
    rows[k][i] = r[k];
    w.of[k] += weight(r[k]);
  }
}

#if defined(__SSE2__)
// Sixteen bytes of the Paeth predictor, in 16-bit lanes: a where |p - a| is the smallest, else
// b where |p - b| is, else c.
__m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  __m128i halves[2];
  for (int h = 0; h < 2; ++h) {
    const __m128i a16 = h == 0 ? _mm_unpacklo_epi8(a, zero) : _mm_unpackhi_epi8(a, zero);
    const __m128i b16 = h == 0 ? _mm_unpacklo_epi8(b, zero) : _mm_unpackhi_epi8(b, zero);
    const __m128i c16 = h == 0 ? _mm_unpacklo_epi8(c, zero) : _mm_unpackhi_epi8(c, zero);
    const __m128i p = _mm_sub_epi16(b16, c16);
    const __m128i q = _mm_sub_epi16(a16, c16);
    const __m128i pq = _mm_add_epi16(p, q);
    const __m128i pa = _mm_max_epi16(p, _mm_sub_epi16(zero, p));
    const __m128i pb = _mm_max_epi16(q, _mm_sub_epi16(zero, q));
    const __m128i pc = _mm_max_epi16(pq, _mm_sub_epi16(zero, pq));
    const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    const __m128i use_a = _mm_cmpeq_epi16(pa, least);
    const __m128i use_b = _mm_cmpeq_epi16(pb, least);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(use_b, b16), _mm_andnot_si128(use_b, c16));
    halves[h] = _mm_or_si128(_mm_and_si128(use_a, a16), _mm_andnot_si128(use_a, b_or_c));
  }
  return _mm_packus_epi16(halves[0], halves[1]);
}

// The sum of absolute values of sixteen signed bytes, added to `total` (two 64-bit lanes).
inline __m128i add_weights(__m128i total, __m128i r) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i magnitude = _mm_min_epu8(r, _mm_sub_epi8(zero, r));
  return _mm_add_epi64(total, _mm_sad_epu8(magnitude, zero));
}

inline std::uint64_t lanes(__m128i v) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}
#endif

Weights candidates(const unsigned char* cur, const unsigned char* prev, std::size_t n,
                   unsigned char* scratch) {
  unsigned char* const rows[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
  Weights w;
  const std::size_t lead = std::min(kBpp, n);
  for (std::size_t i = 0; i < lead; ++i) candidate(i, cur[i], 0, prev[i], 0, rows, w);
  std::size_t i = lead;
#if defined(__SSE2__)
  __m128i total[4] = {};
  const __m128i one = _mm_set1_epi8(1);
  for (; i + 16 <= n; i += 16) {
    const auto load = [](const unsigned char* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    const __m128i x = load(cur + i), a = load(cur + i - kBpp), b = load(prev + i),
                  c = load(prev + i - kBpp);
    // (a + b) >> 1: the rounded-up average less the carry of an odd sum.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i r[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, mean),
                          _mm_sub_epi8(x, paeth16(a, b, c))};
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[k] + i), r[k]);
      total[k] = add_weights(total[k], r[k]);
    }
  }
  for (int k = 0; k < 4; ++k) w.of[k] += lanes(total[k]);
#endif
  for (; i < n; ++i) candidate(i, cur[i], cur[i - kBpp], prev[i], prev[i - kBpp], rows, w);
  return w;
}

// Filters one row into `out` (its filter type byte, then the filtered bytes) by the candidate
// whose sum is the smallest, the earlier of Sub, Up, Average and Paeth on a tie.
void filter_row(const unsigned char* cur, const unsigned char* prev, std::size_t n,
                unsigned char* scratch, unsigned char* out) {
  const Weights w = candidates(cur, prev, n, scratch);
  int best = 0;
  for (int k = 1; k < 4; ++k)
    if (w.of[k] < w.of[best]) best = k;
  out[0] = static_cast<unsigned char>(kSub + best);
  std::memcpy(out + 1, scratch + static_cast<std::size_t>(best) * n, n);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

enum class Stage { header, rows, finish, cancelled };

// Writes the PNG of `pixels` into `out`: the signature and header chunks, the rows filtered in
// pieces of at most 64 KiB (the cancel flag read before each), one zlib stream of them at level
// 6 cut into IDAT chunks of 4,096 bytes (all but the last while the rows are written; the last
// one and IEND when the file is finished). On failure the message, with the stage reached in
// `stage` (`cancelled` when the flag was seen between two pieces).
vok_design::Status write_png(LimitedOutput& out, const char* pixels, std::uint32_t width,
                             std::uint32_t height, const std::atomic<bool>& cancel,
                             const PngProgress& progress, Stage& stage) {
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  header.append("\x08\x06\x00\x00\x00",
                5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  VOK_TRY(out.write_all("\x89PNG\r\n\x1a\n"));
  VOK_TRY(write_chunk(out, "IHDR", header));
  VOK_TRY(write_chunk(out, "sRGB", std::string_view("\0", 1)));  // perceptual intent
  stage = Stage::rows;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t total = row_bytes * height;
  std::string filtered(total + height, '\0');
  const std::vector<unsigned char> zeros(row_bytes, 0);
  std::vector<unsigned char> scratch(4 * row_bytes);
  const auto* in = reinterpret_cast<const unsigned char*>(pixels);
  auto* to = reinterpret_cast<unsigned char*>(filtered.data());
  // The pixels go in as a stream of pieces of at most 64 KiB; a row is filtered with the piece
  // that holds its last byte.
  std::uint32_t y = 0;
  for (std::size_t fed = 0; fed < total;) {
    if (cancel.load(std::memory_order_acquire)) {
      stage = Stage::cancelled;
      return fail("PNG encoding was cancelled");
    }
    fed += std::min(kPngPiece, total - fed);
    for (; y < height && (static_cast<std::size_t>(y) + 1) * row_bytes <= fed; ++y) {
      const std::size_t at = static_cast<std::size_t>(y) * row_bytes;
      filter_row(in + at, y == 0 ? zeros.data() : in + at - row_bytes, row_bytes, scratch.data(),
                 to + at + y);
    }
    if (progress) progress(PngStep::encoding, fed);
  }
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(6));
  if (!compressor) return fail("out of memory");
  std::string compressed(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()), '\0');
  const std::size_t size = libdeflate_zlib_compress(
      compressor.get(), filtered.data(), filtered.size(), compressed.data(), compressed.size());
  if (size == 0) return fail("Image data does not fit its compression bound");
  const std::string_view stream(compressed.data(), size);
  constexpr std::size_t kChunk = 4096;
  std::size_t at = 0;
  for (; stream.size() - at > kChunk; at += kChunk)
    VOK_TRY(write_chunk(out, "IDAT", stream.substr(at, kChunk)));
  stage = Stage::finish;
  VOK_TRY(write_chunk(out, "IDAT", stream.substr(at)));
  return write_chunk(out, "IEND", {});
}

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
  Stage stage = Stage::header;
  if (auto written = write_png(out, pixels.data(), width, height, cancel, progress, stage);
      !written) {
    if (stage == Stage::cancelled) return std::unexpected(written.error());
    const char* prefix = stage == Stage::finish ? "Cannot finish PNG: " : "Cannot encode PNG: ";
    return std::unexpected(Error(std::string(prefix) + written.error().message()));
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
