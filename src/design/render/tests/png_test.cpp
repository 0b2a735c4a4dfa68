/*
 * Drives the PNG encoder and its verifying decoder with made-up pixels and holds the results
 * against a separate reading of the format. For the encoder, a test builds a renderer reply,
 * encodes it, splits the file into chunks, inflates the image data and filters the source rows
 * again to compare. For the decoder the path runs the other way: PNGs are put together by hand,
 * sound or with one thing wrong, and the error text is compared. The hook tests record progress
 * reports and may set the cancel flag from inside one, so the recorded list shows where the work
 * stopped.
 */
#include "vok_design_render/png/png.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/hash.hpp"

namespace vok_design_render {
namespace {

// Width and height follow the tag as four bytes each, highest first: 3 becomes 00 00 00 03. The
// pixel count is not checked against them, which lets a test build a reply that contradicts
// itself.
std::string reply(std::uint32_t w, std::uint32_t h, const std::string& pixels) {
  std::string out = "VOKRGBA1";
  for (std::uint32_t v : {w, h}) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  return out + pixels;
}

// Each byte goes through `unsigned char` first: where `char` is signed, a byte of 0x80 or more
// would otherwise widen to a negative number and set all the higher bits of the result.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<unsigned char>(s[at + 3]);
}

struct Chunk {
  std::string type;
  std::string data;
};

// Walks the file from behind its 8-byte signature. A chunk takes 12 bytes besides its data:
// length, type and CRC of four each. The CRC is stepped over, not checked.
std::vector<Chunk> chunks(const std::string& png) {
  std::vector<Chunk> out;
  std::size_t at = 8;
  // IEND has no data and is exactly 12 bytes, so `<=` is needed to include it.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = be32(png, at);
    out.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
    at += 12 + length;
  }
  return out;
}

TEST(NativePng, RefusesMalformedReplies) {
  std::atomic<bool> cancel{false};
  const std::string pixels(24, '\x10');
  struct Case {
    std::string reply;
    std::uint32_t w, h;
    std::string error;
  };
  // Most entries break one thing. The wrong tag comes with a full 16-byte header, so its length is
  // not at fault; 2 x 3 has the same 24 bytes of pixels as 3 x 2, so just the header tells them
  // apart. With 0xffffffff on both sides the byte count, about 2^66, does not fit in 64 bits, and
  // the answer must be the limit error although the header's 3 x 2 differs as well.
  const std::vector<Case> cases = {
      {"VOKRGBA", 3, 2, "Renderer returned invalid pixel data"},
      {"VOKRGBA2" + std::string(8, '\0'), 3, 2, "Renderer returned invalid pixel data"},
      {"VOKRGBA1", 3, 2, "Renderer pixel header is truncated"},
      {reply(3, 2, pixels) + "x", 3, 2, "Renderer returned the wrong pixel dimensions"},
      {reply(2, 3, pixels), 3, 2, "Renderer returned the wrong pixel dimensions"},
      {reply(0, 0, ""), 0, 0, "Renderer returned the wrong pixel dimensions"},
      {reply(3, 2, pixels), 0xffffffff, 0xffffffff, "Renderer dimensions exceed limits"},
  };
  for (const Case& c : cases) {
    auto got = encode_native_srgb_png(c.reply, c.w, c.h, cancel);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(NativePng, EncodesSrgbAndVerifies) {
  std::atomic<bool> cancel{false};
  // Transparent pixels keep their colour values.
  std::string pixels;
  // The first pixel is 0, 255, 7 with alpha 0: an encoder that cleared or premultiplied
  // transparent pixels would lose the 255 and the 7, and the verification below would fail.
  for (int i = 0; i < 6; ++i) {
    pixels += std::string{static_cast<char>(i * 40), static_cast<char>(255 - i), 7,
                          static_cast<char>(i == 0 ? 0 : 128)};
  }
  auto png = encode_native_srgb_png(reply(3, 2, pixels), 3, 2, cancel);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->sha256, vok_core::hash::sha256_hex(png->bytes));
  EXPECT_EQ(png->bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto list = chunks(png->bytes);
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[0].type, "IHDR");
  // Behind the 4 + 4 bytes of width and height: bit depth 8, colour type 6 (RGBA), then
  // compression, filter and interlace methods, all 0. The explicit length 5 keeps the zero bytes,
  // at which a plain literal would end.
  EXPECT_EQ(list[0].data.substr(8, 5), std::string("\x08\x06\x00\x00\x00", 5));
  EXPECT_EQ(list[1].type, "sRGB");
  // Rendering intent 0, perceptual.
  EXPECT_EQ(list[1].data, std::string(1, '\0'));
  EXPECT_EQ(list.back().type, "IEND");
  // Starts behind IHDR and sRGB and stops before IEND. With the four chunks asserted above, at
  // least one is checked here.
  for (std::size_t i = 2; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].type, "IDAT");
  EXPECT_TRUE(verify_native_png(png->bytes, pixels, 3, 2, cancel));
  std::string other = pixels;
  // Byte 5 is the green value of the second pixel; a difference of one bit must be enough to be
  // noticed.
  other[5] ^= 1;
  auto changed = verify_native_png(png->bytes, other, 3, 2, cancel);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "PNG pixels changed during encoding");
  // Pixels for fewer rows than the file holds, or for more.
  const std::string one_row = pixels.substr(0, 12);
  auto extra = verify_native_png(png->bytes, one_row, 3, 2, cancel);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "PNG has extra rows");
  auto missing = verify_native_png(png->bytes, pixels + one_row, 3, 2, cancel);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "PNG row is missing");
}

