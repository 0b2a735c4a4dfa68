// The OOXML package: reading archives entry by entry within the bounds, writing them back in
// order with fixed options, and the text operations on relationships and content types.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "vok_files/package/package.hpp"
#include "zip_fixture.hpp"

namespace vok_files::package {
namespace {

using testing::central_directory;
using testing::make_zip;
using testing::ZipEntry;

std::string message(const Error& e) {
  return e.message();
}

std::vector<std::string> names(const Package& p) {
  std::vector<std::string> out;
  for (const auto& part : p.parts) out.push_back(part.name);
  return out;
}

TEST(Package, RoundTripKeepsPartsAndOrder) {
  const std::string zip =
      make_zip({{"xl/", "", true},
                {"xl/workbook.xml", "<workbook/>"},
                {"xl/media/image1.png", std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11)},
                {"_rels/.rels", "<Relationships/>"},
                {"[Content_Types].xml", "<Types/>"}},
               testing::stored());
  auto package = Package::read(zip);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(names(*package), (std::vector<std::string>{"xl/workbook.xml", "xl/media/image1.png",
                                                       "_rels/.rels", "[Content_Types].xml"}));
  const auto written = package->write();
  ASSERT_TRUE(written) << written.error();
  const auto entries = central_directory(*written);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[1].name, "xl/workbook.xml");
  EXPECT_EQ(entries[3].name, "_rels/.rels");
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;     // Deflate
    EXPECT_EQ(e.date, 0x0021) << e.name;  // 1980-01-01
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.flags & 1, 0) << e.name;  // not encrypted
  }
  auto again = Package::read(*written);
  ASSERT_TRUE(again);
  for (const auto& part : package->parts) {
    const auto it = std::ranges::find(again->parts, part.name, &Part::name);
    ASSERT_NE(it, again->parts.end()) << part.name;
    EXPECT_EQ(it->content, part.content) << part.name;
  }
  // Writing is deterministic.
  EXPECT_EQ(*again->write(), *written);
}

TEST(Package, NonAsciiNamesRoundTrip) {
  Package p;
  p.set("word/media/bild-ü.png", "x");
  const auto read = Package::read(*p.write());
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read), std::vector<std::string>{"word/media/bild-ü.png"});
}

TEST(Package, RefusesWhatIsNotAPackage) {
  const auto e = Package::read("this is not a zip file at all");
  ASSERT_FALSE(e);
  EXPECT_TRUE(message(e.error()).starts_with("not an Office file (")) << e.error();
  EXPECT_TRUE(e.error().is<Error::Format>());
  ASSERT_FALSE(Package::read(""));
}

TEST(Package, RefusesEncryptedAndDamagedParts) {
  const auto encrypted = Package::read(make_zip({{"a.xml", "<a/>"}}, testing::encrypted("secret")));
  ASSERT_FALSE(encrypted);
  EXPECT_TRUE(message(encrypted.error()).starts_with("a damaged part (")) << encrypted.error();

  std::vector<ZipEntry> long_part(1);
  long_part[0].name = "a.xml";
  for (int i = 0; i < 1000; ++i) long_part[0].content += std::to_string(i * 7919);
  std::string zip = make_zip(long_part);
  // Damage the compressed data of the first entry: it follows the 30-byte local header, the
  // name and the extra fields.
  const std::size_t data = 30 + testing::le(zip, 26, 2) + testing::le(zip, 28, 2);
  for (std::size_t i = data + 2; i < data + 10; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x5a);
  const auto damaged = Package::read(zip);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(message(damaged.error()).starts_with("a damaged part (")) << damaged.error();
}

TEST(Package, BoundsWhatItUnpacks) {
  // About 1 MB of archive that unpacks to 272 MiB; the same within the bound reads.
  const std::string bomb = testing::zeros_zip(17, 16u << 20);
  ASSERT_LT(bomb.size(), 2u << 20);
  ASSERT_TRUE(Package::read(testing::zeros_zip(2, 1u << 20)));
  const auto e = Package::read(bomb);
  ASSERT_FALSE(e);
  EXPECT_EQ(message(e.error()), "the file unpacks to more than 256 MiB");

  std::vector<ZipEntry> many;
  for (int i = 0; i <= 10000; ++i) many.push_back({"p" + std::to_string(i), ""});
  const auto too_many = Package::read(make_zip(many, testing::stored()));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(message(too_many.error()), "the file has more than 10,000 parts");
  many.pop_back();
  EXPECT_TRUE(Package::read(make_zip(many, testing::stored())));
}

