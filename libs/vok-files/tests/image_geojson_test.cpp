// Images by their signatures and sizes, and GeoJSON map sources checked on read, edit and
// creation.
#include <gtest/gtest.h>

#include "sheet_fixture.hpp"
#include "vok_files/format/geojson.hpp"
#include "vok_files/format/image.hpp"

namespace vok_files::format {
namespace {

using namespace std::string_literals;

// Folds the outcomes of sniff into one string, so a table can hold them: the error's message, the
// media type alone when the size is unknown, or the type with width x height.
std::string described(std::string_view bytes) {
  const auto image = image::sniff(bytes);
  if (!image) return image.error().message();
  if (!image->width) return image->media_type;
  // Only the width was checked above, so this relies on sniff setting width and height together.
  return fmt::format("{} {}x{}", image->media_type, *image->width, *image->height);
}

TEST(Image, Signatures) {
  // The `s` suffix keeps the zero bytes that a plain C string would end at. The size follows the
  // first 16 bytes, high byte first: 0x0320 is 800 and 0x0258 is 600. Cutting at 16 therefore
  // leaves the type without a size.
  const std::string png = "\x89PNG\r\n\x1a\n"s + "\0\0\0\x0dIHDR"s + "\0\0\x03\x20\0\0\x02\x58"s;
  const std::string jfif = "\xff\xd8"s + "\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s;
  // A JPEG frame header stores height before width: 0x01e0 is 480 and 0x0280 is 640, shown as
  // 640x480.
  const std::string sof0 =
      "\xff\xc0\0\x11\x08\x01\xe0\x02\x80\x03\x01\x22\0\x02\x11\x01\x03\x11\x01"s;
  // A Huffman table segment has a marker close to those of frame headers but holds no size. The
  // reader must step over it by its length, 5, which counts the two length bytes themselves.
  const std::string dht = "\xff\xc4\0\x05\0\0\0"s;
  struct Case {
    std::string bytes, expected;
  };
  // GIF sizes are low byte first, so 20 03 is 800; with the last byte cut off, only the type is
  // left. An svg tag after 4096 spaces is no longer found.
  const Case cases[] = {
      {png, "image/png 800x600"},
      {png.substr(0, 16), "image/png"},
      {png.substr(0, 8), "image/png"},
      {jfif + sof0, "image/jpeg 640x480"},
      {jfif + dht + sof0, "image/jpeg 640x480"},
      {"\xff\xd8\xff"s, "image/jpeg"},
      {jfif.substr(0, 10) + "\x00"s, "image/jpeg"},
      {"GIF89a\x20\x03\x58\x02"s, "image/gif 800x600"},
      {"GIF89a\x20\x03\x58"s, "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\0\0\0\0WEBP"s, "not an image VOK shows"},
      {"<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {std::string(4096, ' ') + "<svg/>", "not an image VOK shows"},
      {"\xff\xfe<svg"s, "image/svg+xml"},
      {"plain text", "not an image VOK shows"},
  };
  for (const auto& c : cases) EXPECT_EQ(described(c.bytes), c.expected) << c.expected;
  EXPECT_EQ(image::Image().edit(png, {}).error().message(),
            "VOK shows images but does not change them; make a new one (code.run can draw one)");
  EXPECT_TRUE(image::Image().create(model::Content(model::Image{})).error().is<Error::Input>());
}

TEST(GeoJson, Checks) {
  struct Case {
    std::string bytes, expected;
  };
  // An empty expectation means the source is accepted. Type names are matched exactly, case
  // included, and a byte order mark is refused even before good JSON.
  const Case cases[] = {
      {R"({"type": "FeatureCollection", "features": []})", ""},
      {R"({"type": "Point", "coordinates": [1, 2]})", ""},
      {R"({"type": "Topology"})", "Map source needs a GeoJSON object"},
      {R"({"type": "point"})", "Map source needs a GeoJSON object"},
      {R"({"type": 1})", "Map source needs a GeoJSON object"},
      {R"({"kind": "Point"})", "Map source needs a GeoJSON object"},
      {R"([{"type": "Point"}])", "Map source needs a GeoJSON object"},
      {"\xef\xbb\xbf{\"type\": \"Point\"}", "Map source must be UTF-8 JSON"},
      {R"({"type": "Point",})", "Map source must be UTF-8 JSON"},
      {"{\"type\": \"Point\", \"name\": \"\xff\"}", "Map source must be UTF-8 JSON"},
  };
  for (const auto& c : cases) {
    const auto v = geojson::valid(c.bytes);
    EXPECT_EQ(v ? "" : v.error().message(), c.expected) << c.bytes;
  }
  // CRLF line ends show both directions: read gives the text with LF, and edit writes CRLF back.
  const std::string map = "{\"type\": \"Feature\",\r\n \"properties\": {}}\r\n";
  const auto read = geojson::GeoJson().read(map);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<std::string>(*read), "{\"type\": \"Feature\",\n \"properties\": {}}\n");
  // The edited text is checked as a whole: the replacement itself succeeds, but "Feat" is no
  // GeoJSON type.
  const auto renamed =
      geojson::GeoJson().edit(map, testing::edits(R"({"find": "Feature", "replace": "Feat"})"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "Map source needs a GeoJSON object");
  const auto kept =
      geojson::GeoJson().edit(map, testing::edits(R"({"find": "{}", "replace": "{\"a\": 1}"})"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "{\"type\": \"Feature\",\r\n \"properties\": {\"a\": 1}}\r\n");
  EXPECT_EQ(geojson::GeoJson().create(model::Content(model::Workbook{})).error().message(),
            "a text file takes `text`");
  // An empty array is good JSON, so this fails on the object rule rather than on parsing.
  EXPECT_EQ(geojson::GeoJson().create(model::Content(std::string("[]"))).error().message(),
            "Map source needs a GeoJSON object");
}

}  // namespace
}  // namespace vok_files::format