TEST(NativePng, CutsImageDataInto4096ByteChunks) {
  std::atomic<bool> cancel{false};
  // Noise does not compress: many IDAT chunks.
  const std::uint32_t w = 128, h = 128;
  std::string pixels(static_cast<std::size_t>(w) * h * 4, '\0');
  std::uint32_t x = 12345;
  for (char& c : pixels) {
    // Unsigned arithmetic wraps at 2^32, and the fixed start gives the same bytes on each run.
    // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after very few
    // steps.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  auto png = encode_native_srgb_png(reply(w, h, pixels), w, h, cancel);
  ASSERT_TRUE(png) << png.error().message();
  auto list = chunks(png->bytes);
  std::size_t idat = 0;
  for (std::size_t i = 2; i + 1 < list.size(); ++i) {
    ASSERT_EQ(list[i].type, "IDAT");
    ++idat;
    // The last IDAT has index `size() - 2` and may be shorter; the ones before it must be full.
    if (i + 2 < list.size()) {
      EXPECT_EQ(list[i].data.size(), 4096u);
    }
    EXPECT_LE(list[i].data.size(), 4096u);
  }
  // 128 * 128 * 4 = 65536 bytes that hardly shrink make about 16 chunks of 4096, so 10 leaves a
  // margin for the compressor.
  EXPECT_GT(idat, 10u);
}

// A row filtered by `type` (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth) over the row above: the
// type byte, then the filtered bytes.
std::string filtered_row(int type, const unsigned char* cur, const unsigned char* up,
                         std::size_t n) {
  std::string row(1, static_cast<char>(type));
  for (std::size_t i = 0; i < n; ++i) {
    // The bytes to the left, above and above left, one pixel of 4 bytes apart. The first pixel has
    // nothing to its left, so both left-hand values count as 0 there.
    const int a = i >= 4 ? cur[i - 4] : 0, b = up[i], c = i >= 4 ? up[i - 4] : 0;
    int predicted = 0;
    if (type == 1) predicted = a;
    if (type == 2) predicted = b;
    // Added as `int`, so the sum does not wrap at 256: 255 and 255 average to 255.
    if (type == 3) predicted = (a + b) / 2;
    if (type == 4) {
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      // The neighbour nearest to a + b - c wins, a before b before c on a tie. With a = 10, b =
      // 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is taken.
      predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    }
    // The difference is kept modulo 256: 3 - 5 is stored as 0xFE, and a decoder adding 5 modulo
    // 256 gets 3 back.
    row.push_back(static_cast<char>(cur[i] - predicted));
  }
  return row;
}

// The sum of a filtered row's bytes read as signed, their absolute values.
std::uint64_t weight(const std::string& row) {
  std::uint64_t sum = 0;
  // Starts at 1 because the type byte is not part of the sum. 0xFE counts as 2 and 0x80 as 128.
  for (std::size_t i = 1; i < row.size(); ++i)
    sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<signed char>(row[i]))));
  return sum;
}