TEST(Package, PartsAndTexts) {
  Package p;
  p.set("a.xml", "<a>1</a>");
  p.set("[Content_Types].xml", "<Types/>");
  p.set("b.xml", std::string("\xef\xbb\xbf<b/>"));
  p.set("a.xml", "<a>2</a>");  // keeps its place
  p.set("bad.xml", std::string("\xff\xfe", 2));
  EXPECT_EQ(names(p),
            (std::vector<std::string>{"a.xml", "[Content_Types].xml", "b.xml", "bad.xml"}));
  EXPECT_EQ(*p.text("a.xml"), "<a>2</a>");
  EXPECT_EQ(*p.text("b.xml"), "\xef\xbb\xbf<b/>");  // the mark stays
  EXPECT_EQ(message(p.text("word/document.xml").error()), "the file has no word/document.xml");
  EXPECT_EQ(message(p.text("bad.xml").error()), "bad.xml is not UTF-8");
  EXPECT_FALSE(p.text_opt("bad.xml"));
  EXPECT_FALSE(p.text_opt("none.xml"));
  EXPECT_TRUE(p.has("a.xml"));
  EXPECT_FALSE(p.has("A.xml"));
  p.parts.push_back(Part{"a.xml", "again", nullptr, false});
  p.remove("a.xml");
  p.remove("none.xml");
  EXPECT_EQ(names(p), (std::vector<std::string>{"[Content_Types].xml", "b.xml", "bad.xml"}));
  p.parts.push_back(Part{"b.xml", "twice", nullptr, false});
  const auto twice = p.write();
  ASSERT_FALSE(twice);
  EXPECT_EQ(message(twice.error()), "a second part named b.xml");

  // A part replaced while it was not whole XML fails the write: a change spliced into what
  // the reader guessed could garble what lies around it. New parts are not judged.
  Package cut;
  cut.set("x.xml", "<a><b>cut");
  cut.set("new.xml", "anything");
  EXPECT_TRUE(cut.write());
  cut.set("x.xml", "<a><b>mended</b></a>");
  const auto refused = cut.write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "x.xml is damaged (it ends inside an element or its tags do not match); VOK changes "
            "only office files it can read whole");
}

TEST(Package, NewPartsAreWrittenLast) {
  Package p;
  p.set("x.xml", "x");
  p.set("new.xml", "n");
  p.set("[Content_Types].xml", "t");
  const auto entries = central_directory(*p.write());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[1].name, "x.xml");
  EXPECT_EQ(entries[2].name, "new.xml");
}

TEST(Package, Relationships) {
  const std::string rels =
      "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Target=\"a.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"t\"/>"
      "<r:Relationship Id=\"rId5\" Type=\"t&amp;u\" Target=\"b.xml\" TargetMode=\"External\"/>"
      "</Relationships>";
  EXPECT_EQ(relationships(rels),
            (std::vector<Relationship>{{"rId1", "", "a.xml"}, {"rId5", "t&u", "b.xml"}}));
  EXPECT_EQ(next_rel_id(""), "rId1");
  EXPECT_EQ(next_rel_id(rels), "rId2");  // rId2 has no target, so it is no relationship
  EXPECT_EQ(next_rel_id("<Relationship Id=\"rId1\" Target=\"a\"/><Relationship Id=\"rId2\" "
                        "Target=\"a\"/><Relationship Id=\"rId5\" Target=\"a\"/>"),
            "rId3");
  EXPECT_EQ(next_rel_id("<Relationship Id=\"rId01\" Target=\"a\"/><Relationship Id=\"RID1\" "
                        "Target=\"a\"/>"),
            "rId1");
  EXPECT_EQ(rels_path("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(rels_path("a/b/c.xml"), "a/b/_rels/c.xml.rels");
  EXPECT_EQ(rels_path("doc.xml"), "_rels/doc.xml.rels");
}

TEST(Package, ContentTypeOverrides) {
  const std::string types = "<Types><Default Extension=\"xml\" ContentType=\"a\"/></Types>";
  EXPECT_EQ(add_override(types, "xl/sheet2.xml", "ct"),
            "<Types><Default Extension=\"xml\" ContentType=\"a\"/>"
            "<Override PartName=\"/xl/sheet2.xml\" ContentType=\"ct\"/></Types>");
  const std::string with = add_override(types, "xl/sheet2.xml", "ct");
  EXPECT_EQ(add_override(with, "xl/sheet2.xml", "other"), with);
  EXPECT_EQ(add_override("<Types/>", "a.xml", "ct"), "<Types/>");
  // The name and the content type are escaped, so they cannot add markup of their own.
  EXPECT_EQ(add_override("<Types></Types>", "a\"/><Override PartName=\"/x.xml", "c<t"),
            "<Types><Override PartName=\"/a&quot;/&gt;&lt;Override PartName=&quot;/x.xml\" "
            "ContentType=\"c&lt;t\"/></Types>");
  const std::string two =
      "<Types>\n<Override PartName=\"/a.xml\" ContentType=\"1\"/>\n"
      "<Override PartName=\"/a.xml\" ContentType=\"2\"/>\n</Types>";
  EXPECT_EQ(remove_override(two, "a.xml"),
            "<Types>\n\n<Override PartName=\"/a.xml\" ContentType=\"2\"/>\n</Types>");
  EXPECT_EQ(remove_override(two, "b.xml"), two);
}

TEST(Package, InsertsBeforeTheLastClosingTag) {
  EXPECT_EQ(insert_before_close("<a></a><a></a>", "a", "X"), "<a></a><a>X</a>");
  EXPECT_FALSE(insert_before_close("<a/>", "a", "X"));
  EXPECT_FALSE(insert_before_close("<x:a></x:a>", "a", "X"));
}

TEST(Package, ResolvesTargets) {
  struct Case {
    std::string_view base, target, expected;
  };
  const Case cases[] = {
      {"word/document.xml", "styles.xml", "word/styles.xml"},
      {"xl/worksheets/sheet1.xml", "../drawings/drawing1.xml", "xl/drawings/drawing1.xml"},
      {"", "word/document.xml", "word/document.xml"},
      {"xl/workbook.xml", "/xl/styles.xml", "xl/styles.xml"},
      {"word/document.xml", "../../x.xml", "x.xml"},
      {"word/document.xml", "./media/../media/image1.png", "word/media/image1.png"},
      {"xl/workbook.xml", "worksheets//sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "a%20b.xml", "xl/a%20b.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.base, c.target), c.expected) << c.target;
}

}  // namespace
}  // namespace vok_files::package

