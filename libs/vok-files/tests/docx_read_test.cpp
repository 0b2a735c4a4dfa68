// Reading Word documents: the parts, the body's elements and their spans, styles and their
// spacing, sections, numbering, and what each paragraph becomes.
#include <gtest/gtest.h>

#include "docx_fixture.hpp"
#include "vok_files/format/docx.hpp"

namespace vok_files::format::docx {
namespace {

using testing::document_package;
using testing::p;
using testing::r;

Doc read_doc(std::string_view body, const testing::DocOptions& o = {}) {
  auto doc = Doc::read(document_package(body, o));
  // A failed read is recorded but does not stop the test: the caller gets an empty Doc, so a test
  // that indexes `els` without checking its size first relies on the read having worked.
  EXPECT_TRUE(doc) << doc.error();
  return doc ? std::move(*doc) : Doc{};
}

// The block one paragraph reads as, as "kind level: text".
std::string block(std::string_view paragraph_xml, const testing::DocOptions& o = {}) {
  const Doc d = read_doc(paragraph_xml, o);
  // Input that does not read as exactly one block gives a string with the count, so the mismatch
  // shows up in the caller's comparison instead of as an access past the end of `els`.
  if (d.els.size() != 1) return "<" + std::to_string(d.els.size()) + " blocks>";
  const auto& b = d.els[0].block;
  // A block of type Other shows its label where the rest show their level, as in "other image: "
  // against "heading 2: T".
  return fmt::format(
      "{} {}: {}", b.kind.view_name(),
      b.kind.type == model::BlockKind::Type::Other ? b.kind.label : std::to_string(b.kind.level),
      b.text);
}

TEST(DocxRead, FindsTheMainPart) {
  // Without the root relationships the main part is still found at its usual path; once that part
  // is missing too, the read fails and the error names the path.
  auto no_rels = document_package(p(r("x")));
  no_rels.remove("_rels/.rels");
  auto d = Doc::read(std::move(no_rels));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->path, "word/document.xml");
  auto none = document_package("");
  none.remove("word/document.xml");
  EXPECT_EQ(Doc::read(std::move(none)).error().message(), "the file has no word/document.xml");
  auto no_body = document_package("");
  // A self-closed body is an error, whereas the open and close tags with nothing between them,
  // which document_xml("") writes, read as an empty document.
  no_body.set("word/document.xml", "<w:document><w:body/></w:document>");
  EXPECT_EQ(Doc::read(std::move(no_body)).error().message(), "the document has no body");
  const Doc empty = read_doc("");
  EXPECT_TRUE(empty.els.empty());
  const auto m = empty.model();
  EXPECT_TRUE(m.blocks.empty());
  // With no w:sectPr anywhere the model still has one section, with one inch on each side.
  EXPECT_EQ(m.section_margins, (std::vector<model::SectionMargins>{{1, 1, 1, 1}}));
  EXPECT_EQ(m.margin_top, 1.0);
  EXPECT_TRUE(Docx().read("junk").error().message().starts_with("not an Office file ("));
}

TEST(DocxRead, SpansGapsAndTail) {
  // What stands before a block is kept as that block's gap, and what follows the last block goes
  // to the tail, so text that is no block is not lost. The w:customXml is such text: its paragraph
  // gives no element, which is why two are expected and not three.
  const std::string body = p(r("one")) + "<w:bookmarkStart w:id=\"0\"/>" + p(r("two")) +
                           "<w:customXml>" + p(r("hidden")) +
                           "</w:customXml><w:bookmarkEnd w:id=\"0\"/>" +
                           "<w:sectPr><w:pgMar w:left=\"1800\"/></w:sectPr>";
  const Doc d = read_doc(body);
  ASSERT_EQ(d.els.size(), 2u);
  EXPECT_EQ(d.els[1].gap.of(d.xml), "<w:bookmarkStart w:id=\"0\"/>");
  EXPECT_EQ(d.els[1].span.of(d.xml), p(r("two")));
  EXPECT_EQ(d.tail.of(d.xml),
            "<w:customXml>" + p(r("hidden")) + "</w:customXml><w:bookmarkEnd w:id=\"0\"/>");
  ASSERT_TRUE(d.sect_pr);
  // The body's own section is held apart from the tail, which ends just before it.
  EXPECT_EQ(d.sect_pr->of(d.xml), "<w:sectPr><w:pgMar w:left=\"1800\"/></w:sectPr>");
  EXPECT_EQ(d.els[0].block.origin, 0u);
  EXPECT_EQ(d.els[1].block.origin, 1u);
  const auto m = d.model();
  // Margins are stored in twentieths of a point, 1440 to the inch: 1800 / 1440 = 1.25. The top
  // margin is not given, so it keeps the default of 1.
  EXPECT_EQ(m.margin_left, 1.25);
  EXPECT_EQ(m.margin_top, 1.0);
}

TEST(DocxRead, Sections) {
  const Doc d = read_doc(p(r("a"), "<w:sectPr><w:pgMar w:left=\"2880\" w:top=\"x\"/></w:sectPr>") +
                         p(r("b")) + "<w:sectPr><w:pgMar w:left=\"1440\"/></w:sectPr>");
  // The body's section must begin right where the second paragraph ends. A search that took the
  // first w:sectPr in the text would land inside the first paragraph.
  ASSERT_TRUE(d.sect_pr);
  EXPECT_EQ(d.sect_pr->start, d.els[1].span.end);  // the one inside a paragraph is not the body's
  const auto m = d.model();
  // The order is top, right, bottom, left. In the first section 2880 / 1440 gives a left margin of
  // 2, and the top value "x" does not parse, so it stays 1.
  EXPECT_EQ(m.section_margins, (std::vector<model::SectionMargins>{{1, 1, 1, 2}, {1, 1, 1, 1}}));
  // The sections disagree on the left margin (2 and 1), so the document has no single value for
  // it; both have 1 at the top, so that one is set.
  EXPECT_FALSE(m.margin_left);
  EXPECT_EQ(m.margin_top, 1.0);
}

TEST(DocxRead, SectionsNestedOrUnclosed) {
  // Each sectPr takes the first pgMar before its end, nesting counted: an outer section holding
  // an inner one takes the inner one's pgMar; one left open runs to the end of the text.
  std::vector<model::SectionMargins> got;
  // Traced by opening tag: the outer and inner sections both take 2880 (left 2), and the outer
  // one's own 720 is passed over. The self-closed section and the one holding w:a keep the
  // defaults, because the w:pgMar with top 2880 lies after the end of both. The last two are never
  // closed, so both reach the final w:pgMar, where 720 / 1440 gives a right margin of 0.5.
  section_margins(
      "<w:sectPr><w:x><w:sectPr><w:pgMar w:left=\"2880\"/></w:sectPr></w:x>"
      "<w:pgMar w:left=\"720\"/></w:sectPr><w:sectPr/><w:sectPr><w:a/></w:sectPr>"
      "<w:pgMar w:top=\"2880\"/><w:sectPr><w:sectPr><w:b></w:b><w:pgMar w:right=\"720\"/>",
      got);
  EXPECT_EQ(
      got,
      (std::vector<model::SectionMargins>{
          {1, 1, 1, 2}, {1, 1, 1, 2}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 0.5, 1, 1}, {1, 0.5, 1, 1}}));
  // A value that is not a finite number is one that does not parse.
  got.clear();
  section_margins("<w:sectPr><w:pgMar w:top=\"inf\" w:left=\"nan\" w:right=\"-INF\"/></w:sectPr>",
                  got);
  // Number parsers often accept "inf" and "nan"; here each has to fall back to 1, or a margin that
  // is not finite would reach the model.
  EXPECT_EQ(got, (std::vector<model::SectionMargins>{{1, 1, 1, 1}}));
}

