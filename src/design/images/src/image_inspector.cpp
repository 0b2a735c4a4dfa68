// How the inspector reads PNG, JPEG and WebP. The layout readers check every offset against the
// end of the input before they read it and stop at the first thing they refuse; a decoder runs
// only on what its reader took, into buffers sized from the checked dimensions, never past
// 96 MiB.
#include "vok_design_images/image_inspector.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstring>
#include <memory>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_design_images/admission.hpp"
#include "vok_net/base64.hpp"

namespace vok_design_images {

namespace {

using vok_design::Error;
using vok_design::fail;

// Reads four bytes, most significant first, with no range check: the caller must already have
// shown that `at + 3` is inside the input. The cast to unsigned char keeps a byte such as 0xFF
// from widening to a negative number.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 1])};
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24);
}
// Three bytes, least significant first, as the extended WebP header stores its canvas: 0F 00 00
// reads as 15.
std::uint32_t le24(std::string_view b, std::size_t at) {
  return std::uint32_t{static_cast<unsigned char>(b[at])} |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16);
}
unsigned byte_at(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}

// The length is given so that the view covers the eight signature bytes and not the literal's
// closing zero.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Takes 64-bit sides so the product cannot wrap. Zero is refused here, so later size arithmetic
// has no empty picture to handle. A square of 4096 gives exactly 16,777,216 and passes.
bool dimensions_fit(std::uint64_t w, std::uint64_t h) {
  return w >= 1 && h >= 1 && w <= 4096 && h <= 4096 && w * h <= 16'777'216;
}

// Works in two stages: a walk over the chunk list, which decides what is refused by form, then a
// full decode by libpng, whose pixels are thrown away once they have shown that the picture is
// readable.
Result<ImageInspection> inspect_png(std::string_view b) {
  if (b.size() < 8 || b.substr(0, 8) != kPngSignature) return fail("Invalid PNG signature");
  if (b.size() == 8) return fail("PNG has no end chunk");
  bool animated = false;
  std::uint64_t p = 8;
  for (;;) {
    if (p + 8 > b.size()) return fail("Truncated PNG chunk");
    // The 12 bytes are length, type and checksum around the data. A header chunk of 13 bytes at
    // offset 8 ends at 8 + 13 + 12 = 33. The sum is 64-bit because the length field can hold
    // nearly 2^32.
    const std::uint64_t end = p + std::uint64_t{be32(b, p)} + 12;
    if (end > b.size()) return fail("Truncated PNG chunk");
    const std::string_view type = b.substr(p + 4, 4);
    if (type == "IEND") {
      if (end != b.size()) return fail("Trailing PNG data is not supported");
      break;
    }
    if (type == "eXIf" || type == "iCCP" || type == "iTXt" || type == "zTXt")
      return fail("PNG metadata needs normalization before import");
    // Animation is only noted here and refused after the walk, so a metadata chunk or a cut
    // further on is reported first.
    animated = animated || type == "acTL";
    p = end;
    if (p == b.size()) return fail("PNG has no end chunk");
  }
  png_image image;
  // The simplified libpng API needs a zeroed structure with its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, b.data(), b.size())) {
    std::string why = image.message;
    // The guard below does not exist yet on this path, so the structure is released by hand.
    png_image_free(&image);
    return std::unexpected(Error("Cannot inspect PNG: " + why));
  }
  // From here on, each return releases what libpng holds through this guard. Calling the release
  // again after a finished read is harmless, since libpng clears its own pointer.
  struct Freed {
    png_image* image;
    ~Freed() { png_image_free(image); }
  } freed{&image};
  if (animated) return fail("Animated images are not supported");
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  if (!dimensions_fit(w, h)) return fail("Image dimensions exceed limits");
  // The format must be set before the size is taken, because PNG_IMAGE_SIZE works from it. At four
  // bytes a pixel the largest accepted picture, 4096 × 4096, needs 67,108,864 bytes.
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (pixels.size() > kMostDecodedBytes) return fail("Image dimensions exceed limits");
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return std::unexpected(Error(std::string("Cannot decode image: ") + image.message));
  if (image.width != w || image.height != h)
    return fail("Image dimensions changed during decoding");
  return ImageInspection{vok_core::hash::sha256_hex(b), "image/png", w, h};
}

