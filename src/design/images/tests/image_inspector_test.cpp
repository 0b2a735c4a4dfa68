// The image inspector on pictures this test makes with the libraries the program decodes with
// (libpng, libjpeg-turbo, libwebp), then changes in one way each: metadata, animation, bytes
// after the end, a lossless or progressive form, a cut, another format, sizes out of range.
#include "vok_design_images/image_inspector.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_net/base64.hpp"

namespace images_test {
namespace {

namespace d = vok_design_images;

std::vector<unsigned char> pixels(int w, int h, int channels) {
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 31 % 251);
  return out;
}

std::string png_of(int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  const auto rgba = pixels(w, h, 4);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string jpeg_of(int w, int h, int flags = 0) {
  tjhandle handle = tjInitCompress();
  const auto rgb = pixels(w, h, 3);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(
      tjCompress2(handle, rgb.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, flags),
      0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

std::string webp_of(int w, int h, bool lossless = false) {
  const auto rgb = pixels(w, h, 3);
  std::uint8_t* out = nullptr;
  const std::size_t size = lossless ? WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &out)
                                    : WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &out);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  return bytes;
}

// A PNG chunk of `type` with `data` (the checksum is not looked at by the walk).
std::string png_chunk(const std::string& type, const std::string& data) {
  std::string c;
  const auto n = static_cast<std::uint32_t>(data.size());
  c += static_cast<char>(n >> 24);
  c += static_cast<char>(n >> 16);
  c += static_cast<char>(n >> 8);
  c += static_cast<char>(n);
  return c + type + data + std::string(4, '\0');
}

std::string before_iend(const std::string& png, const std::string& chunk) {
  return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

std::string message_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

TEST(ImageInspector, AcceptsTheFormsTheProgramDecodes) {
  struct Good {
    std::string bytes;
    std::string_view media_type;
    std::uint32_t w, h;
  };
  for (const Good& g :
       {Good{png_of(33, 17), "image/png", 33, 17}, Good{jpeg_of(40, 24), "image/jpeg", 40, 24},
        Good{webp_of(30, 20), "image/webp", 30, 20}}) {
    auto got = d::inspect_image_with_limit(g.bytes);
    ASSERT_TRUE(got) << g.media_type << ": " << message_of(got);
    EXPECT_EQ(got->media_type, g.media_type);
    EXPECT_EQ(got->width, g.w);
    EXPECT_EQ(got->height, g.h);
    EXPECT_EQ(got->digest, vok_core::hash::sha256_hex(g.bytes));
  }
  auto encoded = d::inspect_encoded_image(vok_net::base64(png_of(2, 2)));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->width, 2u);
  auto bad = d::inspect_encoded_image("QR==");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, d::EncodedImageError::Kind::unavailable);
  EXPECT_EQ(bad.error().message, "Invalid retained image encoding");
  auto refused = d::inspect_encoded_image(vok_net::base64("GIF89a......"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, d::EncodedImageError::Kind::unsupported);
}

TEST(ImageInspector, RefusesEveryOtherForm) {
  const std::string png = png_of(8, 8);
  const std::string jpeg = jpeg_of(16, 16);
  const std::string webp = webp_of(16, 16);
  struct Bad {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  const Bad cases[] = {
      {"nothing", "", "Image is empty or exceeds the size limit"},
      {"past 20 MiB", std::string(d::kMostImageBytes + 1, 'x'),
       "Image is empty or exceeds the size limit"},
      {"a GIF", "GIF89a" + std::string(20, '\0'), "Unsupported image format"},
      {"PNG EXIF", before_iend(png, png_chunk("eXIf", "MM")),
       "PNG metadata needs normalization before import"},
      {"PNG ICC profile", before_iend(png, png_chunk("iCCP", "p")),
       "PNG metadata needs normalization before import"},
      {"an animated PNG", before_iend(png, png_chunk("acTL", std::string(8, '\0'))),
       "Animated images are not supported"},
      {"bytes after the PNG end", png + "x", "Trailing PNG data is not supported"},
      {"a PNG without its end", png.substr(0, png.size() - 12), "PNG has no end chunk"},
      {"a cut PNG chunk", png.substr(0, 40), "Truncated PNG chunk"},
      {"JPEG EXIF", jpeg.substr(0, 2) + std::string("\xFF\xE1\x00\x04\x00\x00", 6) + jpeg.substr(2),
       "JPEG metadata needs normalization before import"},
      {"bytes after the JPEG end", jpeg + "x", "Trailing JPEG data is not supported"},
      {"a progressive JPEG", jpeg_of(16, 16, TJFLAG_PROGRESSIVE),
       "JPEG frame type is unavailable until its memory bound is verified"},
      {"a JPEG wider than 1024", jpeg_of(1025, 8), "JPEG dimensions exceed the bounded subset"},
      {"a JPEG without its end", jpeg.substr(0, jpeg.size() - 2), "Invalid JPEG marker"},
      {"a lossless WebP", webp_of(16, 16, true),
       "Lossless or alpha WebP is not supported by the bounded decoder"},
      {"a WebP of the wrong size", webp + "xx", "Invalid WebP size"},
      {"a WebP wider than its limit", webp_of(1025, 4), "Image dimensions exceed limits"},
  };
  for (const Bad& c : cases)
    EXPECT_EQ(message_of(d::inspect_image_with_limit(c.bytes)), c.expected) << c.what;
}

}  // namespace
}  // namespace images_test