TEST(DocxRead, Spacing) {
  const Doc d = read_doc(p(r("a"), "<w:spacing w:line=\"360\"/>") + p(r("b")) +
                         p(r("c"), "<w:pStyle w:val=\"A\"/>") +
                         p(r("d"), "<w:pStyle w:val=\"A\"/><w:spacing w:line=\"240\"/>") +
                         p(r("e", "<w:spacing w:val=\"-10\"/>")));
  const auto& a = d.els[0].block;
  // A w:line value counts in 240ths of a line: 360 / 240 = 1.5. The override flags are separate,
  // so giving the line spacing alone leaves the one for the space after unset.
  EXPECT_EQ(a.line_spacing, 1.5);
  EXPECT_TRUE(a.line_override);
  EXPECT_FALSE(a.after_override);
  const auto& b = d.els[1].block;
  // With no spacing of its own the paragraph takes the document defaults, 160 / 20 = 8 points and
  // 276 / 240 lines, and defaults do not count as overrides.
  EXPECT_EQ(b.paragraph_after, 8);
  EXPECT_DOUBLE_EQ(b.line_spacing, 276.0 / 240);
  EXPECT_FALSE(b.line_override || b.after_override || b.before_override || b.character_override);
  const auto& c = d.els[2].block;
  // Style A sets the space after (200 / 20 = 10 points) and inherits 480 / 240 = 2 lines from B.
  // Values that come from a style, even through its base, do set the override flags.
  EXPECT_EQ(c.line_spacing, 2.0);
  EXPECT_EQ(c.paragraph_after, 10);
  EXPECT_TRUE(c.line_override && c.after_override);
  EXPECT_EQ(d.els[3].block.line_spacing, 1.0);  // its own spacing wins
  // Character spacing comes from the run's properties, in twentieths of a point: -10 / 20 = -0.5.
  EXPECT_EQ(d.els[4].block.character_spacing, -0.5);
  EXPECT_TRUE(d.els[4].block.character_override);

  const Doc plain = read_doc(p(r("x")), testing::no_styles());
  // Without a styles part the prefix still has a value and the spacing falls back to 1.15 lines
  // and 8 points, the same figures as the fixture's defaults.
  EXPECT_EQ(plain.styles.prefix, "w:");
  EXPECT_TRUE(plain.styles.map.empty());
  EXPECT_EQ(plain.els[0].block.line_spacing, 1.15);
  EXPECT_EQ(plain.els[0].block.paragraph_after, 8);
}