// Walks the markers as a small state machine and lets through one 8-bit baseline frame followed by
// one scan of all its components. The sizes read from the frame header then size the output
// buffer.
Result<ImageInspection> inspect_jpeg(std::string_view b) {
  if (b.size() < 2 || byte_at(b, 0) != 0xFF || byte_at(b, 1) != 0xD8)
    return fail("Invalid JPEG signature");
  if (b.size() > kMostJpegWebpBytes) return fail("JPEG exceeds the bounded subset size");
  if (b.size() == 2) return fail("JPEG has no end marker");
  // `in_scan` means that the bytes at `pos` are compressed data; `entropy` records that the
  // current scan has had some. The other two stay set once true and enforce one frame and one
  // scan.
  bool in_scan = false, entropy = false, scan_seen = false, frame_seen = false;
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned> ids;
  std::size_t pos = 2;
  for (;;) {
    if (in_scan) {
      while (pos < b.size() && byte_at(b, pos) != 0xFF) {
        ++pos;
        entropy = true;
      }
      if (pos >= b.size()) return fail("Invalid JPEG marker");
    } else if (pos >= b.size() || byte_at(b, pos) != 0xFF) {
      return fail("Invalid JPEG marker");
    }
    while (pos < b.size() && byte_at(b, pos) == 0xFF) ++pos;
    // The run of 0xFF just passed is legal fill, so FF FF D9 reads as marker D9. Fill that reaches
    // the end of the input names no marker.
    if (pos >= b.size()) return fail("Truncated JPEG marker");
    const unsigned m = byte_at(b, pos);
    // `i` stays on the marker code, and the offsets below count from it: the length is at `i + 1`,
    // the segment's data starts at `i + 3`.
    const std::size_t i = pos;
    pos = i + 1;
    if (in_scan) {
      // Inside a scan, FF 00 is a data byte of 0xFF that the encoder escaped, so it counts as
      // picture data and the scan goes on.
      if (m == 0x00) {
        entropy = true;
        continue;
      }
      // Restart markers D0 to D7 divide a scan without ending it, and do not count as data.
      if (m >= 0xD0 && m <= 0xD7) continue;
      if (!entropy) return fail("JPEG scan has no entropy data");
    }
    if (m == 0x01) {
      if (pos >= b.size()) return fail("JPEG has no end marker");
      continue;
    }
    if (m == 0x00 || m == 0xD8) return fail("Invalid JPEG marker");
    if (m == 0xD9) {
      if (!frame_seen || !scan_seen) return fail("JPEG has no complete frame and scan");
      if (pos != b.size()) return fail("Trailing JPEG data is not supported");
      break;
    }
    // Reached only outside a scan. These markers carry no length field, so they must be passed
    // before the segment code reads one.
    if (m >= 0xD0 && m <= 0xD7) {
      in_scan = false;
      if (pos >= b.size()) return fail("JPEG has no end marker");
      continue;
    }
    if (i + 3 > b.size()) return fail("Truncated JPEG segment");
    const std::size_t len = be16(b, i + 1);
    // The length counts its own two bytes, so 2 is the smallest valid value and a length of 4
    // leaves two bytes of data.
    if (len < 2) return fail("Invalid JPEG segment");
    const std::size_t end = i + 1 + len;
    if (end > b.size()) return fail("Truncated JPEG segment");
    // APP1, APP2 and APP13 are the segments that usually carry EXIF, ICC profiles and IPTC data.
    // Other application segments are skipped by their length.
    if (m == 0xE1 || m == 0xE2 || m == 0xED)
      return fail("JPEG metadata needs normalization before import");
    // A DNL segment can set the height after the scan, which would undo the check made on the
    // frame header.
    if (m == 0xDC) return fail("JPEG DNL is not supported");
    in_scan = false;
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditions).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      // A length of at least 8 makes the reads up to the component count at `i + 8` fall inside
      // the segment.
      if (frame_seen || len <= 7) return fail("Invalid JPEG frame header");
      height = be16(b, i + 4);
      width = be16(b, i + 6);
      // The general limit comes before the frame type, so a progressive picture of 5000 × 10 is
      // refused for its size and one of 800 × 600 for its type.
      if (!dimensions_fit(width, height)) return fail("Image dimensions exceed limits");
      if (m != 0xC0)
        return fail("JPEG frame type is unavailable until its memory bound is verified");
      if (height > 1024 || width > 1024) return fail("JPEG dimensions exceed the bounded subset");
      const unsigned nf = byte_at(b, i + 8);
      // The exact length, 11 for one component or 17 for three, is what keeps the loop below
      // within the segment.
      if (byte_at(b, i + 3) != 8 || (nf != 1 && nf != 3) || len != 8 + 3 * nf)
        return fail("Unsupported JPEG frame components");
      for (unsigned k = 0; k < nf; ++k) {
        const unsigned id = byte_at(b, i + 9 + 3 * k);
        const unsigned sampling = byte_at(b, i + 10 + 3 * k);
        const unsigned table = byte_at(b, i + 11 + 3 * k);
        // The high half of the byte is the horizontal factor, the low half the vertical: 0x21
        // means 2 across and 1 down.
        const unsigned hf = sampling >> 4, vf = sampling & 15;
        for (unsigned seen : ids)
          if (seen == id) return fail("Unsupported JPEG frame components");
        if ((hf != 1 && hf != 2) || (vf != 1 && vf != 2) || table > 3)
          return fail("Unsupported JPEG frame components");
        ids.push_back(id);
      }
      frame_seen = true;
    } else if (m == 0xDA) {
      if (!frame_seen) return fail("JPEG scan precedes its frame header");
      if (len < 6 || scan_seen) return fail("Multiple or invalid JPEG scans are not supported");
      const unsigned ns = byte_at(b, i + 3);
      // Three components need exactly 12 bytes. With that length the selector pairs and the three
      // closing parameters all lie inside the segment.
      if (ns != ids.size() || len != 6 + 2 * ns)
        return fail("JPEG scan must contain every frame component");
      std::vector<unsigned> selected;
      for (unsigned k = 0; k < ns; ++k) {
        const unsigned selector = byte_at(b, i + 4 + 2 * k);
        const unsigned tables = byte_at(b, i + 5 + 2 * k);
        bool known = false, repeated = false;
        for (unsigned id : ids) known = known || id == selector;
        for (unsigned s : selected) repeated = repeated || s == selector;
        // The mask 0xCC is zero only when both halves of the byte are 0 to 3, the table numbers a
        // scan may name: 0x11 passes and 0x40 does not.
        if (!known || (tables & 0xCC) != 0 || repeated) return fail("Invalid JPEG scan components");
        selected.push_back(selector);
      }
      const std::size_t after = i + 4 + 2 * ns;
      // Coefficients 0 to 63 with no approximation mean that this one scan carries the whole
      // picture.
      if (byte_at(b, after) != 0 || byte_at(b, after + 1) != 63 || byte_at(b, after + 2) != 0)
        return fail("Unsupported JPEG scan parameters");
      in_scan = true;
      entropy = false;
      scan_seen = true;
    }
    pos = end;
    if (pos >= b.size()) return fail("JPEG has no end marker");
  }
  if (std::uint64_t{width} * height * 3 > kMostDecodedBytes)
    return fail("JPEG output exceeds limits");
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr)
    return std::unexpected(
        Error(std::string("Cannot initialize JPEG decoder: ") + tjGetErrorStr2(nullptr)));
  struct Closed {
    tjhandle h;
    ~Closed() { tjDestroy(h); }
  } closed{handle};
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(b.data());
  if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(b.size()), &w, &h, &subsampling,
                          &colorspace) != 0)
    return std::unexpected(Error(std::string("Cannot inspect JPEG: ") + tjGetErrorStr2(handle)));
  // The buffer is sized from the walk's numbers, so the decoder must agree on them before it
  // writes.
  if (static_cast<std::uint32_t>(w) != width || static_cast<std::uint32_t>(h) != height)
    return fail("JPEG header changed during decoding");
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3, 0);
  // Rows are packed at `w * 3` bytes. libjpeg-turbo also returns nonzero for warnings about
  // damaged data, so those pictures are refused too.
  if (tjDecompress2(handle, data, static_cast<unsigned long>(b.size()), pixels.data(), w, w * 3, h,
                    TJPF_RGB, 0) != 0)
    return std::unexpected(Error(std::string("Cannot decode JPEG: ") + tjGetErrorStr2(handle)));
  return ImageInspection{vok_core::hash::sha256_hex(b), "image/jpeg", width, height};
}

