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

// The same size always gives the same bytes, and neighbours differ (0, 31, 62, …, 248, 28), so the
// encoders get a picture with detail in it instead of a flat colour.
std::vector<unsigned char> pixels(int w, int h, int channels) {
  std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 31 % 251);
  return out;
}

// libpng is called twice with the same picture: once to learn the size, once to write.
std::string png_of(int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  const auto rgba = pixels(w, h, 4);
  png_alloc_size_t size = 0;
  // With a null buffer nothing is written and `size` receives the space needed.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // The second call sets `size` to the bytes really written, and the string is cut to that, as
  // spare bytes would count as trailing data.
  out.resize(size);
  return out;
}

// 4:2:0 subsampling gives the luminance a factor of 2 each way and the colours 1, both within what
// the inspector takes. `flags` is how a test asks for a progressive file.
std::string jpeg_of(int w, int h, int flags = 0) {
  tjhandle handle = tjInitCompress();
  const auto rgb = pixels(w, h, 3);
  // A null pointer and a zero size make the library allocate the output, which is why it goes back
  // through tjFree after the copy.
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

// The lossy form holds a "VP8 " chunk and the lossless one a "VP8L" chunk, which the inspector
// refuses by name. libwebp allocates the output, so WebPFree releases it once it is copied.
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
  // The length goes out most significant byte first, each cast keeping the low eight bits: 8 bytes
  // of data give 00 00 00 08.
  const auto n = static_cast<std::uint32_t>(data.size());
  c += static_cast<char>(n >> 24);
  c += static_cast<char>(n >> 16);
  c += static_cast<char>(n >> 8);
  c += static_cast<char>(n);
  return c + type + data + std::string(4, '\0');
}

// The end chunk has no data and so takes exactly 12 bytes. Inserted in front of it, a chunk comes
// after the picture data, where libpng's header read does not reach it; an animated PNG is
// therefore refused by the inspector's own flag and not for its zero checksum.
std::string before_iend(const std::string& png, const std::string& chunk) {
  return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

// An accepted picture gives the empty string, so one comparison covers both outcomes and an
// unexpected success shows up as a missing message.
std::string message_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Covers one picture of each format, then the path through base64 and its two kinds of error.
TEST(ImageInspector, AcceptsTheFormsTheProgramDecodes) {
  struct Good {
    std::string bytes;
    std::string_view media_type;
    std::uint32_t w, h;
  };
  // Width and height differ in each picture, so a reader that swapped them would fail.
  for (const Good& g :
       {Good{png_of(33, 17), "image/png", 33, 17}, Good{jpeg_of(40, 24), "image/jpeg", 40, 24},
        Good{webp_of(30, 20), "image/webp", 30, 20}}) {
    auto got = d::inspect_image_with_limit(g.bytes);
    ASSERT_TRUE(got) << g.media_type << ": " << message_of(got);
    EXPECT_EQ(got->media_type, g.media_type);
    EXPECT_EQ(got->width, g.w);
    EXPECT_EQ(got->height, g.h);
    // The digest must be that of the encoded file, whatever the decoder made of it.
    EXPECT_EQ(got->digest, vok_core::hash::sha256_hex(g.bytes));
  }
  auto encoded = d::inspect_encoded_image(vok_net::base64(png_of(2, 2)));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->width, 2u);
  // The last digit of "QR==" has bits set that belong to no byte, so the text is not the canonical
  // encoding and is refused before any picture is looked at.
  auto bad = d::inspect_encoded_image("QR==");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, d::EncodedImageError::Kind::unavailable);
  EXPECT_EQ(bad.error().message, "Invalid retained image encoding");
  // This text is proper base64, so the bytes reach the format check and the error kind changes to
  // `unsupported`.
  auto refused = d::inspect_encoded_image(vok_net::base64("GIF89a......"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, d::EncodedImageError::Kind::unsupported);
}