TEST(DocxRead, Tables) {
  // The whole table is one element. Paragraphs of a cell are joined by line breaks, a table nested
  // in a cell adds its text to that cell, and a self-closed row stays as an empty row, so row
  // indexes match the file.
  const std::string cell2 = "<w:tc>" + p(r("x")) + p(r("y")) + "</w:tc>";
  const std::string nested = "<w:tc><w:tbl><w:tr><w:tc>" + p(r("in")) + "</w:tc></w:tr></w:tbl>" +
                             p(r("after")) + "</w:tc>";
  const Doc d =
      read_doc("<w:tbl><w:tblPr><w:tblW w:w=\"0\"/></w:tblPr><w:tr><w:tc>" + p(r("b", "<w:b/>")) +
               "</w:tc>" + cell2 + "</w:tr><w:tr/><w:tr>" + nested + "</w:tr></w:tbl>");
  ASSERT_EQ(d.els.size(), 1u);
  const auto& t = d.els[0].block;
  EXPECT_EQ(t.kind.type, model::BlockKind::Type::Table);
  // The first cell reads as "b" although its run is bold: cell text carries no Markdown markers.
  EXPECT_EQ(t.rows, (std::vector<std::vector<std::string>>{{"b", "x\ny"}, {}, {"in\nafter"}}));
  ASSERT_TRUE(d.els[0].ppr);
  // For a table, `ppr` holds the span of the table's properties rather than a paragraph's.
  EXPECT_EQ(d.els[0].ppr->of(d.xml), "<w:tblPr><w:tblW w:w=\"0\"/></w:tblPr>");
}