namespace vok_files::package {
namespace {

// Packages read against one budget hold what they unpacked until they go: a read that would
// pass it waits for another to go, and is refused when none goes in time.
TEST(Package, ReadsShareOneBudgetOfUnpackedBytes) {
  using namespace std::chrono_literals;
  const std::string three_mib = testing::zeros_zip(3, 1u << 20);  // three parts of 1 MiB
  UnpackedBudget budget(4u << 20, 100ms);
  auto first = Package::read(three_mib, budget);
  ASSERT_TRUE(first) << first.error();
  const auto refused = Package::read(three_mib, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the office files open at once are too large: try again when the others are done");
  // A copy shares the first one's share; it is given back once both are gone.
  std::optional<Package> copy = *first;
  first = std::unexpected(Error::format("gone"));
  EXPECT_FALSE(Package::read(three_mib, budget));
  UnpackedBudget patient(4u << 20, 10s);
  auto held = std::make_optional(*Package::read(three_mib, patient));
  copy.reset();
  EXPECT_TRUE(Package::read(three_mib, budget));
  // A read waiting for the budget goes on as soon as another package goes (whether it began
  // waiting before that or not).
  std::thread waiting([&] { EXPECT_TRUE(Package::read(three_mib, patient)); });
  held.reset();
  waiting.join();
}

// A part set in pieces (runs of a base text and text written anew) is written as the one text
// they make, and runs that follow each other are one piece.
TEST(Package, APartInPiecesIsWrittenAsItsWholeText) {
  Spliced pieces;
  pieces.keep(0, 3);
  pieces.keep(3, 2);  // follows the run before: the same piece
  pieces.add("<new/>");
  pieces.add("<more/>");
  pieces.keep(9, 4);
  pieces.keep(20, 0);
  EXPECT_EQ(pieces.pieces.size(), 3u);
  EXPECT_EQ(pieces.size, 22u);
  pieces.base = "<a><b/><c>xyz</c></a>";
  const std::string whole = pieces.joined(pieces.base);
  EXPECT_EQ(whole, "<a><b<new/><more/>>xyz");
  Package by_pieces, by_text;
  by_pieces.set("[Content_Types].xml", "<Types/>");
  by_text.set("[Content_Types].xml", "<Types/>");
  by_pieces.set_spliced("word/document.xml", pieces);
  by_text.set("word/document.xml", whole);
  EXPECT_FALSE(by_pieces.text_opt("word/document.xml"));
  EXPECT_EQ(*by_pieces.write(), *by_text.write());
  // Set again as a text, it is that text.
  by_pieces.set("word/document.xml", "<x/>");
  EXPECT_EQ(*by_pieces.text("word/document.xml"), "<x/>");
}

}  // namespace
}  // namespace vok_files::package