// Starts from one accepted picture of each format, so that a refusal comes from the change made to
// it. Expected messages are compared whole, which also pins which check answers first.
TEST(ImageInspector, RefusesEveryOtherForm) {
  const std::string png = png_of(8, 8);
  const std::string jpeg = jpeg_of(16, 16);
  const std::string webp = webp_of(16, 16);
  struct Bad {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // Some cuts are chosen by position. Forty bytes of PNG are the signature (8), the header chunk
  // (25) and 7 bytes more, one short of the next length and type. A JPEG without its last two
  // bytes runs out while still inside the scan, hence the marker message and not the one about a
  // missing end. The two wide pictures are 1025 across, one past the limit of the bounded
  // decoders.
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

// A JPEG segment: its marker, its length (counting itself) and its bytes.
std::string jpeg_segment(unsigned marker, const std::string& data) {
  // The two length bytes count themselves, so "JFIF" gives 6. Building from a list of characters
  // keeps the zero high byte, which a C string would end at.
  const std::size_t n = data.size() + 2;
  std::string out{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8),
                  static_cast<char>(n & 0xFF)};
  return out + data;
}

// A baseline or other frame header of `components` components (identifiers 1, 2, …).
std::string jpeg_frame(unsigned marker, int w, int h, int components, char sampling = '\x11') {
  // Sample precision 8, then height before width, then the component count. With three components
  // this makes 15 bytes, and the segment length becomes 17, the 8 + 3 × 3 the inspector demands.
  std::string d{'\x08',
                static_cast<char>(h >> 8),
                static_cast<char>(h & 0xFF),
                static_cast<char>(w >> 8),
                static_cast<char>(w & 0xFF),
                static_cast<char>(components)};
  // The default sampling 0x11 is one by one, and the last byte picks quantization table 0.
  for (int k = 1; k <= components; ++k) d += std::string{static_cast<char>(k), sampling, '\0'};
  return jpeg_segment(marker, d);
}

// A scan header over the components `selectors`, with its selection range and approximation bytes.
std::string jpeg_scan(const std::string& selectors,
                      const std::string& tail = {'\0', '\x3F', '\0'}) {
  // One count byte, two bytes for each selector and the three of the tail: for three selectors
  // that is 10, so the length field says 12. The default tail, 0 to 63 with no approximation, is
  // the one the inspector accepts.
  std::string d{static_cast<char>(selectors.size())};
  for (const char c : selectors) d += std::string{c, '\0'};
  return jpeg_segment(0xDA, d + tail);
}

// A RIFF WebP holding `chunks`, its size field as the chunks make it.
std::string webp_riff(const std::string& chunks) {
  // The 4 added bytes are "WEBP"; the tag and the size field are not counted. With no chunks the
  // size is 4 and the file 12 bytes long.
  const auto n = static_cast<std::uint32_t>(chunks.size() + 4);
  std::string out = "RIFF";
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  return out + "WEBP" + chunks;
}
// The size is written before the pad byte is added and does not include it: "abc" is recorded as 3
// and takes 4 bytes.
std::string webp_chunk(const std::string& code, const std::string& data) {
  std::string out = code;
  const auto n = static_cast<std::uint32_t>(data.size());
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
  out += data;
  if (data.size() % 2 == 1) out.push_back('\0');
  return out;
}
// An extended header with `flags` and a canvas of w × h.
std::string webp_vp8x(char flags, int w, int h) {
  // The flags and three reserved bytes come first, then each side less one in three bytes, lowest
  // first: 16 is written 0F 00 00. That makes the 10 bytes the inspector requires.
  std::string d{flags, '\0', '\0', '\0'};
  for (const int v : {w - 1, h - 1})
    for (int k = 0; k < 3; ++k) d.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  return webp_chunk("VP8X", d);
}

// The layout rules of JPEG and WebP one at a time, on markers and chunks written here around
// pictures the libraries made: each refusal is the first rule the bytes break.
TEST(ImageInspector, WalksJpegMarkersAndWebpChunksByTheirRules) {
  const std::string jpeg = jpeg_of(16, 16);
  const std::string soi("\xFF\xD8", 2);
  const std::string eoi("\xFF\xD9", 2);
  // A header written by hand, with no tables behind it. It serves the cases that are refused
  // during the walk, before a decoder would need them.
  const std::string frame = jpeg_frame(0xC0, 16, 16, 3);
  // Two bytes other than 0xFF are enough for the walk to count the scan as having data.
  const std::string data = "\x12\x34";
  // The library's WebP is "RIFF", its size, "WEBP" and one "VP8 " chunk.
  const std::string webp = webp_of(16, 16);
  // Dropping the 12 bytes of the file header leaves the chunk with its own name and size, ready to
  // be wrapped again by `webp_riff`.
  const std::string vp8 = webp.substr(12);
  std::string not_key = vp8;
  // Offset 8 is the first byte after the chunk's name and size. Its low bit set turns the key
  // frame into one that depends on an earlier frame.
  not_key[8] = static_cast<char>(not_key[8] | 1);
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;  // empty: accepted
  };
  // Several cases break two rules to fix their order. The oversized JPEG also has trailing bytes
  // and the oversized WebP an unknown chunk, yet both report their size, which is checked before
  // the walk. The frame of 5000 × 10 is progressive too, but its dimensions are judged first. The
  // WebP cut by one byte has its RIFF size worked out afresh, so the outer check passes and the
  // chunk check answers. The odd ICC chunk must get past the length check, pad included, before
  // its name is refused.
  const Case cases[] = {
      {"a JPEG with an Adobe segment and a comment",
       soi + jpeg_segment(0xEE, "Adobe\x00\x64\x00\x00\x00\x00\x01") + jpeg_segment(0xFE, "note") +
           jpeg.substr(2),
       ""},
      {"a JPEG past 4 MiB", jpeg + std::string(4'194'305 - jpeg.size(), '\0'),
       "JPEG exceeds the bounded subset size"},
      {"a JPEG ending in fill bytes", soi + "\xFF\xFF", "Truncated JPEG marker"},
      {"a JPEG ending after a segment", soi + jpeg_segment(0xE0, "JFIF"), "JPEG has no end marker"},
      {"a second start of image", soi + soi + eoi, "Invalid JPEG marker"},
      {"a segment of length 1", soi + std::string("\xFF\xE0\x00\x01", 4) + eoi,
       "Invalid JPEG segment"},
      {"a segment cut short", soi + std::string("\xFF\xE0\x00\x10", 4) + "ab",
       "Truncated JPEG segment"},
      {"an ICC profile", soi + jpeg_segment(0xE2, "ICC_PROFILE") + jpeg.substr(2),
       "JPEG metadata needs normalization before import"},
      {"a DNL segment", soi + jpeg_segment(0xDC, "\x00\x10") + eoi, "JPEG DNL is not supported"},
      {"a progressive frame of 5000 × 10", soi + jpeg_frame(0xC2, 5000, 10, 3) + eoi,
       "Image dimensions exceed limits"},
      {"a progressive frame of 800 × 600", soi + jpeg_frame(0xC2, 800, 600, 3) + eoi,
       "JPEG frame type is unavailable until its memory bound is verified"},
      {"a second frame header", soi + frame + frame + eoi, "Invalid JPEG frame header"},
      {"four components", soi + jpeg_frame(0xC0, 16, 16, 4) + eoi,
       "Unsupported JPEG frame components"},
      {"a sampling factor of 4", soi + jpeg_frame(0xC0, 16, 16, 3, '\x41') + eoi,
       "Unsupported JPEG frame components"},
      {"a scan before its frame", soi + jpeg_scan("\x01\x02\x03") + data + eoi,
       "JPEG scan precedes its frame header"},
      {"a scan of the luminance alone", soi + frame + jpeg_scan("\x01") + data + eoi,
       "JPEG scan must contain every frame component"},
      {"a scan of an unknown component", soi + frame + jpeg_scan("\x01\x02\x09") + data + eoi,
       "Invalid JPEG scan components"},
      {"a refining scan", soi + frame + jpeg_scan("\x01\x02\x03", {'\0', '\x3F', '\x01'}) + eoi,
       "Unsupported JPEG scan parameters"},
      {"a scan followed by its end", soi + frame + jpeg_scan("\x01\x02\x03") + eoi,
       "JPEG scan has no entropy data"},
      {"a second scan",
       soi + frame + jpeg_scan("\x01\x02\x03") + data + jpeg_scan("\x01\x02\x03") + data + eoi,
       "Multiple or invalid JPEG scans are not supported"},
      {"an end without a scan", soi + frame + eoi, "JPEG has no complete frame and scan"},

      {"a WebP past 4 MiB", webp_riff(vp8 + webp_chunk("JUNK", std::string(4'194'304, '\0'))),
       "WebP exceeds the bounded subset size"},
      {"a WebP of its header alone", webp_riff(""), "WebP has no image frame"},
      {"a WebP chunk cut short", webp_riff(vp8.substr(0, vp8.size() - 1)), "Truncated WebP chunk"},
      {"two frames", webp_riff(vp8 + vp8), "Invalid or duplicate WebP frame"},
      {"a frame that is not a key frame", webp_riff(not_key), "Invalid or duplicate WebP frame"},
      {"an extended header with no flags", webp_riff(webp_vp8x('\0', 16, 16) + vp8), ""},
      {"an extended header with the alpha flag", webp_riff(webp_vp8x('\x10', 16, 16) + vp8),
       "Invalid extended WebP header"},
      {"an extended header after the frame", webp_riff(vp8 + webp_vp8x('\0', 16, 16)),
       "Invalid extended WebP header"},
      {"a canvas larger than the frame", webp_riff(webp_vp8x('\0', 17, 16) + vp8),
       "WebP frame dimensions do not match canvas"},
      {"an animation chunk", webp_riff(webp_chunk("ANIM", std::string(6, '\0')) + vp8),
       "Animated images are not supported"},
      {"an EXIF chunk", webp_riff(vp8 + webp_chunk("EXIF", "MM")),
       "WebP EXIF needs normalization before import"},
      {"an odd-sized ICC chunk and its pad byte", webp_riff(vp8 + webp_chunk("ICCP", "abc")),
       "Unsupported WebP chunk"},
  };
  for (const Case& c : cases) {
    auto inspected = d::inspect_image_with_limit(c.bytes);
    // Accepted cases go all the way through the decoder, so the added segments or extended header
    // must leave the library's picture readable.
    if (c.expected.empty())
      EXPECT_TRUE(inspected) << c.what << ": " << message_of(inspected);
    else
      EXPECT_EQ(message_of(inspected), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace images_test