TEST(DocxRead, ContentControlsAndLists) {
  // A content control becomes a single block whatever it wraps, with its paragraphs joined by line
  // breaks.
  EXPECT_EQ(
      block("<w:sdt><w:sdtContent>" + p(r("Intro")) + p(r("Body")) + "</w:sdtContent></w:sdt>"),
      "other contents: Intro\nBody");
  // No numbering part exists in this package, so list 5 cannot be looked up and the item falls
  // back to a bullet. List id 0 means the paragraph is in no list, so the next case is a plain
  // paragraph.
  EXPECT_EQ(block(p(r("item"), "<w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"5\"/></w:numPr>")),
            "bullet 2: item");
  EXPECT_EQ(block(p(r("item"), "<w:numPr><w:numId w:val=\"0\"/></w:numPr>")), "paragraph 0: item");
  const std::string numbering =
      "<w:numbering><w:abstractNum w:abstractNumId=\"7\"><w:lvl w:ilvl=\"0\"><w:numFmt "
      "w:val=\"decimal\"/></w:lvl><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
      "</w:abstractNum><w:num w:numId=\"3\"><w:abstractNumId w:val=\"7\"/></w:num></w:numbering>";
  // List 3 points to the abstract list 7, whose level 0 is decimal and level 1 a bullet. The two
  // fallbacks differ: a level missing from a known list (4) is not a bullet, while an unknown list
  // (9) is one.
  const Doc d = read_doc("", testing::with_numbering(numbering));
  EXPECT_FALSE(d.lists.is_bullet("3", 0));
  EXPECT_TRUE(d.lists.is_bullet("3", 1));
  EXPECT_FALSE(d.lists.is_bullet("3", 4));
  EXPECT_TRUE(d.lists.is_bullet("9", 0));
  EXPECT_EQ(block(p(r("one"), "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"3\"/></w:numPr>"),
                  testing::with_numbering(numbering)),
            "numbered 0: one");
}

TEST(DocxRead, ParagraphKinds) {
  struct Case {
    std::string xml, expected;
  };
  // w:sz counts half-points, so 40 is a 20 point font.
  const std::string big_bold = "<w:b/><w:sz w:val=\"40\"/>";
  // Outline levels start at 0, so level 2 gives heading 3. A typed marker needs a space and some
  // text after it, and 1234 is not taken as a list number, so "1.x", "1234. x" and a bullet
  // followed by blanks stay paragraphs. A paragraph all in bold is a heading by its size: 40 gives
  // level 1, 32 level 2, and 27 remains a paragraph with bold markers. Neighbouring bold runs
  // share one pair of markers: **ab**, not **a****b**.
  const Case cases[] = {
      {p(""), "paragraph 0: "},
      {p("<w:r><w:drawing/></w:r>"), "other image: "},
      {p(r("T"), "<w:pStyle w:val=\"Heading2\"/>"), "heading 2: T"},
      {p(r("T"), "<w:pStyle w:val=\"Title\"/>"), "heading 1: T"},
      {p(r("T"), "<w:pStyle w:val=\"ListBullet\"/>"), "bullet 0: T"},
      {p(r("T"), "<w:pStyle w:val=\"Strong\"/>"), "paragraph 0: T"},  // a character style
      {p(r("T"), "<w:outlineLvl w:val=\"2\"/>"), "heading 3: T"},
      {p(r("T"), "<w:pStyle w:val=\"Missing\"/>"), "paragraph 0: T"},
      {p(r("\u2022 milk")), "bullet 0: milk"},
      {p(r("12) eggs")), "numbered 0: eggs"},
      {p(r("1234. x")), "paragraph 0: 1234. x"},
      {p(r("1.x")), "paragraph 0: 1.x"},
      {p(r("\u2022   ")), "paragraph 0: \u2022   "},
      {p(r("twenty characters ok", big_bold)), "heading 1: twenty characters ok"},
      {p(r("Sub", "<w:b/><w:sz w:val=\"32\"/>")), "heading 2: Sub"},
      {p(r("twenty characters ok", "<w:b/><w:sz w:val=\"27\"/>")),
       "paragraph 0: **twenty characters ok**"},
      {p(r("a", "<w:b/>") + r("b", "<w:b/>")), "paragraph 0: **ab**"},
      {p(r("a", "<w:b/>") + r("b")), "paragraph 0: **a**b"},
      {p(r("off", "<w:b w:val=\"false\"/>") + r("on", "<w:i w:val=\"1\"/>")),
       "paragraph 0: off*on*"},
      {p("<w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:br w:type=\"textWrapping\"/><w:t>c</w:t><w:br "
         "w:type=\"page\"/><w:tab/><w:t>d</w:t></w:r>",
         "<w:tabs><w:tab w:val=\"left\"/></w:tabs>"),
       "paragraph 0: a\nb\nc\td"},
      {p("<w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r>"),
       "paragraph 0: kept"},
      {p(r("**Bold**", "<w:b/>"), "<w:pStyle w:val=\"Heading1\"/>"), "heading 1: **Bold**"},
  };
  // Each case goes through block() with the default styles. In the long run case the page break
  // adds nothing, the other breaks add a line break each, and the tab stop inside w:tabs is a
  // property, so just the run's own w:tab becomes a tab character. Deleted text and field
  // instructions are left out.
  for (const auto& c : cases) EXPECT_EQ(block(c.xml), c.expected) << c.xml;
}

