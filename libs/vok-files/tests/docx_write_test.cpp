// Writing Word documents: unchanged elements copied byte for byte, changed blocks rendered
// with the properties they keep, lists, tables, margins, the styles' defaults, numbering,
// the element operations, and new documents.
#include <gtest/gtest.h>

#include "docx_fixture.hpp"
#include "sheet_fixture.hpp"
#include "vok_files/format/docx.hpp"

namespace vok_files::format::docx {
namespace {

using testing::document_package;
using testing::edits;
using testing::p;
using testing::r;

// The outcome of one edit, reopened from the written bytes so that the tests check what a reader
// of the file would get. After a failed edit both members stay empty, and the comparisons that
// follow fail on their own.
struct Written {
  package::Package package;
  std::string body;  // the inside of the written body element
  std::string part(std::string_view name) const {
    for (const auto& x : package.parts)
      if (x.name == name) return x.content;
    return "<none>";
  }
};

// Runs the whole round trip: the package is written to bytes, edited as bytes and read back. The
// check is an EXPECT because a gtest ASSERT can't be used in a function that returns a value; the
// early return takes its place.
Written edited(const package::Package& in, std::string_view edit_json) {
  const auto out = Docx().edit(*in.write(), edits(edit_json));
  EXPECT_TRUE(out) << out.error();
  Written w;
  if (!out) return w;
  w.package = *package::Package::read(*out);
  const std::string main = w.part("word/document.xml");
  // 8 is the length of "<w:body>", so the slice starts just behind the tag. The main part must use
  // the w: prefix and a body tag without attributes. Searching the closing tag from the end keeps
  // everything before the last one in the slice.
  const std::size_t open = main.find("<w:body>") + 8;
  w.body = main.substr(open, main.rfind("</w:body>") - open);
  return w;
}

// Wraps the body in a fixture package first; the options choose, for example, which styles part
// goes with it.
Written edited(std::string_view body, std::string_view edit_json,
               const testing::DocOptions& o = {}) {
  return edited(document_package(body, o), edit_json);
}

TEST(DocxWrite, KeepsEveryUntouchedByte) {
  const std::string one = p(r("One", "<w:color w:val=\"FF0000\"/>"), "<w:jc w:val=\"center\"/>");
  // Neither the bookmark nor the XML comment counts as a block, so "Two" is still block 2 in the
  // edits below.
  const std::string between = "<w:bookmarkStart w:id=\"1\" w:name=\"b\"/><!-- a comment -->";
  const std::string three = p("<w:r><w:t xml:space=\"preserve\">Three </w:t></w:r>");
  const std::string sect = "<w:sectPr><w:pgMar w:top=\"1440\"/></w:sectPr>";
  const Written w =
      edited(one + between + p(r("Two")) + three + sect, R"({"block": 2, "text": "Deux"})");
  // Only the paragraph of block 2 differs. The colour, the alignment, the trailing space in "Three
  // " and the section properties around it must come back exactly as they went in.
  EXPECT_EQ(w.body, one + between + "<w:p><w:r><w:t xml:space=\"preserve\">Deux</w:t></w:r></w:p>" +
                        three + sect);
  // Deleting keeps the material around the deleted element.
  const Written d = edited(one + between + p(r("Two")) + three + sect, R"({"delete": 2})");
  EXPECT_EQ(d.body, one + between + three + sect);
  // An edit that changes nothing writes the main part as it was.
  const auto in = document_package(one + between + three + sect);
  // The text is found but replaced by itself, so the main part must equal the fixture's XML, and
  // the styles part must be left alone as well.
  const Written same = edited(in, R"({"find": "One", "replace": "One"})");
  EXPECT_EQ(same.part("word/document.xml"), testing::document_xml(one + between + three + sect));
  EXPECT_EQ(same.part("word/styles.xml"), testing::word_styles());
  // What follows the section properties up to the body's end is kept too.
  const std::string after = "<w:bookmarkEnd w:id=\"1\"/>\n  ";
  const Written kept = edited(one + three + sect + after, R"({"block": 1, "text": "Uno"})");
  EXPECT_TRUE(kept.body.ends_with(three + sect + after)) << kept.body;
  EXPECT_NE(kept.body.find("Uno"), std::string::npos) << kept.body;
}

// Each case replaces a block's text and checks which properties survive. The answer depends on the
// kind of block before and after: paragraph to heading, paragraph to paragraph, and heading to
// heading.
TEST(DocxWrite, KeptProperties) {
  // The two runs differ on purpose: the first has bold and a colour, the second has neither. The
  // output therefore shows that the properties come from the first run.
  const std::string bold_first =
      p(r("Old", "<w:b/><w:color w:val=\"00FF00\"/>") + r(" text"), "<w:jc w:val=\"right\"/>");
  // A paragraph turned into a heading loses its pPr but keeps its first run's properties whole.
  const Written h = edited(bold_first, R"({"block": 1, "text": "# New"})");
  EXPECT_EQ(h.body,
            "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:rPr><w:b/><w:color "
            "w:val=\"00FF00\"/></w:rPr><w:t xml:space=\"preserve\">New</w:t></w:r></w:p>");
  // A paragraph that stays one keeps its pPr; bold and italic come from the new Markdown only.
  const Written q = edited(bold_first, R"({"block": 1, "text": "plain and **bold**"})");
  // The colour goes to both new runs, while the old bold is dropped from "plain and " and returns
  // on "bold" because of the asterisks.
  EXPECT_EQ(q.body,
            "<w:p><w:pPr><w:jc w:val=\"right\"/></w:pPr><w:r><w:rPr><w:color w:val=\"00FF00\"/>"
            "</w:rPr><w:t xml:space=\"preserve\">plain and </w:t></w:r><w:r><w:rPr><w:b/><w:color "
            "w:val=\"00FF00\"/></w:rPr><w:t xml:space=\"preserve\">bold</w:t></w:r></w:p>");
  // A heading whose text changed keeps its pPr and its bold run properties.
  const std::string heading = p(r("Title", "<w:b/>"), "<w:pStyle w:val=\"Heading1\"/>");
  const Written t = edited(heading, R"({"block": 1, "text": "# Better"})");
  // The new Markdown has no asterisks, yet the bold stays. In a heading it counts as part of the
  // look, not as emphasis in the text.
  EXPECT_EQ(t.body,
            "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t "
            "xml:space=\"preserve\">Better</w:t></w:r></w:p>");
  // A typed marker stays in front of the new text.
  const Written m = edited(p(r("1. first")), R"({"block": 1, "text": "1. premier"})");
  // The "1." here is plain text in the paragraph and not Word numbering, so the result must have
  // no w:numPr, even though the new text reads like a Markdown list item.
  EXPECT_EQ(m.body, "<w:p><w:r><w:t xml:space=\"preserve\">1. premier</w:t></w:r></w:p>");
}

TEST(DocxWrite, Headings) {
  // Without styles to refer to, a heading carries its look itself. The outline level counts from
  // 0, so "##" gives 1, and w:sz is in half-points, so 28 is 14 pt and 32 is 16 pt.
  const Written w = edited("", R"({"after": 0, "text": "## Two\n\n# One"})", testing::no_styles());
  EXPECT_EQ(w.body,
            "<w:p><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"28\"/>"
            "</w:rPr><w:t xml:space=\"preserve\">Two</w:t></w:r></w:p><w:p><w:pPr><w:outlineLvl "
            "w:val=\"0\"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val=\"32\"/></w:rPr><w:t "
            "xml:space=\"preserve\">One</w:t></w:r></w:p>");
  // The one style is named "Title" but has the id "T". The heading must find it by name and write
  // its id, and then needs no bold, size or outline level of its own.
  testing::DocOptions title_only;
  title_only.styles = fmt::format(
      "<w:styles xmlns:w=\"{}\"><w:style w:styleId=\"T\"><w:name "
      "w:val=\"Title\"/></w:style></w:styles>",
      testing::kWord);
  EXPECT_EQ(edited("", R"({"after": 0, "text": "# One"})", title_only).body,
            "<w:p><w:pPr><w:pStyle w:val=\"T\"/></w:pPr><w:r><w:t "
            "xml:space=\"preserve\">One</w:t></w:r></w:p>");
}

TEST(DocxWrite, ListsAndNumbering) {
  // The five items are, in order: bullet a, number one, nested one.one, bullet b, number again.
  // The indices passed to num_of below follow this order, counting from 0.
  const Written w =
      edited("", R"({"after": 0, "text": "- a\n1. one\n  1. one.one\n- b\n1. again"})");
  const std::string body = w.body;
  // Returns the numId of the nth list item. 16 is the length of the searched text up to and
  // including the opening quote, so each round leaves the position on the first digit, and the
  // value runs to the next quote.
  const auto num_of = [&](std::size_t nth) {
    std::size_t at = 0;
    for (std::size_t i = 0; i <= nth; ++i) at = body.find("<w:numId w:val=\"", at) + 16;
    return body.substr(at, body.find('"', at) - at);
  };
  EXPECT_EQ(num_of(0), num_of(3));  // the bullets share one definition
  EXPECT_EQ(num_of(1), num_of(2));  // consecutive numbered items at levels 0 and 1 share one
  EXPECT_NE(num_of(1), num_of(4));  // numbering restarts after a bullet
  EXPECT_NE(num_of(0), num_of(1));
  // The two spaces before "1. one.one" make it level 1, which is written as w:ilvl while the numId
  // stays that of its parent item.
  EXPECT_NE(body.find("<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"1\"/>"),
            std::string::npos);
  const std::string numbering = w.part("word/numbering.xml");
  EXPECT_NE(numbering.find("<w:abstractNum w:abstractNumId=\"0\">"), std::string::npos);
  // A part added to the package must also be named by a relationship and by a content type.
  // Without these two entries the numbering part would exist but a reader couldn't reach it by the
  // format's rules.
  EXPECT_NE(w.part("word/_rels/document.xml.rels")
                .find("Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                      "numbering\" Target=\"numbering.xml\""),
            std::string::npos);
  EXPECT_NE(w.part("[Content_Types].xml").find("/word/numbering.xml"), std::string::npos);
}

TEST(DocxWrite, ATableWrittenAnewIsBounded) {
  // One wide row among many short ones: written, every row would be as wide as the widest.
  const std::size_t columns = 1000, rows = kTableCells / columns + 1;
  std::string text = "|";
  for (std::size_t c = 0; c < columns; ++c) text += " h |";
  text += "\n";
  for (std::size_t r = 1; r < rows; ++r) text += "| x |\n";
  const auto made = Docx().create(model::Content(text));
  ASSERT_FALSE(made);
  // The limit is spelled out as 500000 in the expected text, so a change of kTableCells must be
  // made here too.
  EXPECT_EQ(made.error().message(),
            fmt::format("a table of {} rows and 1000 columns is {} cells; VOK writes tables of "
                        "up to 500000 cells",
                        rows, rows * columns));
  // One that fits is written, its short rows padded.
  std::string small = "| a | b |\n| c |\n";
  const auto fits = Docx().create(model::Content(small));
  ASSERT_TRUE(fits) << fits.error();
}

TEST(DocxWrite, ANewNumberingPartIsReachedFromAnEmptyRelationshipsTag) {
  // The main part's relationships written as one empty tag are opened for the numbering's.
  auto in = document_package("", testing::no_styles());
  // A self-closing tag has no place for a child, so adding the relationship means turning it into
  // an opening and a closing tag while keeping its namespace.
  in.set("word/_rels/document.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>");
  const Written w = edited(in, R"({"after": 0, "text": "- a"})");
  EXPECT_NE(w.body.find("<w:numId w:val=\"1\"/>"), std::string::npos) << w.body;
  // With no relationships yet, the new one takes the first id, rId1. The whole part is compared,
  // so nothing else may be added to it.
  EXPECT_EQ(w.part("word/_rels/document.xml.rels"),
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "numbering\" Target=\"numbering.xml\"/></Relationships>");
}

// Calls the list definitions directly, without a document. The argument picks numbered (true) or
// bulleted (false), the result is the new numId, and nums maps each numId to its abstract
// definition.
TEST(DocxWrite, AddsListDefinitions) {
  Lists lists;
  EXPECT_EQ(lists.add(false), "1");
  EXPECT_EQ(lists.nums.at("1"), "0");
  const std::string& xml = *lists.xml;
  // Level 4 is the fifth level, so its indent is 5 * 720 = 3600 twips with a hanging indent of
  // 360.
  EXPECT_NE(
      xml.find("<w:lvl w:ilvl=\"4\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText "
               "w:val=\"\u25e6\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"3600\" "
               "w:hanging=\"360\"/></w:pPr></w:lvl>"),
      std::string::npos);
  // The format's schema wants the abstract definitions ahead of the w:num elements, so a new one
  // can't simply be appended at the end.
  EXPECT_LT(xml.find("<w:abstractNum "), xml.find("<w:num "));
  EXPECT_TRUE(lists.changed);
  EXPECT_EQ(lists.add(true), "2");
  // In a level's text the placeholders count from 1 while w:ilvl counts from 0, hence "%5." at
  // level 4.
  EXPECT_NE(lists.xml->find("<w:numFmt w:val=\"lowerLetter\"/><w:lvlText w:val=\"%5.\"/>"),
            std::string::npos);
  Lists more;
  more.xml = "<w:numbering><w:num w:numId=\"1\"/></w:numbering>";
  // New ids are one above the highest in use: 2 gives numId 3, and 4 gives abstract id 5. The pair
  // that isn't numeric is passed over instead of failing the call.
  more.nums = {{"1", "4"}, {"2", "4"}, {"x", "y"}};
  EXPECT_EQ(more.add(true), "3");
  EXPECT_EQ(more.nums.at("3"), "5");
  // The new abstract definition goes in front of the w:num already there, which keeps the order
  // checked above for an existing part too.
  EXPECT_TRUE(more.xml->starts_with("<w:numbering><w:abstractNum w:abstractNumId=\"5\">"));
  Lists foreign;
  // The root has a prefix other than w:, so there is no place for the definition, and add reports
  // that instead of writing elements under the wrong prefix.
  foreign.xml = "<n:numbering></n:numbering>";
  EXPECT_FALSE(foreign.add(true));
}

TEST(DocxWrite, Tables) {
  // The \n and \t inside the raw string are JSON escapes, so the edit receives real line breaks
  // and a tab. The tab lies inside a cell and must become a w:tab between two texts.
  const Written w =
      edited("", R"({"after": 0, "text": "| a | b | c |\n| --- | --- | --- |\n| x\ty |"})");
  const std::string& b = w.body;
  EXPECT_NE(b.find("<w:tblStyle"), 0u);
  // The columns share a width of 9000 twips equally, here 9000 / 3 = 3000.
  EXPECT_NE(b.find("<w:tblGrid><w:gridCol w:w=\"3000\"/><w:gridCol w:w=\"3000\"/><w:gridCol "
                   "w:w=\"3000\"/></w:tblGrid>"),
            std::string::npos)
      << b;
  EXPECT_NE(
      b.find("<w:tc><w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr><w:p><w:r><w:rPr><w:b/>"
             "</w:rPr><w:t xml:space=\"preserve\">a</w:t></w:r></w:p></w:tc>"),
      std::string::npos)
      << b;
  EXPECT_NE(
      b.find("<w:t xml:space=\"preserve\">x</w:t><w:tab/><w:t xml:space=\"preserve\">y</w:t>"),
      std::string::npos)
      << b;
  // The short row is padded with empty cells.
  EXPECT_NE(
      b.find("<w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr><w:p></w:p></w:tc></w:tr>"),
      std::string::npos)
      << b;
  Doc doc = *Doc::read(document_package(""));
  // 9000 / 7 is 1285.7, and the width is cut to 1285, not rounded up.
  const auto seven = model::Block{
      std::nullopt, "", {{"1", "2", "3", "4", "5", "6", "7"}}, model::BlockKind::table()};
  EXPECT_NE(doc.render(seven, std::nullopt, std::nullopt, {seven}, 0).find("w:w=\"1285\""),
            std::string::npos);
  // A table without rows still gets a grid of one column at the full 9000, so the column count
  // never becomes a divisor of zero.
  const auto none = model::Block{std::nullopt, "", {}, model::BlockKind::table()};
  EXPECT_NE(doc.render(none, std::nullopt, std::nullopt, {none}, 0)
                .find("<w:tblGrid><w:gridCol w:w=\"9000\"/></w:tblGrid></w:tbl>"),
            std::string::npos);
  EXPECT_EQ(
      runs("w:", "a\nb", ""),
      "<w:r><w:t xml:space=\"preserve\">a</w:t><w:br/><w:t xml:space=\"preserve\">b</w:t></w:r>");
}

TEST(DocxWrite, Margins) {
  const std::string sect = "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>";
  // Margins are given in inches and written in twips, 1440 to the inch, so 2 becomes 2880. The
  // section has no margins yet, so the other three sides are filled in with one inch each.
  const Written top = edited(p(r("x")) + sect, R"({"layout": {"margin_top": 2}})");
  EXPECT_NE(
      top.body.find("<w:sectPr><w:pgSz w:w=\"11906\"/><w:pgMar w:top=\"2880\" w:right=\"1440\" "
                    "w:bottom=\"1440\" w:left=\"1440\"/></w:sectPr>"),
      std::string::npos)
      << top.body;
  const Written left =
      edited(p(r("x")) + "<w:sectPr><w:pgMar w:top=\"1000\" w:left=\"1440\"/></w:sectPr>",
             R"({"layout": {"margin_left": 1.25}})");
  EXPECT_NE(left.body.find("w:left=\"1800\""), std::string::npos) << left.body;
  // This body has no section properties at all, so they are created to hold the margins; 1.5 *
  // 1440 = 2160.
  const Written none = edited(p(r("x")), R"({"layout": {"margin_right": 1.5}})");
  EXPECT_NE(none.body.find("<w:sectPr><w:pgMar w:top=\"1440\" w:right=\"2160\" w:bottom=\"1440\" "
                           "w:left=\"1440\"/></w:sectPr>"),
            std::string::npos)
      << none.body;
  // Section margins for two sections of a document of three are ignored for the single sides.
  const std::string three =
      p(r("a"), "<w:sectPr/>") + p(r("b"), "<w:sectPr/>") + p(r("c")) + "<w:sectPr/>";
  const Written mismatch = edited(
      three,
      R"({"layout": {"margin_top": 0.5, "section_margins": [{"top": 1, "right": 1, "bottom": 1, "left": 1}, {"top": 1, "right": 1, "bottom": 1, "left": 1}]}})");
  std::size_t count = 0;
  // Stepping one past each match lets the search move on. The count is 3 when the 0.5 inch margin
  // (720 twips) reached each section and the list of two was left out.
  for (std::size_t at = 0; (at = mismatch.body.find("w:top=\"720\"", at)) != std::string::npos;
       ++at)
    ++count;
  EXPECT_EQ(count, 3u) << mismatch.body;
}

TEST(DocxWrite, MarginsTheFileGivesOutOfRange) {
  // A side the request leaves takes the document's margin: one far past any page is written as
  // a whole number of twips, never as an overflowed one.
  const Written far =
      edited(p(r("x")) + "<w:sectPr><w:pgMar w:top=\"1e300\" w:left=\"inf\"/></w:sectPr>",
             R"({"layout": {"margin_right": 1}})");
  // This is the smallest signed 64-bit number, a common result of converting a value that is too
  // large. For the infinite left side the check below expects the one inch default instead.
  EXPECT_EQ(far.body.find("-9223372036854775808"), std::string::npos) << far.body;
  EXPECT_NE(far.body.find("w:left=\"1440\""), std::string::npos) << far.body;
  EXPECT_NE(far.body.find("w:right=\"1440\""), std::string::npos) << far.body;
}

TEST(DocxWrite, StyleDefaults) {
  // Line spacing is written in 240ths of a line, so 1.5 gives 360. The 160 after the paragraph
  // comes from the fixture's styles and must survive the change.
  const Written line = edited(p(r("x")), R"({"layout": {"line_spacing": 1.5}})");
  EXPECT_NE(line.part("word/styles.xml")
                .find("<w:spacing w:after=\"160\" w:line=\"360\" w:lineRule=\"auto\"/>"),
            std::string::npos)
      << line.part("word/styles.xml");
  // Paragraph spacing is in twentieths of a point, so 12 gives 240, and this time it is the line
  // value of 276 that must stay.
  const Written after = edited(p(r("x")), R"({"layout": {"paragraph_after": 12}})");
  EXPECT_NE(after.part("word/styles.xml")
                .find("<w:spacing w:after=\"240\" w:line=\"276\" w:lineRule=\"auto\"/>"),
            std::string::npos);
  // Where the part has no defaults, they are made; rounding is half away from zero.
  testing::DocOptions bare;
  bare.styles = fmt::format("<w:styles xmlns:w=\"{}\"><w:docDefaults/></w:styles>", testing::kWord);
  // 0.025 pt is half a twentieth, so the two values fall exactly between whole numbers: 0.5
  // becomes 1 and -0.5 becomes -1. The empty w:docDefaults tag is opened, with paragraph defaults
  // before run defaults.
  const Written made = edited(
      p(r("x")), R"({"layout": {"paragraph_before": 0.025, "character_spacing": -0.025}})", bare);
  EXPECT_EQ(made.part("word/styles.xml"),
            fmt::format("<w:styles xmlns:w=\"{}\"><w:docDefaults><w:pPrDefault><w:pPr><w:spacing "
                        "w:before=\"1\"/></w:pPr></w:pPrDefault><w:rPrDefault><w:rPr><w:spacing "
                        "w:val=\"-1\"/></w:rPr></w:rPrDefault></w:docDefaults></w:styles>",
                        testing::kWord));
  // With no styles part to change, one is created, and as with numbering it needs its relationship
  // and its content type.
  const Written created =
      edited(p(r("x")), R"({"layout": {"line_spacing": 2}})", testing::no_styles());
  EXPECT_NE(created.part("word/styles.xml").find("<w:spacing w:line=\"480\" w:lineRule=\"auto\"/>"),
            std::string::npos);
  EXPECT_NE(created.part("word/_rels/document.xml.rels")
                .find("relationships/styles\" Target=\"styles.xml\""),
            std::string::npos);
  EXPECT_NE(created.part("[Content_Types].xml").find("<Override PartName=\"/word/styles.xml\""),
            std::string::npos);
}

TEST(DocxWrite, ElementOperations) {
  EXPECT_EQ(set_xml_attr("<w:spacing/>", "w:val", "20"), "<w:spacing w:val=\"20\"/>");
  // An existing value is replaced in place, and the space before the end of the tag shows that the
  // rest isn't rewritten.
  EXPECT_EQ(set_xml_attr("<w:spacing w:val=\"1\" />", "w:val", "20"), "<w:spacing w:val=\"20\" />");
  // The attribute is matched by its local name, whatever its prefix, so x:top is updated and no
  // second w:top appears. The given prefix is used when the attribute has to be added, as in the
  // next check.
  EXPECT_EQ(set_local_attr("<w:pgMar x:top=\"1\"/>", "w:", "top", "2"), "<w:pgMar x:top=\"2\"/>");
  EXPECT_EQ(set_local_attr("<w:pgMar/>", "w:", "top", "2"), "<w:pgMar w:top=\"2\"/>");
  // A self-closing element is split into two tags, and the blanks behind it stay outside. In an
  // element with content the child goes last.
  EXPECT_EQ(insert_xml_child("<w:rPr />  ", "<w:b/>"), "<w:rPr ><w:b/></w:rPr>  ");
  EXPECT_EQ(insert_xml_child("<w:rPr><w:i/></w:rPr>", "<w:b/>"), "<w:rPr><w:i/><w:b/></w:rPr>");
  EXPECT_EQ(prefix_for("<x:document/>", "document"), "x:");
  EXPECT_EQ(prefix_for("<document/>", "document"), "");
  // When the root isn't the element asked for, the usual w: prefix is the fallback; an empty
  // result means a document that uses the default namespace.
  EXPECT_EQ(prefix_for("<a/>", "document"), "w:");
}

TEST(DocxWrite, CreatesDocuments) {
  const auto bytes = Docx().create(model::Content(std::string("# Plan\n\n- milk\n- eggs\n")));
  ASSERT_TRUE(bytes) << bytes.error();
  const auto pkg = *package::Package::read(*bytes);
  std::vector<std::string> names;
  for (const auto& part : pkg.parts) names.push_back(part.name);
  // The order of the parts is compared as well as their names. Here the numbering part follows the
  // main part.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                             "word/_rels/document.xml.rels", "word/styles.xml",
                                             "word/document.xml", "word/numbering.xml"}));
  std::string main;
  for (const auto& part : pkg.parts)
    if (part.name == "word/document.xml") main = part.content;
  EXPECT_NE(main.find("<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"), std::string::npos)
      << main;
  EXPECT_NE(main.find("<w:pStyle w:val=\"ListParagraph\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId "
                      "w:val=\"1\"/></w:numPr>"),
            std::string::npos);
  const auto read = Docx().read(*bytes);
  ASSERT_TRUE(read) << read.error();
  const auto& doc = std::get<model::Document>(*read);
  ASSERT_EQ(doc.blocks.size(), 3u);
  EXPECT_EQ(doc.blocks[0].kind, model::BlockKind::heading(1));
  EXPECT_EQ(doc.blocks[2].kind, model::BlockKind::bullet(0));
  EXPECT_EQ(doc.blocks[2].text, "eggs");
  // Reading back gives the created styles' line value as a factor: 276 / 240 = 1.15.
  EXPECT_EQ(doc.line_spacing, 276.0 / 240);
  // A workbook is content too, but not of a kind a document can be made from, so it is refused
  // with a message that names what is accepted.
  EXPECT_EQ(Docx().create(model::Content(model::Workbook{})).error().message(),
            "a document takes `text` (Markdown)");
}

}  // namespace
}  // namespace vok_files::format::docx

namespace vok_files::format::docx {
namespace {

TEST(DocxWrite, AMainPartCutOffInsideAnElementIsNotChanged) {
  auto in = document_package(p(r("One")) + p(r("Two")));
  for (auto& part : in.parts)
    if (part.name == "word/document.xml") part.content.resize(part.content.find("Two") + 1);
  const auto bytes = *in.write();
  const auto out = Docx().edit(bytes, testing::edits(R"({"block": 1, "text": "Uno"})"));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("word/document.xml is damaged"), std::string::npos)
      << out.error().message();
}

}  // namespace
}  // namespace vok_files::format::docx