// Accepts one lossy key frame, alone or after an extended header whose flags are all zero. Unknown
// chunks are refused, not skipped.
Result<ImageInspection> inspect_webp(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP")
    return fail("Invalid WebP signature");
  if (b.size() > kMostJpegWebpBytes) return fail("WebP exceeds the bounded subset size");
  // The RIFF size leaves out its first 8 bytes, so 100 means an input of 108. Requiring equality
  // refuses both a cut file and trailing bytes.
  if (std::uint64_t{le32(b, 4)} + 8 != b.size()) return fail("Invalid WebP size");
  if (b.size() == 12) return fail("WebP has no image frame");
  bool frame = false, extended = false;
  std::uint32_t width = 0, height = 0, canvas_w = 0, canvas_h = 0;
  std::uint64_t p = 12;
  while (p != b.size()) {
    if (p + 8 > b.size()) return fail("Truncated WebP chunk");
    const std::uint64_t size = le32(b, p + 4);
    // Chunks are padded to an even length and the pad is not counted in `size`: 3 bytes of data
    // take 8 + 3 + 1 = 12.
    const std::uint64_t end = p + 8 + size + (size & 1);
    if (end > b.size()) return fail("Truncated WebP chunk");
    const std::string_view code = b.substr(p, 4);
    const std::size_t payload = p + 8;
    if (code == "VP8 ") {
      // The size test stands first so that the reads up to `payload + 9` are in range. A clear low
      // bit marks a key frame; 9D 01 2A is its start code.
      if (frame || size < 10 || (byte_at(b, payload) & 1) != 0 || byte_at(b, payload + 3) != 0x9D ||
          byte_at(b, payload + 4) != 0x01 || byte_at(b, payload + 5) != 0x2A)
        return fail("Invalid or duplicate WebP frame");
      // Each side has 14 bits; the top two bits of the second byte are a scaling hint and are
      // masked off. Bytes 00 44 give 4 × 256 = 1024.
      width = byte_at(b, payload + 6) + (byte_at(b, payload + 7) & 0x3F) * 256;
      height = byte_at(b, payload + 8) + (byte_at(b, payload + 9) & 0x3F) * 256;
      frame = true;
    } else if (code == "VP8X") {
      // The extended header must be the first chunk. Its first four bytes hold the flags and
      // reserved bits, so any announced feature, alpha for one, is refused here.
      if (p != 12 || extended || size != 10 || be32(b, payload) != 0)
        return fail("Invalid extended WebP header");
      // The canvas is stored less one: 15 stands for 16.
      canvas_w = le24(b, payload + 4) + 1;
      canvas_h = le24(b, payload + 7) + 1;
      extended = true;
    } else if (code == "VP8L" || code == "ALPH") {
      return fail("Lossless or alpha WebP is not supported by the bounded decoder");
    } else if (code == "ANIM" || code == "ANMF") {
      return fail("Animated images are not supported");
    } else if (code == "EXIF") {
      return fail("WebP EXIF needs normalization before import");
    } else {
      return fail("Unsupported WebP chunk");
    }
    p = end;
  }
  if (!frame) return fail("WebP has no image frame");
  if (width < 1 || height < 1 || width > 1024 || height > 1024)
    return fail("Image dimensions exceed limits");
  if (extended && (canvas_w != width || canvas_h != height))
    return fail("WebP frame dimensions do not match canvas");
  const std::uint64_t out = std::uint64_t{width} * height * 4;
  if (out > kMostDecodedBytes) return fail("WebP output exceeds limits");
  auto* data = reinterpret_cast<const std::uint8_t*>(b.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, b.size(), &w, &h) || static_cast<std::uint32_t>(w) != width ||
      static_cast<std::uint32_t>(h) != height)
    return fail("WebP header changed during decoding");
  std::vector<std::uint8_t> pixels(out, 0);
  // libwebp returns the buffer it was given on success and null on failure, hence the comparison
  // with the pointer.
  if (WebPDecodeRGBAInto(data, b.size(), pixels.data(), pixels.size(),
                         static_cast<int>(width * 4)) != pixels.data())
    return fail("Cannot decode WebP");
  return ImageInspection{vok_core::hash::sha256_hex(b), "image/webp", width, height};
}

}  // namespace