// The image data inflated: one filter type byte and the filtered bytes per row.
std::string image_data(const std::string& png) {
  // The chunks are joined before inflating: they are cuts through one zlib stream, and a cut may
  // fall anywhere in it.
  std::string stream;
  for (const Chunk& chunk : chunks(png))
    if (chunk.type == "IDAT") stream += chunk.data;
  std::string out(1 << 22, '\0');
  // Goes in as the room available and comes back as the length written. The largest image inflated
  // here is 101 pixels wide, (404 + 1) * 24 = 9720 bytes, far below the 4 MiB given.
  uLongf size = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// Each row is kept filtered by the one of Sub, Up, Average and Paeth whose bytes, read as
// signed, have the smallest sum of absolute values (the earlier one on a tie), the row above
// the first being zeros; rows of every width, so that each part of a row is filtered.
TEST(NativePng, FiltersEachRowByTheSmallestSum) {
  std::atomic<bool> cancel{false};
  // Rows of 4, 12, 16, 20, 152, 256 and 404 bytes: a single pixel without a left neighbour,
  // exactly 16 bytes, and lengths that are and are not multiples of 16.
  for (const std::uint32_t w : {1u, 3u, 4u, 5u, 38u, 64u, 101u}) {
    const std::uint32_t h = 24;
    const std::size_t n = std::size_t{w} * 4;
    // Gradients, flat bands, steps and noise, so that every filter wins somewhere.
    std::string pixels(n * h, '\0');
    std::uint32_t seed = w;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::size_t i = 0; i < n; ++i) {
        // Stepped for every byte, also in rows that make no use of it. 24 rows give each of the
        // six patterns four times.
        seed = seed * 1103515245u + 12345u;
        const std::size_t x = i / 4;
        unsigned v = 0;
        switch (y % 6) {
          case 0:
            v = static_cast<unsigned>(x * 7 + i % 4);
            break;
          case 1:
            v = static_cast<unsigned>(y * 9 + i % 4 * 50);
            break;
          case 2:
            v = static_cast<unsigned>((x + y) * 5);
            break;
          case 3:
            v = seed >> 16;
            break;
          case 4:
            v = static_cast<unsigned>(x * y + (seed >> 30));
            break;
          default:
            // From about x = 67 on this goes below zero and wraps, which does no harm: the low 8
            // bits alone are stored.
            v = static_cast<unsigned>(200 - x * 3 + y);
            break;
        }
        pixels[y * n + i] = static_cast<char>(v);
      }
    auto png = encode_native_srgb_png(reply(w, h, pixels), w, h, cancel);
    ASSERT_TRUE(png) << png.error().message();
    const std::string data = image_data(png->bytes);
    // Each row carries one filter byte more than its pixels: at width 3 that is 13 * 24 = 312
    // bytes.
    ASSERT_EQ(data.size(), (n + 1) * h) << w;
    const std::string zeros(n, '\0');
    std::vector<int> used(5, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      const auto* cur = reinterpret_cast<const unsigned char*>(pixels.data() + y * n);
      const auto* up = reinterpret_cast<const unsigned char*>(y == 0 ? zeros.data()
                                                                     : pixels.data() + (y - 1) * n);
      std::string best;
      std::uint64_t least = 0;
      for (int type = 1; type <= 4; ++type) {
        const std::string row = filtered_row(type, cur, up, n);
        // The strict `<` keeps the earlier type on a tie. The first image row always has one: over
        // zeros, Paeth predicts the left byte just as Sub does, so Sub must be chosen before it.
        if (best.empty() || weight(row) < least) best = row, least = weight(row);
      }
      EXPECT_EQ(data.substr(y * (n + 1), n + 1), best) << w << " x " << h << ", row " << y;
      ++used[static_cast<unsigned char>(best[0])];
    }
    // Asked of the widest image alone, since a narrow one may be unable to use all four. At width
    // 1 the left values are 0, Paeth predicts the same bytes as Up, and the tie goes to Up.
    if (w == 101) {
      for (int type = 1; type <= 4; ++type) EXPECT_GT(used[type], 0) << type;
    }
  }
}

