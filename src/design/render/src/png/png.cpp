#include "vok_design_render/png/png.hpp"

#include <libdeflate.h>
#include <sys/mman.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// A buffer of pages of its own, given back to the system when it goes: the few megabytes of
// rows an encode or a check works in would otherwise stay with the heap after every render.
// Pages that will all be written are mapped at once (`whole`); others only where written.
class Pages {
 public:
  enum Use { whole, sparse };
  Pages(std::size_t size, Use use) : size_(size) {
    void* at = mmap(nullptr, std::max<std::size_t>(size, 1), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | (use == whole ? MAP_POPULATE : 0), -1, 0);
    if (at != MAP_FAILED) data_ = static_cast<unsigned char*>(at);
  }
  ~Pages() {
    if (data_ != nullptr) munmap(data_, std::max<std::size_t>(size_, 1));
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  unsigned char* get() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::size_t size_;
  unsigned char* data_ = nullptr;
};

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
// The Paeth predictor of eight 16-bit lanes: a where |p - a| is the smallest, else b where
// |p - b| is, else c.
[[gnu::always_inline]] inline __m128i paeth_lanes(__m128i a16, __m128i b16, __m128i c16) {
  const __m128i zero = _mm_setzero_si128();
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
  return _mm_or_si128(_mm_and_si128(use_a, a16), _mm_andnot_si128(use_a, b_or_c));
}

// Sixteen bytes of the Paeth predictor.
__m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_packus_epi16(paeth_lanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                      _mm_unpacklo_epi8(c, zero)),
                          paeth_lanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                      _mm_unpackhi_epi8(c, zero)));
}