namespace vok_files::format::docx {
namespace {

// An edit of blocks by number reads the body only up to the last block it names (one more, for
// the count of a number past the end): the file it writes is the one an edit that reads every
// block writes (a find and replace that changes nothing makes one), tables, content controls,
// what lies between blocks and the body's end included.
TEST(DocxWrite, EditsOfSomeBlocksWriteWhatAWholeDocumentEditWrites) {
  // This makes seven blocks: two paragraphs, the table as one, the paragraph in the content
  // control, two more paragraphs, and the empty one behind the section properties. The bookmarks
  // aren't counted.
  const std::string body = p(r("First")) + "<w:bookmarkStart w:id=\"0\" w:name=\"b\"/>" +
                           p(r("Second"), "<w:pPr><w:jc w:val=\"center\"/></w:pPr>") +
                           "<w:tbl><w:tr><w:tc>" + p(r("cell")) + "</w:tc></w:tr></w:tbl>" +
                           "<w:sdt><w:sdtContent>" + p(r("control")) + "</w:sdtContent></w:sdt>" +
                           p(r("Fifth")) + p(r("Last")) +
                           "<w:bookmarkEnd w:id=\"0\"/><w:sectPr><w:pgMar w:top=\"720\"/>"
                           "</w:sectPr><w:p/>";
  const auto bytes = *document_package(body).write();
  // Each list is a JSON array, even with one edit, because the loop adds another edit before the
  // closing bracket.
  const std::vector<std::string> lists = {
      R"([{"block": 1, "text": "Uno"}])",
      R"([{"after": 2, "text": "Inserted\n\nTwice"}, {"delete": 1}])",
      R"([{"block": 2, "text": "# Heading"}, {"layout": {"margin_top": 2}}])",
      R"([{"after": 0, "text": "At the start"}])",
      R"([{"delete": 6}])",
      R"([{"layout": {"line_spacing": 2}}])"};
  for (const auto& list : lists) {
    const auto some = Docx().edit(bytes, testing::edits(list));
    ASSERT_TRUE(some) << list << ": " << some.error();
    std::string whole_list(list);
    // The last character is the bracket, so the insertion lands just before it. The added edit
    // replaces "e" by "e", which changes no text but has to look at every block.
    whole_list.insert(whole_list.size() - 1, R"(, {"find": "e", "replace": "e"})");
    const auto whole = Docx().edit(bytes, testing::edits(whole_list));
    ASSERT_TRUE(whole) << whole.error();
    // Compares the complete files, so the other parts and the packaging must match as well as the
    // main part.
    EXPECT_EQ(*some, *whole) << list;
  }
  // A number past the end is refused with the document's own count.
  EXPECT_EQ(Docx().edit(bytes, testing::edits(R"({"block": 9, "text": "x"})")).error().message(),
            "there is no block 9; the document has blocks 1 to 7");
  EXPECT_EQ(Docx().edit(bytes, testing::edits(R"({"after": 8, "text": "x"})")).error().message(),
            "there is no block 8; the document has blocks 1 to 7");
  // 7 is the last position allowed for an insertion: it puts the new paragraph behind the last
  // block, where 8 is refused above.
  EXPECT_TRUE(Docx().edit(bytes, testing::edits(R"({"after": 7, "text": "x"})")));
}

// A document of more blocks than a view reads: the view holds the first ones and counts the
// rest, the listing says so, and an edit of a block past them reads up to it.
TEST(DocxWrite, AViewReadsTheFirstBlocksAndCountsTheRest) {
  std::string body;
  // Each paragraph's text is its block number, so the last block of the view can be recognised by
  // its text.
  for (std::size_t i = 1; i <= kViewBlocks + 3; ++i) body += p(r(fmt::format("P{}", i)));
  const auto bytes = *document_package(body).write();
  const auto read = Docx().read(bytes);
  ASSERT_TRUE(read) << read.error();
  const auto& doc = std::get<model::Document>(*read);
  EXPECT_EQ(doc.blocks.size(), kViewBlocks);
  EXPECT_EQ(doc.unread_blocks, 3u);
  EXPECT_EQ(doc.blocks.back().text, fmt::format("P{}", kViewBlocks));
  // The block lies past the view but inside the document, so the edit must not be bound by the
  // view's limit. The doubled braces are fmt's way to write single ones.
  const auto out = Docx().edit(
      bytes, testing::edits(fmt::format(R"({{"block": {}, "text": "Changed"}})", kViewBlocks + 2)));
  ASSERT_TRUE(out) << out.error();
  // Looks for the new text in the written file, which also takes a find and replace past the first
  // kViewBlocks blocks.
  const auto again = Docx().edit(*out, testing::edits(R"({"find": "Changed", "replace": "C"})"));
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace vok_files::format::docx