// Repeatable bytes that barely compress; a shorter result is the beginning of a longer one.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// The length counts the data alone, while the CRC covers type and data. A correct CRC matters for
// the damaged files: without it they would be refused for the checksum before the fault under test
// was reached.
std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(data.size() >> shift));
  out += type + data;
  const std::string both = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(both.data()), both.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(crc >> shift));
  return out;
}

std::string zlib(const std::string& data) {
  // The largest size the compressed data can have, so `compress2` does not run out of room; `size`
  // then returns the real length.
  std::string out(compressBound(data.size()), '\0');
  uLongf size = out.size();
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

// A PNG made by hand: IHDR of w x h with `colour`, the chunks before the image data, the image
// data cut into IDAT chunks of 100 bytes, and IEND.
std::string handmade(std::uint32_t w, std::uint32_t h, char colour, const std::string& before,
                     const std::string& stream) {
  std::string ihdr;
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
  // Depth 8, the colour type, and zeros for compression, filter and interlace. The list form keeps
  // the zero bytes.
  ihdr += std::string{'\x08', colour, '\0', '\0', '\0'};
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + before;
  for (std::size_t at = 0; at < stream.size(); at += 100)
    out += chunk("IDAT", stream.substr(at, 100));
  return out + chunk("IEND", "");
}

// The verifying decoder undoes each of the five filters, whichever a row was written with.
TEST(NativePng, VerifiesRowsOfEveryFilter) {
  std::atomic<bool> cancel{false};
  const std::uint32_t w = 21, h = 15;
  const std::size_t n = std::size_t{w} * 4;
  const std::string pixels = noise(n * h);
  const std::string zeros(n, '\0');
  std::string data;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* cur = reinterpret_cast<const unsigned char*>(pixels.data() + y * n);
    const auto* up =
        reinterpret_cast<const unsigned char*>(y == 0 ? zeros.data() : pixels.data() + (y - 1) * n);
    // Fifteen rows use each filter three times, None included, which the encoder's own choice of
    // filters leaves out. The pixels are noise, so a filter undone wrongly does not give the right
    // bytes by chance.
    data += filtered_row(static_cast<int>(y % 5), cur, up, n);
  }
  const std::string srgb = chunk("sRGB", std::string(1, '\0'));
  EXPECT_TRUE(verify_native_png(handmade(w, h, 6, srgb, zlib(data)), pixels, w, h, cancel));
}