// A Paeth row undone in place, one pixel (four 16-bit lanes) at a time: each pixel's predictor
// needs the pixel undone before it.
void unpaeth_row(unsigned char* row, const unsigned char* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_byte = _mm_set1_epi16(0xff);
  const auto pixel = [&](const unsigned char* at) {
    std::int32_t v;
    std::memcpy(&v, at, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero);
  };
  __m128i a = zero, c = zero;
  for (std::size_t i = 0; i + kBpp <= n; i += kBpp) {
    const __m128i b = pixel(prev + i);
    a = _mm_and_si128(_mm_add_epi16(pixel(row + i), paeth_lanes(a, b, c)), low_byte);
    const std::int32_t v = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
    std::memcpy(row + i, &v, 4);
    c = b;
  }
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

enum class Stage { header, rows, finish, cancelled };

// The image data as it is made: one zlib stream at level 6, fed a band of filtered rows at a
// time, its output cut into IDAT chunks of 4,096 bytes as soon as a whole one is there, each
// chunk through the output (which reads the cancel flag). A chunk is held back until more
// follows it, so the last one (1 to 4,096 bytes) goes out with IEND when the file is finished.
class ImageData {
 public:
  static constexpr std::size_t kChunk = 4096;

  ImageData(LimitedOutput& out, const PngProgress& progress) : out_(out), progress_(progress) {}
  ~ImageData() {
    if (open_) deflateEnd(&z_);
  }
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;

  vok_design::Status open() {
    if (deflateInit(&z_, 6) != Z_OK) return fail("out of memory");
    open_ = true;
    return {};
  }

  // Compresses `bytes` (filtered rows) and writes every chunk that is whole and not the last.
  vok_design::Status add(const unsigned char* bytes, std::size_t size) {
    return run(bytes, size, Z_NO_FLUSH);
  }

  // Ends the stream and writes what is left of it, then IEND.
  vok_design::Status finish() {
    VOK_TRY(run(nullptr, 0, Z_FINISH));
    VOK_TRY(write_chunk(out_, "IDAT", std::string_view(pending_).substr(sent_)));
    return write_chunk(out_, "IEND", {});
  }

 private:
  // zlib's output goes straight into `pending_`, 64 KiB of room at a time.
  static constexpr std::size_t kRoom = 65536;

  vok_design::Status run(const unsigned char* bytes, std::size_t size, int flush) {
    z_.next_in = const_cast<unsigned char*>(bytes);  // zlib only reads its input
    z_.avail_in = static_cast<uInt>(size);
    int status = Z_OK;
    do {
      const std::size_t had = pending_.size();
      pending_.resize(had + kRoom);
      z_.next_out = reinterpret_cast<unsigned char*>(pending_.data() + had);
      z_.avail_out = static_cast<uInt>(kRoom);
      status = deflate(&z_, flush);
      pending_.resize(had + kRoom - z_.avail_out);
      if (status == Z_STREAM_ERROR) return fail("Image data cannot be compressed");
      while (pending_.size() - sent_ > kChunk) {
        VOK_TRY(write_chunk(out_, "IDAT", std::string_view(pending_).substr(sent_, kChunk)));
        sent_ += kChunk;
        if (progress_) progress_(PngStep::image_data, sent_ + dropped_);
      }
      if (sent_ >= kRoom) {  // what went out is dropped now and then, not at every chunk
        pending_.erase(0, sent_);
        dropped_ += sent_;
        sent_ = 0;
      }
    } while (z_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    return {};
  }

  LimitedOutput& out_;
  const PngProgress& progress_;
  z_stream z_{};
  bool open_ = false;
  std::string pending_;  // compressed bytes; those from `sent_` on are in no chunk yet
  std::size_t sent_ = 0;
  std::uint64_t dropped_ = 0;  // bytes sent in chunks and dropped from `pending_`
};

// Writes the PNG of `pixels` into `out`: the signature and header chunks, then the pixels as a
// stream of pieces of at most 64 KiB, the cancel flag read before each. A row is filtered with
// the piece that holds its last byte, and the rows filtered are compressed at once, in bands of
// at most 64 KiB (or one row where a row is wider), so the chunks of the image data go out
// while the pixels come in and every output write reads the flag too. The last chunk and IEND
// are written when the file is finished. On failure the message, with the stage reached in
// `stage` (`cancelled` when the flag was seen between two pieces).
vok_design::Status write_png(LimitedOutput& out, const char* pixels, std::uint32_t width,
                             std::uint32_t height, const std::atomic<bool>& cancel,
                             const PngProgress& progress, Stage& stage) {
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  header.append("\x08\x06\x00\x00\x00", 5);
  VOK_TRY(out.write_all("\x89PNG\r\n\x1a\n"));
  VOK_TRY(write_chunk(out, "IHDR", header));
  VOK_TRY(write_chunk(out, "sRGB", std::string_view("\0", 1)));  // perceptual intent
  stage = Stage::rows;
  ImageData data(out, progress);
  VOK_TRY(data.open());
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::size_t stride = row_bytes + 1;
  const std::size_t total = row_bytes * height;
  const std::vector<unsigned char> zeros(row_bytes, 0);
  std::vector<unsigned char> scratch(4 * row_bytes);
  // The band of filtered rows waiting to be compressed: whole rows, at most 64 KiB of them
  // (one row where a row is wider).
  const std::size_t band_rows = std::max<std::size_t>(1, kPngPiece / stride);
  std::vector<unsigned char> band(band_rows * stride);
  std::size_t banded = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(pixels);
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
                 band.data() + banded * stride);
      if (++banded == band_rows) {
        VOK_TRY(data.add(band.data(), banded * stride));
        banded = 0;
      }
    }
    if (banded != 0) {
      VOK_TRY(data.add(band.data(), banded * stride));
      banded = 0;
    }
    if (progress) progress(PngStep::encoding, fed);
  }
  stage = Stage::finish;
  return data.finish();
}

// The verifying decoder's own limit on the image data it inflates: 64 MiB of pixels.
constexpr std::uint64_t kMaxDecodedPixels = 67108864;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

struct ReadChunk {
  std::string_view type;
  std::string_view data;
};

// The chunks of a PNG file in order, each one's CRC checked as it is read.
class ChunkReader {
 public:
  explicit ChunkReader(std::string_view bytes) : bytes_(bytes) {}