TEST(DocxRead, HeadingStyleChains) {
  std::string styles = fmt::format("<w:styles xmlns:w=\"{}\">", testing::kWord);
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"H9", "heading 9"}, {"H0", "heading 0"}, {"Deep0", "heading 4"}})
    styles += fmt::format(
        "<w:style w:type=\"paragraph\" w:styleId=\"{}\"><w:name w:val=\"{}\"/></w:style>", id,
        name);
  // Deep1 to Deep6 each rest on the one before, and their own name "x" says nothing, so the
  // heading can be found only by walking down to Deep0. They carry no w:type and still serve as
  // paragraph styles.
  for (int i = 1; i <= 6; ++i)
    styles += fmt::format(
        "<w:style w:styleId=\"Deep{}\"><w:name w:val=\"x\"/><w:basedOn "
        "w:val=\"Deep{}\"/></w:style>",
        i, i - 1);
  styles += "</w:styles>";
  testing::DocOptions o;
  o.styles = styles;
  // Levels outside the range are brought into 1 to 6: 9 becomes 6 and 0 becomes 1.
  EXPECT_EQ(block(p(r("T"), "<w:pStyle w:val=\"H9\"/>"), o), "heading 6: T");
  EXPECT_EQ(block(p(r("T"), "<w:pStyle w:val=\"H0\"/>"), o), "heading 1: T");
  EXPECT_EQ(block(p(r("T"), "<w:pStyle w:val=\"Deep5\"/>"), o), "heading 4: T");  // six styles
  // From Deep6 the named style would be the seventh looked at, one past the bound, so the
  // paragraph stays plain. Such a bound also ends the walk when styles are based on each other in
  // a circle.
  EXPECT_EQ(block(p(r("T"), "<w:pStyle w:val=\"Deep6\"/>"), o), "paragraph 0: T");
}

TEST(DocxRead, TypedMarkersAndRunProperties) {
  const Doc d = read_doc(p(r("1. first", "<w:sz w:val=\"20\"/>")));
  // The typed marker is taken off the text but kept in `prefix`, so prefix and text together still
  // give what the file holds.
  EXPECT_EQ(d.els[0].prefix, "1. ");
  EXPECT_EQ(d.els[0].block.text, "first");
  ASSERT_TRUE(d.els[0].rpr);
  EXPECT_EQ(d.els[0].rpr->of(d.xml), "<w:rPr><w:sz w:val=\"20\"/></w:rPr>");
  // on() takes the attributes of a switch such as w:b: the element's presence alone turns it on,
  // and "false" or "0" turns it off.
  EXPECT_TRUE(on(""));
  EXPECT_TRUE(on(" w:val=\"1\""));
  EXPECT_FALSE(on(" w:val=\"false\""));
  EXPECT_FALSE(on(" w:val=\"0\""));
  EXPECT_EQ(content_text("<w:tc>" + p(r("a")) + p(r("b")) + "</w:tc>", d.styles, d.lists), "a\nb");
}

}  // namespace
}  // namespace vok_files::format::docx