// A file that is not what the encoder writes is refused, each fault by its own text.
TEST(NativePng, RefusesDamagedFiles) {
  std::atomic<bool> cancel{false};
  const std::uint32_t w = 9, h = 7;
  const std::size_t n = std::size_t{w} * 4;
  const std::string pixels = noise(n * h);
  std::string data;  // every row unfiltered
  // The right-hand side is a `std::string`, so `'\0' +` puts one zero byte, filter type None,
  // before the row.
  for (std::uint32_t y = 0; y < h; ++y) data += '\0' + pixels.substr(y * n, n);
  const std::string srgb = chunk("sRGB", std::string(1, '\0'));
  const std::string good = handmade(w, h, 6, srgb, zlib(data));
  // Shows that the handmade file is accepted as it stands, so a refusal below comes from the
  // change made to it.
  ASSERT_TRUE(verify_native_png(good, pixels, w, h, cancel));
  std::string bad_crc = good;
  // The file ends with 12 bytes of IEND, and before them the 4-byte CRC of the last IDAT, so
  // `size() - 20` lies four bytes before that CRC. The CRC stays as it was and no longer matches.
  bad_crc[good.size() - 20] ^= 1;  // inside the last IDAT's data
  std::string bad_filter = data;
  // A row takes 37 bytes here, so 3 * 37 = 111 is the type byte of the fourth row; the types end
  // at 4. It is changed before compression, which leaves every checksum correct.
  bad_filter[3 * (n + 1)] = 5;
  const std::string no_end = good.substr(0, good.size() - 12);
  struct Case {
    std::string png, error;
  };
  // A few entries rest on details of the formats. The capital first letter of ABCD marks a chunk
  // as critical, so a decoder that does not know it may not skip it. Cutting `n` bytes off the
  // data leaves the last row with its filter byte alone. In the damaged stream 78 9c is a valid
  // zlib header, and the 0xff behind it asks for a block type that does not exist. Without the 12
  // bytes of IEND, all the rows can be read and the error comes at the finish.
  const std::vector<Case> cases = {
      {"GIF89a" + good.substr(6), "Cannot verify PNG: Not a PNG file"},
      {bad_crc, "Cannot verify PNG: IDAT: CRC error"},
      {handmade(w, h, 2, srgb, zlib(data)), "Encoder returned an invalid PNG format"},
      {handmade(w, h, 6, "", zlib(data)), "Encoder returned an invalid PNG format"},
      {handmade(w, h, 6, chunk("sRGB", std::string(1, '\1')), zlib(data)),
       "Encoder returned an invalid PNG format"},
      {handmade(w, h, 6, srgb + chunk("iCCP", std::string("p\0\0x", 4)), zlib(data)),
       "Encoder returned an invalid PNG format"},
      {handmade(w, h, 6, srgb + chunk("ABCD", "x"), zlib(data)),
       "Cannot verify PNG: ABCD: unknown critical chunk"},
      {handmade(w, h, 6, srgb, zlib(bad_filter)), "Cannot verify PNG: bad adaptive filter value"},
      {handmade(w, h, 6, srgb, zlib(data.substr(0, data.size() - n))),
       "Cannot verify PNG: Not enough image data"},
      {handmade(w, h, 6, srgb, "\x78\x9c\xff\xff\xff"), "Cannot verify PNG: Damaged image data"},
      {handmade(w, h, 6, srgb, zlib(data + "more")), "Cannot verify PNG: Too much image data"},
      {no_end, "Cannot finish PNG verification: Read beyond the end of the file"},
  };
  for (const Case& c : cases) {
    auto got = verify_native_png(c.png, pixels, w, h, cancel);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// The flag tripped once the first piece of pixels went to the writer is seen before the next
// piece: nothing more is fed, whatever the rows' width.
TEST(NativePng, CancelSeenWithinOnePieceOfPixels) {
  struct Case {
    std::uint32_t w, h;
    std::size_t first_piece;
    std::string error;
  };
  // The sizes are 128 * 256 * 4 = 131072 bytes, two rows of 80000, and 3 * 2 * 4 = 24, where the
  // first piece is the whole image. In that last case no further piece is left to stop at, so the
  // error carries the text of the finishing step.
  const std::vector<Case> cases = {
      // 512-byte rows, two pieces.
      {128, 256, kPngPiece, "PNG encoding was cancelled"},
      // Rows wider than a piece: the first piece holds no whole row.
      {20000, 2, kPngPiece, "PNG encoding was cancelled"},
      // One piece: the output refuses the last chunks.
      {3, 2, 24, "Cannot finish PNG: PNG encoding was cancelled"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{false};
    std::vector<std::size_t> fed;
    auto got =
        encode_native_srgb_png_with_hook(reply(c.w, c.h, noise(std::size_t{c.w} * c.h * 4)), c.w,
                                         c.h, cancel, [&](PngStep step, std::size_t done) {
                                           // Other steps must not set the flag, or the encoder
                                           // could stop before its first piece of pixels was
                                           // reported.
                                           if (step != PngStep::encoding) return;
                                           fed.push_back(done);
                                           cancel.store(true, std::memory_order_release);
                                         });
    ASSERT_FALSE(got) << c.w << "x" << c.h;
    EXPECT_EQ(got.error().message(), c.error) << c.w << "x" << c.h;
    // The braces make a list of one element, not a vector of that many zeros. A second entry would
    // mean that another piece was fed after the flag was set.
    EXPECT_EQ(fed, std::vector<std::size_t>{c.first_piece}) << c.w << "x" << c.h;
  }
}

// The image data is compressed as the pixels come in: its chunks go out while the pixels are
// still being fed, and a flag tripped at the first chunk is seen at the next write, before
// another piece of pixels is fed.
TEST(NativePng, ImageDataGoesOutWithThePixels) {
  const std::uint32_t w = 256, h = 256;  // four pieces of noise
  const std::string pixels = noise(std::size_t{w} * h * 4);
  std::atomic<bool> cancel{false};
  std::vector<std::pair<PngStep, std::size_t>> steps;
  auto png = encode_native_srgb_png_with_hook(
      reply(w, h, pixels), w, h, cancel,
      [&](PngStep step, std::size_t done) { steps.emplace_back(step, done); });
  ASSERT_TRUE(png) << png.error().message();
  const auto first_data = std::find_if(
      steps.begin(), steps.end(), [](const auto& s) { return s.first == PngStep::image_data; });
  ASSERT_NE(first_data, steps.end());
  EXPECT_EQ(first_data->second, 4096u);
  // `done` is a running total, so the last piece is the report that equals the size of all the
  // pixels.
  const auto last_piece =
      std::find(steps.begin(), steps.end(), std::pair{PngStep::encoding, pixels.size()});
  ASSERT_NE(last_piece, steps.end());
  // Both point into the same list, which is in order of time: the smaller one happened first.
  EXPECT_LT(first_data, last_piece);

  std::vector<std::pair<PngStep, std::size_t>> stopped_steps;
  // The same flag serves again; the first run's hook did not touch it, so it is still false here.
  auto stopped = encode_native_srgb_png_with_hook(reply(w, h, pixels), w, h, cancel,
                                                  [&](PngStep step, std::size_t done) {
                                                    stopped_steps.emplace_back(step, done);
                                                    if (step == PngStep::image_data)
                                                      cancel.store(true, std::memory_order_release);
                                                  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Cannot encode PNG: PNG encoding was cancelled");
  // No `encoding` entry either: the first chunk leaves while the first piece is still being taken
  // in, and the refused write ends the work before that piece is reported.
  const std::vector<std::pair<PngStep, std::size_t>> one_chunk = {{PngStep::image_data, 4096}};
  EXPECT_EQ(stopped_steps, one_chunk);
}

// The finished file is digested piece by piece: the digest is that of the bytes returned, and
// a flag tripped after the first piece ends the digest there.
TEST(NativePng, DigestsTheFileInPieces) {
  const std::uint32_t w = 256, h = 256;
  const std::string pixels = noise(std::size_t{w} * h * 4);
  std::atomic<bool> cancel{false};
  std::vector<std::size_t> digested;
  auto png = encode_native_srgb_png_with_hook(reply(w, h, pixels), w, h, cancel,
                                              [&](PngStep step, std::size_t done) {
                                                if (step == PngStep::digest)
                                                  digested.push_back(done);
                                              });
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(png->sha256, vok_core::hash::sha256_hex(png->bytes));
  // With more than three pieces there are totals in between to compare, and something left to skip
  // in the cancelled run.
  ASSERT_GT(png->bytes.size(), 3 * kPngPiece);
  std::vector<std::size_t> expected;
  // With `<`, a file that is an exact multiple of the piece does not get its full size twice; it
  // is added once below.
  for (std::size_t at = kPngPiece; at < png->bytes.size(); at += kPngPiece) expected.push_back(at);
  expected.push_back(png->bytes.size());
  EXPECT_EQ(digested, expected);

  // Drops the totals of the first run, which would otherwise stand before those of the stopped
  // one.
  digested.clear();
  auto stopped = encode_native_srgb_png_with_hook(reply(w, h, pixels), w, h, cancel,
                                                  [&](PngStep step, std::size_t done) {
                                                    if (step != PngStep::digest) return;
                                                    digested.push_back(done);
                                                    cancel.store(true, std::memory_order_release);
                                                  });
  ASSERT_FALSE(stopped);
  // By now the encoding is over, so the text speaks of verification.
  EXPECT_EQ(stopped.error().message(), "PNG verification was cancelled");
  EXPECT_EQ(digested, std::vector<std::size_t>{kPngPiece});
}

TEST(NativePng, Cancelled) {
  std::atomic<bool> cancel{true};
  auto got = encode_native_srgb_png(reply(1, 1, std::string(4, 'a')), 1, 1, cancel);
  ASSERT_FALSE(got);
  // Looks for the text inside the message because the step that notices the flag may put its own
  // words in front, as in "Cannot finish PNG: ".
  EXPECT_NE(got.error().message().find("PNG encoding was cancelled"), std::string::npos);
}

}  // namespace
}  // namespace vok_design_render
