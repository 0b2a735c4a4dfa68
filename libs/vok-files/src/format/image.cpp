// Images by their signatures: PNG's IHDR, the JPEG start-of-frame segment, GIF's logical
// screen, WebP's RIFF header and an "<svg" near the start of an XML text.
#include "vok_files/format/image.hpp"

#include <array>

#include "vok_core/text/utf8.hpp"

namespace vok_files::format::image {

namespace {

// The cast stops sign extension: where char is signed, 0xFF would otherwise widen to 0xFFFFFFFF
// and spoil the shifts below. No bounds are checked here, so callers test the length first.
std::uint32_t byte(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
  return byte(b, at) << 24 | byte(b, at + 1) << 16 | byte(b, at + 2) << 8 | byte(b, at + 3);
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return byte(b, at) << 8 | byte(b, at + 1);
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return byte(b, at) | byte(b, at + 1) << 8;
}

// C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic coding
// conditions), whose payloads hold no picture size.
bool start_of_frame(std::uint32_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

model::Image sized(const char* media, std::uint32_t width, std::uint32_t height) {
  return model::Image{media, width, height};
}

}  // namespace

// Decides by content alone, never by file extension. A known signature with too little data for a
// size still gives the media type, with width and height left empty.
Result<model::Image> sniff(std::string_view b) {
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n")) {
    // After the 8-byte signature come a 4-byte chunk length and the name at 12, so width sits at
    // 16 and height at 20, ending at byte 24.
    if (b.size() >= 24 && b.substr(12, 4) == "IHDR")
      return sized("image/png", be32(b, 16), be32(b, 20));
    return model::Image{"image/png", std::nullopt, std::nullopt};
  }
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) {
    if (b.size() >= 12) {
      std::size_t i = 2;
      // Here i stands on a segment's FF byte. The bound covers i + 8, the last byte read for the
      // width; height comes first, at i + 5.
      while (i + 8 < b.size() && byte(b, i) == 0xFF) {
        if (start_of_frame(byte(b, i + 1)))
          return sized("image/jpeg", be16(b, i + 7), be16(b, i + 5));
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20. Even a length of 0 moves on by two, so the loop ends.
        const std::size_t next = i + 2 + be16(b, i + 2);
        if (next + 9 >= b.size()) break;
        i = next;
      }
    }
    return model::Image{"image/jpeg", std::nullopt, std::nullopt};
  }
  if (b.size() >= 4 && b.starts_with("GIF8")) {
    if (b.size() >= 10) return sized("image/gif", le16(b, 6), le16(b, 8));
    return model::Image{"image/gif", std::nullopt, std::nullopt};
  }
  if (b.size() > 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
    return model::Image{"image/webp", std::nullopt, std::nullopt};
  // Tried last, being the loosest test. The cut at 4096 may split a character, which the lossy
  // conversion tolerates; a tag starting beyond it is not found.
  if (vok_core::text::lossy_utf8(b.substr(0, 4096)).find("<svg") != std::string::npos)
    return model::Image{"image/svg+xml", std::nullopt, std::nullopt};
  return std::unexpected(Error::format("not an image VOK shows"));
}

std::span<const std::string_view> Image::extensions() const {
  static constexpr std::array<std::string_view, 6> kExtensions = {"png", "jpg",  "jpeg",
                                                                  "gif", "webp", "svg"};
  return kExtensions;
}

Result<model::Content> Image::read(std::string_view bytes) const {
  return model::Content(VOK_TRY(sniff(bytes)));
}

Result<std::string> Image::edit(std::string_view, const std::vector<model::Edit>&) const {
  return std::unexpected(Error::input(
      "VOK shows images but does not change them; make a new one (code.run can draw one)"));
}

Result<std::string> Image::create(const model::Content&) const {
  return std::unexpected(Error::input(
      "VOK shows images but does not change them; make a new one (code.run can draw one)"));
}

}  // namespace vok_files::format::image