  vok_design::Status signature() {
    if (bytes_.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8))
      return fail("Not a PNG file");
    at_ = 8;
    return {};
  }

  vok_design::Result<ReadChunk> next() {
    if (bytes_.size() - at_ < 12) return fail("Read beyond the end of the file");
    const std::uint32_t length = be32(bytes_, at_);
    if (length > 0x7fffffffu || bytes_.size() - at_ - 12 < length)
      return fail("Read beyond the end of the file");
    const ReadChunk chunk{bytes_.substr(at_ + 4, 4), bytes_.substr(at_ + 8, length)};
    std::uint32_t crc = libdeflate_crc32(0, chunk.type.data(), 4);
    if (length != 0) crc = libdeflate_crc32(crc, chunk.data.data(), length);
    if (crc != be32(bytes_, at_ + 8 + length)) return fail(std::string(chunk.type) + ": CRC error");
    at_ += 12 + length;
    return chunk;
  }

  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A chunk this decoder does not know and may not skip (its type's first letter is upper case).
bool unknown_critical(std::string_view type) {
  return type[0] >= 'A' && type[0] <= 'Z' && type != "IHDR" && type != "PLTE" && type != "IDAT" &&
         type != "IEND";
}

// One filtered row undone in place over the row above (already undone; zeros above the first).
void unfilter_row(unsigned char type, unsigned char* row, const unsigned char* prev,
                  std::size_t n) {
  const std::size_t lead = std::min(kBpp, n);
  switch (type) {
    case 1:
      for (std::size_t i = lead; i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - kBpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<unsigned char>(row[i] + prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < lead; ++i)
        row[i] = static_cast<unsigned char>(row[i] + (prev[i] >> 1));
      for (std::size_t i = lead; i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + ((row[i - kBpp] + prev[i]) >> 1));
      break;
    case 4:
#if defined(__SSE2__)
      unpaeth_row(row, prev, n);
#else
      for (std::size_t i = 0; i < lead; ++i)
        row[i] = static_cast<unsigned char>(row[i] + paeth_predictor(0, prev[i], 0));
      for (std::size_t i = lead; i < n; ++i)
        row[i] = static_cast<unsigned char>(
            row[i] + paeth_predictor(row[i - kBpp], prev[i], prev[i - kBpp]));
#endif
      break;
    default:
      break;
  }
}

enum class Verdict { same, failed, wrong_format, changed, missing_row, extra_rows, cancelled };

struct Reading {
  Verdict verdict = Verdict::same;
  Stage stage = Stage::header;
  std::string message;  // the decoder's own, for `failed`
};

Reading failed(Stage stage, const Error& error) {
  return {Verdict::failed, stage, error.message()};
}

// Decodes `bytes` in the stages of a streaming PNG decoder: the header chunks; the image data
// (every IDAT chunk's data, inflated at once by libdeflate into one buffer of the rows, each row
// then undone in that buffer and compared with the input's); then the rest of the file through
// IEND.
// Only the bytes the inflate says it wrote are read.
Reading read_png(std::string_view bytes, std::string_view pixels, std::uint32_t width,
                 std::uint32_t height, const std::atomic<bool>& cancel) {
  ChunkReader file(bytes);
  if (auto signed_ = file.signature(); !signed_) return failed(Stage::header, signed_.error());
  auto first = file.next();
  if (!first) return failed(Stage::header, first.error());
  if (first->type != "IHDR" || first->data.size() != 13)
    return failed(Stage::header, Error("Missing IHDR"));
  const std::string_view ihdr = first->data;
  const std::uint32_t file_width = be32(ihdr, 0), file_height = be32(ihdr, 4);
  const auto depth = static_cast<unsigned char>(ihdr[8]),
             colour = static_cast<unsigned char>(ihdr[9]);
  if (file_width == 0 || file_height == 0 || file_width > 0x7fffffffu ||
      file_height > 0x7fffffffu || ihdr[10] != 0 || ihdr[11] != 0 ||
      static_cast<unsigned char>(ihdr[12]) > 1)
    return failed(Stage::header, Error("Invalid IHDR data"));
  int intent = -1;
  bool profile = false;
  auto chunk = file.next();
  for (; chunk && chunk->type != "IDAT"; chunk = file.next()) {
    if (chunk->type == "IEND") return failed(Stage::header, Error("Missing IDAT"));
    if (chunk->type == "sRGB" && chunk->data.size() == 1)
      intent = static_cast<unsigned char>(chunk->data[0]);
    if (chunk->type == "iCCP") profile = true;
    if (unknown_critical(chunk->type))
      return failed(Stage::header, Error(std::string(chunk->type) + ": unknown critical chunk"));
  }
  if (!chunk) return failed(Stage::header, chunk.error());
  if (file_width != width || file_height != height || colour != 6 || depth != 8 || ihdr[12] != 0 ||
      intent != 0 || profile)
    return {Verdict::wrong_format, Stage::header, {}};

  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  if (std::uint64_t{row_bytes} * height > kMaxDecodedPixels)
    return failed(Stage::rows, Error("Image exceeds the decoder's memory limit"));
  // The image data: the run of IDAT chunks, joined (the zlib stream is cut across them).
  const Pages stream(bytes.size(), Pages::whole);
  if (!stream) return failed(Stage::rows, Error("out of memory"));
  std::size_t joined = 0;
  for (; chunk && chunk->type == "IDAT"; chunk = file.next()) {
    std::memcpy(stream.get() + joined, chunk->data.data(), chunk->data.size());
    joined += chunk->data.size();
  }
  const std::size_t stride = row_bytes + 1;
  const std::size_t size = stride * height;
  const Pages image(size, Pages::whole);
  if (!image) return failed(Stage::rows, Error("out of memory"));
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(
      libdeflate_alloc_decompressor());
  if (!inflater) return failed(Stage::rows, Error("out of memory"));
  std::size_t used = 0, produced = 0;
  const libdeflate_result inflated = libdeflate_zlib_decompress_ex(
      inflater.get(), stream.get(), joined, image.get(), size, &used, &produced);
  // A fault in the chunks that broke the image data off is the rows' (a streaming decoder meets
  // it while it still needs data); after complete image data it is the finish's.
  if (!chunk && (inflated != LIBDEFLATE_SUCCESS || produced != size))
    return failed(Stage::rows, chunk.error());
  // Inflated at once, data past the last row is found here, not when the file is finished.
  if (inflated == LIBDEFLATE_INSUFFICIENT_SPACE ||
      (inflated == LIBDEFLATE_SUCCESS && used != joined))
    return failed(Stage::rows, Error("Too much image data"));
  if (inflated != LIBDEFLATE_SUCCESS) return failed(Stage::rows, Error("Damaged image data"));
  const std::size_t have_rows = produced / stride;

  const std::size_t rows = row_bytes == 0 ? 0 : pixels.size() / row_bytes;
  const std::vector<unsigned char> zeros(row_bytes, 0);
  const auto* input = reinterpret_cast<const unsigned char*>(pixels.data());
  for (std::size_t y = 0; y < rows; ++y) {
    if (cancel.load(std::memory_order_acquire)) return {Verdict::cancelled, Stage::rows, {}};
    // The decoder has no row past the height the file declares.
    if (y >= height) return {Verdict::missing_row, Stage::rows, {}};
    if (y >= have_rows) return failed(Stage::rows, Error("Not enough image data"));
    unsigned char* row = image.get() + y * stride;
    if (row[0] > 4) return failed(Stage::rows, Error("bad adaptive filter value"));
    unfilter_row(row[0], row + 1, y == 0 ? zeros.data() : row + 1 - stride, row_bytes);
    if (std::memcmp(row + 1, input + y * row_bytes, row_bytes) != 0)
      return {Verdict::changed, Stage::rows, {}};
  }
  if (cancel.load(std::memory_order_acquire)) return {Verdict::cancelled, Stage::rows, {}};
  // One more row would be there while the file declares more rows than were compared.
  if (rows < height) return {Verdict::extra_rows, Stage::rows, {}};
  for (; chunk && chunk->type != "IEND"; chunk = file.next()) {
    if (chunk->type == "IDAT") return failed(Stage::finish, Error("Too many IDATs found"));
    if (unknown_critical(chunk->type))
      return failed(Stage::finish, Error(std::string(chunk->type) + ": unknown critical chunk"));
  }
  if (!chunk) return failed(Stage::finish, chunk.error());
  return {};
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
  const Reading read = read_png(bytes, pixels, width, height, cancel);
  switch (read.verdict) {
    case Verdict::same:
      break;
    case Verdict::failed:
      return std::unexpected(
          Error(std::string(read.stage == Stage::finish ? "Cannot finish PNG verification: "
                                                        : "Cannot verify PNG: ") +
                read.message));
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