// Chooses the reader by the leading bytes alone. The digest in the result is taken over these
// encoded bytes, not over the pixels.
Result<ImageInspection> inspect_image_with_limit(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMostImageBytes)
    return fail("Image is empty or exceeds the size limit");
  if (bytes.size() >= 8 && bytes.substr(0, 8) == kPngSignature) return inspect_png(bytes);
  if (bytes.size() >= 3 && byte_at(bytes, 0) == 0xFF && byte_at(bytes, 1) == 0xD8 &&
      byte_at(bytes, 2) == 0xFF)
    return inspect_jpeg(bytes);
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
    return inspect_webp(bytes);
  return fail("Unsupported image format");
}

vok_core::Expected<ImageInspection, EncodedImageError> inspect_encoded_image(
    std::string_view encoded) {
  using Kind = EncodedImageError::Kind;
  // The permit is taken before the base64 text is decoded and lives until the function returns, so
  // it covers all of the memory and time an inspection uses.
  auto permit = acquire_image_inspection();
  if (!permit)
    return std::unexpected(EncodedImageError{Kind::unavailable, permit.error().message()});
  auto bytes = vok_net::base64_decode(encoded);
  // Encoding again and comparing admits one spelling for each byte string. "QR==" carries stray
  // bits after the byte 0x41, whose proper form is "QQ==".
  if (!bytes || vok_net::base64(*bytes) != encoded)
    return std::unexpected(EncodedImageError{Kind::unavailable, "Invalid retained image encoding"});
  auto inspected = inspect_image_with_limit(*bytes);
  // A picture that was read and refused is `unsupported`; a busy inspector or bad base64 is
  // `unavailable`, so callers can tell the two apart.
  if (!inspected)
    return std::unexpected(EncodedImageError{Kind::unsupported, inspected.error().message()});
  return std::move(*inspected);
}

}  // namespace vok_design_images
