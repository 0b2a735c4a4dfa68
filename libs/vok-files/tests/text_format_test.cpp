// Text files keep their charset, byte-order mark, UTF-16 form and line endings.
#include <gtest/gtest.h>

#include "vok_core/json/value.hpp"
#include "vok_files/format/text.hpp"
#include "vok_files/model/edit.hpp"

namespace vok_files::format::text {
namespace {

using namespace std::string_literals;

// encode takes the new text and the old one; passing the same text for both asks for every line
// ending back as it was. A failure to decode becomes a string, so it shows up in the comparison.
std::string round_trip(const std::string& bytes) {
  auto d = decode(bytes);
  return d ? d->second.encode(d->first, d->first) : "error: " + d.error().message();
}

TEST(TextFormat, Decodes) {
  // Empty input decodes to the default form, and a mark at the start of a file belongs to its
  // form, not its text: it is written back even when the text is empty.
  auto empty = *decode("");
  EXPECT_EQ(empty.first, "");
  EXPECT_EQ(empty.second, Stored{});
  EXPECT_EQ(Stored{}.encode(""), "");
  EXPECT_EQ((Stored{false, std::nullopt, Charset::Utf8Bom}.encode("")), "\xEF\xBB\xBF");
  EXPECT_EQ((Stored{false, ByteOrder::Little, Charset::Utf8}.encode("")), "\xFF\xFE");
  // The s suffix keeps the zero byte; as a plain literal the text would end before it and the
  // input would be empty.
  EXPECT_EQ(decode("\0"s).error().message(), "not text");
  EXPECT_EQ(decode("a\0b"s).error().message(), "not text");
  auto ff = *decode("\xFF\xFE");
  EXPECT_EQ(ff.first, "");
  EXPECT_EQ(ff.second.utf16, ByteOrder::Little);

  // Little-endian "A", CR, LF: the text inside the program has only "\n", and the CR is remembered
  // in the stored form.
  const std::string utf16 = "\xFF\xFE\x41\x00\x0D\x00\x0A\x00"s;
  auto a = *decode(utf16);
  EXPECT_EQ(a.first, "A\n");
  EXPECT_TRUE(a.second.crlf);
  EXPECT_EQ(round_trip(utf16), utf16);
  EXPECT_EQ(round_trip("\xFE\xFF\x00\x41\x00"s), "\xFE\xFF\x00\x41"s);  // the odd byte is lost
  // The code unit D800 has no partner, so it becomes the replacement character U+FFFD and reading
  // goes on with the "A" after it.
  EXPECT_EQ(decode("\xFF\xFE\x00\xD8\x41\x00"s)->first,
            "\xEF\xBF\xBD"
            "A");  // lone surrogate

  auto bom = *decode("\xEF\xBB\xBF");
  EXPECT_EQ(bom.first, "");
  EXPECT_EQ(bom.second.charset, Charset::Utf8Bom);
  // Two of the three bytes of the mark are neither a mark nor valid UTF-8, so they are read as
  // Windows-1252, where each byte is a letter or sign of its own.
  auto two = *decode("\xEF\xBB");
  EXPECT_EQ(two.first, "\xC3\xAF\xC2\xBB");
  EXPECT_EQ(two.second.charset, Charset::Windows1252);
}

// Line endings are written back as they came; an edit of one line changes no other line.
TEST(TextFormat, KeepsEveryLinesEnding) {
  // Only the last CR before the LF belongs to the line end; the one before it is part of the text
  // and must survive.
  EXPECT_EQ(round_trip("a\r\r\nb\r\n"), "a\r\r\nb\r\n");
  EXPECT_EQ(round_trip("a\nb\r\nc\n"), "a\nb\r\nc\n");
  const Text text;
  const auto edit = [&](std::string_view bytes, std::string_view json) {
    return *text.edit(bytes, *model::Edit::parse_all(vok_core::json::Value::parse(json)));
  };
  EXPECT_EQ(edit("one\r\r\ntwo\r\nthree\r\n", R"({"find": "three", "replace": "3"})"),
            "one\r\r\ntwo\r\n3\r\n");
  EXPECT_EQ(edit("a\nb\r\nc\n", R"({"find": "c", "replace": "x"})"), "a\nb\r\nx\n");
  // New lines in the middle take the file's CR LF; an edit's own CR LF is one line end.
  EXPECT_EQ(edit("a\nb\r\nc\n", R"({"find": "b", "replace": "b1\r\nb2"})"), "a\nb1\r\nb2\r\nc\n");
  // A whole new text keeps the endings of the lines it shares with the old one.
  EXPECT_EQ(rewrite("x\r\r\ny\r\nz\n", "x\r\nY\nz\n"), "x\r\r\nY\r\nz\n");
  // The shared lines x and y keep their CR LF, and the lines between them take it too, whether
  // they came with "\n" or "\r\n".
  EXPECT_EQ(rewrite("x\r\ny\r\n", "x\nnew\r\nlines\ny\n"), "x\r\nnew\r\nlines\r\ny\r\n");
}

TEST(TextFormat, KeepsCharsets) {
  // E9 followed by "l" is not valid UTF-8 but is an accented e in Windows-1252, which decides the
  // charset.
  const std::string hello = "H\xE9llo";
  auto w = *decode(hello);
  EXPECT_EQ(w.second.charset, Charset::Windows1252);
  EXPECT_EQ(w.first, "H\xC3\xA9llo");
  EXPECT_EQ(round_trip(hello), hello);
  // The euro sign has a place in Windows-1252, byte 80, so the charset stays. The arrow on the
  // next line has none, so the whole file moves to UTF-8 with a mark instead of losing the
  // character.
  EXPECT_EQ(w.second.encode(w.first + "\xE2\x82\xAC"), hello + "\x80");
  EXPECT_EQ(w.second.encode(w.first + "\xE2\x86\x92"), "\xEF\xBB\xBFH\xC3\xA9llo\xE2\x86\x92");
  // Byte 81 has no character in Windows-1252, so that reading is ruled out too. The text falls
  // back to UTF-8, with U+FFFD for each bad byte.
  auto invalid = *decode("\xC3\x28\x81");
  EXPECT_EQ(invalid.second.charset, Charset::Utf8);
  EXPECT_EQ(invalid.first, "\xEF\xBF\xBD(\xEF\xBF\xBD");
  EXPECT_EQ(round_trip("a\r\nb\nc\n"), "a\r\nb\nc\n");
  // A CR on its own ends no line here; it stays in the text and comes back unchanged.
  auto cr = *decode("a\rb");
  EXPECT_FALSE(cr.second.crlf);
  EXPECT_EQ(round_trip("a\rb"), "a\rb");
  EXPECT_EQ(keep_charset("H\xE9llo", "caf\xC3\xA9"), "caf\xE9");
  // New text that is not valid UTF-8 cannot be converted to the old charset, so its bytes pass
  // through as they are. Likewise an old file that is not text gives no form to keep.
  EXPECT_EQ(keep_charset("H\xE9llo", "\xFF"), "\xFF");
  EXPECT_EQ(rewrite("a\0b"s, "new"), "new");
  EXPECT_EQ(rewrite("old\r\n", "x\ny"), "x\r\ny");
}

TEST(TextFormat, EditsAndCreates) {
  // The search runs on decoded text, so the UTF-8 pattern from the JSON finds the single byte E9
  // in the file, and the replacement goes back as the single byte E5.
  const auto edits = *model::Edit::parse_all(
      vok_core::json::Value::parse(R"({"find": "H\u00e9llo", "replace": "Hall\u00e5"})"));
  EXPECT_EQ(*plain().edit("H\xE9llo\r\n", edits), "Hall\xE5\r\n");
  EXPECT_EQ(plain().edit("x\0"s, edits).error().message(), "not text");
  EXPECT_EQ(plain().create(model::Content(model::Workbook{})).error().message(),
            "a text file takes `text`");
  // A new file has no earlier form to follow, so its line endings stay as given, while reading a
  // file turns CR LF into "\n".
  EXPECT_EQ(*plain().create(model::Content(std::string("a\r\nb"))), "a\r\nb");
  EXPECT_EQ(std::get<std::string>(*Markdown().read("# T\r\n")), "# T\n");
}

}  // namespace
}  // namespace vok_files::format::text