namespace vok_files::format::docx {
namespace {

// A view of a document whose main part the package left packed reads it as a stream: the
// model is the one a read of the whole part gives (kinds, spacing from the styles, sections
// in paragraphs and at the body's end, what lies between blocks), and the styles, left packed
// too when they are large, are unpacked for it.
TEST(DocxRead, AViewReadsALargeMainPartAsAStream) {
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    body += p(r(fmt::format("Paragraph {} with some text to make the part larger", i)));
    // This holds for i = 0, 700, 1400, 2100 and 2800, so five headings with a section of their
    // own, each followed by a bookmark, are spread over the stream.
    if (i % 700 == 0)
      body +=
          "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/><w:sectPr><w:pgMar w:top=\"2880\"/>"
          "</w:sectPr></w:pPr><w:r><w:t>Head</w:t></w:r></w:p><w:bookmarkStart w:id=\"1\"/>";
  }
  body += "<w:tbl><w:tr><w:tc>" + p(r("cell")) +
          "</w:tc></w:tr></w:tbl><w:sectPr><w:pgMar "
          "w:left=\"720\"/></w:sectPr>";
  const auto bytes = *testing::document_package(body).write();
  // The read of the whole part is the reference; both sides use the view's block bound, so the
  // models can be compared as they are.
  const auto whole = Doc::read(*package::Package::read(bytes), kViewBlocks, true);
  ASSERT_TRUE(whole) << whole.error();
  // The styles part is smaller than 16 KiB but larger than 100 bytes, so the second round covers
  // styles that stay packed along with the main part.
  for (const std::uint64_t leave_over : {std::uint64_t{16} << 10, std::uint64_t{100}}) {
    auto packed = package::Package::read(bytes, package::UnpackedBudget::process(), leave_over);
    ASSERT_TRUE(packed) << packed.error();
    std::size_t left = 0;
    for (const auto& part : packed->parts) left += part.packed;
    // If nothing had stayed packed, the comparison below would pass without testing the stream.
    EXPECT_GE(left, 1u) << leave_over;
    const auto streamed = Doc::view(std::move(*packed), bytes);
    ASSERT_TRUE(streamed) << streamed.error();
    // A streamed Doc keeps no text of the main part, so its spans cannot be resolved against `xml`
    // as the tests above do.
    EXPECT_TRUE(streamed->xml.empty());
    EXPECT_EQ(streamed->model(), whole->model()) << leave_over;
  }
}

// A streamed view holds the first blocks and counts the rest, as a read of the whole part does.
TEST(DocxRead, AStreamedViewCountsTheBlocksPastItsBound) {
  std::string body;
  for (std::size_t i = 0; i < kViewBlocks + 5; ++i) body += p(r("x"));
  const auto bytes = *testing::document_package(body).write();
  // The limit of 1 KiB is far below the size of the main part, which forces the streamed path.
  auto packed = package::Package::read(bytes, package::UnpackedBudget::process(), 1u << 10);
  const auto streamed = Doc::view(std::move(*packed), bytes);
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(streamed->els.size(), kViewBlocks);
  EXPECT_EQ(streamed->unread, 5u);
  // The public reader must carry the same count into the model, so a caller can tell that blocks
  // were left out.
  const auto read = Docx().read(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::get<model::Document>(*read).unread_blocks, 5u);
}

}  // namespace
}  // namespace vok_files::format::docx

namespace vok_files::format::docx {
namespace {

// A streamed view holds what its window holds: a paragraph larger than the budget leaves is
// refused, not read into memory nobody counts.
TEST(DocxRead, AStreamedViewHoldsItsWindowFromTheBudget) {
  const std::string big = p(r(std::string(12u << 20, 'x')));
  // A run of one repeated letter packs to very little, so the archive stays small while the
  // paragraph unpacks to 12 MiB, more than the whole budget of 8 MiB.
  const auto bytes = *testing::document_package(p(r("small")) + big).write();
  package::UnpackedBudget budget(8u << 20, std::chrono::milliseconds(0));
  auto packed = package::Package::read(bytes, budget, 1u << 20);
  // Opening the package has to succeed: the large part stays packed, so nothing that size is
  // charged until the view streams it. The refusal must then come from the view.
  ASSERT_TRUE(packed) << packed.error();
  const auto streamed = Doc::view(std::move(*packed), bytes);
  ASSERT_FALSE(streamed);
  // The message names the whole budget, 8 MiB, and not what was left of it at that moment.
  EXPECT_EQ(streamed.error().message(),
            "the file is too large to open here: it would need more than 8 MiB");
  package::UnpackedBudget roomy(64u << 20, std::chrono::milliseconds(0));
  // The same bytes under a separate budget of 64 MiB read in full, which shows that the size
  // limit, and not the input, caused the refusal.
  auto fits = Doc::view(*package::Package::read(bytes, roomy, 1u << 20), bytes);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->els.size(), 2u);
}

}  // namespace
}  // namespace vok_files::format::docx
