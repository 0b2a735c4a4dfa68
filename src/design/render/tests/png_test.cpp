#include "vok_design_render/png/png.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "vok_core/hash.hpp"

namespace vok_design_render {
namespace {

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

std::vector<Chunk> chunks(const std::string& png) {
  std::vector<Chunk> out;
  std::size_t at = 8;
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
  EXPECT_EQ(list[0].data.substr(8, 5), std::string("\x08\x06\x00\x00\x00", 5));
  EXPECT_EQ(list[1].type, "sRGB");
  EXPECT_EQ(list[1].data, std::string(1, '\0'));
  EXPECT_EQ(list.back().type, "IEND");
  for (std::size_t i = 2; i + 1 < list.size(); ++i) EXPECT_EQ(list[i].type, "IDAT");
  EXPECT_TRUE(verify_native_png(png->bytes, pixels, 3, 2, cancel));
  std::string other = pixels;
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
    if (i + 2 < list.size()) {
      EXPECT_EQ(list[i].data.size(), 4096u);
    }
    EXPECT_LE(list[i].data.size(), 4096u);
  }
  EXPECT_GT(idat, 10u);
}

std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// The flag tripped once the first piece of pixels went to the writer is seen before the next
// piece: nothing more is fed, whatever the rows' width.
TEST(NativePng, CancelSeenWithinOnePieceOfPixels) {
  struct Case {
    std::uint32_t w, h;
    std::size_t first_piece;
    std::string error;
  };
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
                                           ASSERT_EQ(step, PngStep::encoding);
                                           fed.push_back(done);
                                           cancel.store(true, std::memory_order_release);
                                         });
    ASSERT_FALSE(got) << c.w << "x" << c.h;
    EXPECT_EQ(got.error().message(), c.error) << c.w << "x" << c.h;
    EXPECT_EQ(fed, std::vector<std::size_t>{c.first_piece}) << c.w << "x" << c.h;
  }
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
  ASSERT_GT(png->bytes.size(), 3 * kPngPiece);
  std::vector<std::size_t> expected;
  for (std::size_t at = kPngPiece; at < png->bytes.size(); at += kPngPiece) expected.push_back(at);
  expected.push_back(png->bytes.size());
  EXPECT_EQ(digested, expected);

  digested.clear();
  auto stopped = encode_native_srgb_png_with_hook(reply(w, h, pixels), w, h, cancel,
                                                  [&](PngStep step, std::size_t done) {
                                                    if (step != PngStep::digest) return;
                                                    digested.push_back(done);
                                                    cancel.store(true, std::memory_order_release);
                                                  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "PNG verification was cancelled");
  EXPECT_EQ(digested, std::vector<std::size_t>{kPngPiece});
}

TEST(NativePng, Cancelled) {
  std::atomic<bool> cancel{true};
  auto got = encode_native_srgb_png(reply(1, 1, std::string(4, 'a')), 1, 1, cancel);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("PNG encoding was cancelled"), std::string::npos);
}

}  // namespace
}  // namespace vok_design_render
