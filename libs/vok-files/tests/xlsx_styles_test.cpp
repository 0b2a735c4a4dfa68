// Cell formats on write: which style a written cell gets, the number formats and style
// records added to the styles part as text, the header style of new sheets, set_attr.
#include <gtest/gtest.h>

#include "vok_files/format/xlsx.hpp"
#include "xlsx_fixture.hpp"

namespace vok_files::format::xlsx {
namespace {

Styles styles_of(const std::string& xml) {
  package::Package p = testing::workbook_package({{"Sheet1", testing::worksheet("")}},
                                                 testing::FixtureOptions().with_styles(xml));
  auto book = Book::read(std::move(p), true);
  EXPECT_TRUE(book) << book.error();
  return book->styles;
}

TEST(XlsxStyles, SetAttr) {
  struct Case {
    std::string_view tag, name, value, expected;
  };
  const Case cases[] = {
      {"<dimension ref=\"A1\"/>", "ref", "A1:C4", "<dimension ref=\"A1:C4\"/>"},
      {"<a x=\"1\"/>", "b", "2", "<a x=\"1\" b=\"2\"/>"},
      {"<a x=\"1\" >", "b", "2", "<a x=\"1\" b=\"2\" >"},
      {"<a x='1'/>", "x", "2", "<a x='2'/>"},
      {"<a\n\tx=\"1\"/>", "x", "2", "<a\n\tx=\"2\"/>"},
      {"<a xx=\"1\"/>", "x", "2", "<a xx=\"1\" x=\"2\"/>"},
      {"<a>", "v", "a<\"b", "<a v=\"a&lt;&quot;b\">"},
      {"<sheet name=\"Old\" sheetId=\"1\"/>", "name", "R&D",
       "<sheet name=\"R&amp;D\" sheetId=\"1\"/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_attr(c.tag, c.name, c.value), c.expected) << c.tag;
}

TEST(XlsxStyles, KeepsTheBaseWhenItShowsTheFormat) {
  Styles s = styles_of(testing::default_styles());
  EXPECT_EQ(s.style_for(2, model::Fmt::fixed(2)), 2u);
  EXPECT_EQ(s.style_for(1, model::Fmt::date()), 1u);
  EXPECT_EQ(s.style_for(std::nullopt, model::Fmt::general()), std::nullopt);
  EXPECT_EQ(s.style_for(4, model::Fmt::general()), 4u);
  EXPECT_FALSE(s.changed);
  // Three decimals over a two-decimal base: a new record for the custom code 0.000 (164).
  const auto three = s.style_for(2, model::Fmt::fixed(3));
  EXPECT_EQ(three, 5u);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.xfs.back(), "<xf numFmtId=\"164\" fontId=\"0\" applyNumberFormat=\"1\"/>");
  EXPECT_NE(s.xml.find("<cellXfs count=\"6\">"), std::string::npos);
  EXPECT_EQ(s.num_fmts.size(), 1u);  // the code was known
  EXPECT_EQ(s.style_for(2, model::Fmt::fixed(3)), 5u);
}

TEST(XlsxStyles, AllocatesCustomNumberFormats) {
  const auto with_codes = [](std::string_view num_fmts) {
    return fmt::format(
        "<styleSheet>{}<cellXfs count=\"1\"><xf numFmtId=\"0\"/></cellXfs></styleSheet>", num_fmts);
  };
  Styles a = styles_of(with_codes(
      "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"x\"/><numFmt numFmtId=\"170\" "
      "formatCode=\"y\"/></numFmts>"));
  a.style_for(std::nullopt, model::Fmt::date());
  EXPECT_EQ(a.num_fmts.at(171), "yyyy-mm-dd");
  EXPECT_NE(a.xml.find("<numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"x\"/><numFmt "
                       "numFmtId=\"170\" formatCode=\"y\"/><numFmt numFmtId=\"171\" "
                       "formatCode=\"yyyy-mm-dd\"/></numFmts>"),
            std::string::npos)
      << a.xml;
  // Two date cells with the same base add one numFmt and one xf.
  const auto first = a.style_for(std::nullopt, model::Fmt::date());
  EXPECT_EQ(a.style_for(std::nullopt, model::Fmt::date()), first);
  EXPECT_EQ(a.xfs.size(), 2u);

  Styles b = styles_of(
      with_codes("<numFmts count=\"1\"><numFmt numFmtId=\"100\" formatCode=\"x\"/></numFmts>"));
  b.style_for(std::nullopt, model::Fmt::percent(3));
  EXPECT_EQ(b.num_fmts.at(164), "0.000%");

  Styles c = styles_of(
      "<x:styleSheet><x:numFmts count=\"0\"/><x:cellXfs count=\"1\"><x:xf numFmtId=\"0\"/>"
      "</x:cellXfs></x:styleSheet>");
  EXPECT_EQ(c.prefix, "x:");
  c.style_for(std::nullopt, model::Fmt::date());
  EXPECT_NE(c.xml.find("<x:numFmts count=\"1\"><x:numFmt numFmtId=\"164\" "
                       "formatCode=\"yyyy-mm-dd\"/></x:numFmts>"),
            std::string::npos)
      << c.xml;

  Styles d = styles_of(with_codes(""));
  d.style_for(std::nullopt, model::Fmt::thousands(1));
  EXPECT_TRUE(
      d.xml.starts_with("<styleSheet><numFmts count=\"1\"><numFmt numFmtId=\"164\" "
                        "formatCode=\"#,##0.0\"/></numFmts><cellXfs count=\"2\">"))
      << d.xml;
}

TEST(XlsxStyles, BuiltInFormatsAndFailures) {
  Styles s = styles_of(testing::default_styles());
  const auto pct = s.style_for(std::nullopt, model::Fmt::percent(2));
  EXPECT_EQ(s.xfs.at(*pct), "<xf numFmtId=\"10\" fontId=\"0\" applyNumberFormat=\"1\"/>");
  const auto dt = s.style_for(0, model::Fmt::date_time());
  EXPECT_NE(s.xfs.at(*dt).find("numFmtId=\"22\""), std::string::npos);
  // The record counts are what the styles know, even where the file said otherwise.
  Styles wrong =
      styles_of("<styleSheet><cellXfs count=\"9\"><xf numFmtId=\"0\"/></cellXfs></styleSheet>");
  wrong.style_for(std::nullopt, model::Fmt::fixed(0));
  EXPECT_NE(wrong.xml.find("<cellXfs count=\"2\">"), std::string::npos);

  Styles no_list = styles_of("<styleSheet><cellXfs/></styleSheet>");
  EXPECT_EQ(no_list.style_for(std::nullopt, model::Fmt::fixed(0)), std::nullopt);
  EXPECT_FALSE(no_list.changed);
  // Without a place for the style record the cell goes without a style, while the new custom
  // code is in the part already: once, however many cells want it.
  for (const std::string_view part : {"<styleSheet><numFmts count=\"0\"/><cellXfs/></styleSheet>",
                                      "<styleSheet><numFmts count=\"0\"/></styleSheet>"}) {
    Styles without = styles_of(std::string(part));
    EXPECT_EQ(without.style_for(std::nullopt, model::Fmt::fixed(3)), std::nullopt) << part;
    EXPECT_EQ(without.style_for(std::nullopt, model::Fmt::fixed(3)), std::nullopt) << part;
    EXPECT_TRUE(without.changed) << part;
    EXPECT_EQ(without.num_fmts, (decltype(without.num_fmts){{164, "0.000"}})) << part;
    EXPECT_TRUE(
        without.xml.starts_with("<styleSheet><numFmts count=\"1\"><numFmt "
                                "numFmtId=\"164\" formatCode=\"0.000\"/></numFmts>"))
        << without.xml;
    EXPECT_TRUE(without.xfs.empty()) << part;
  }
  // A damaged numFmts list gives a custom code no place: the base stays, nothing is added.
  Styles damaged =
      styles_of("<styleSheet><numFmts count=\"0\"><cellXfs><xf/></cellXfs></styleSheet>");
  EXPECT_EQ(damaged.style_for(0, model::Fmt::date()), 0u);
  EXPECT_FALSE(damaged.changed);

  package::Package p = testing::workbook_package({{"Sheet1", testing::worksheet("")}});
  p.set("xl/_rels/workbook.xml.rels",
        "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/></Relationships>");
  Styles none = Book::read(std::move(p), true)->styles;
  EXPECT_EQ(none.style_for(3, model::Fmt::date()), 3u);  // no styles part: the base stays
}

TEST(XlsxStyles, HeaderStyle) {
  Styles bold = styles_of(
      "<styleSheet><fonts count=\"2\"><font><sz val=\"11\"/></font><font><b/><sz "
      "val=\"11\"/></font>"
      "</fonts><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\"/></cellXfs></styleSheet>");
  const auto h = bold.header_style();
  ASSERT_TRUE(h);
  EXPECT_EQ(bold.xfs.at(*h), "<xf numFmtId=\"0\" fontId=\"1\" applyFont=\"1\"/>");
  EXPECT_NE(bold.xml.find("<fonts count=\"2\">"), std::string::npos);
  EXPECT_EQ(bold.header_style(), h);  // made once
  EXPECT_EQ(bold.xfs.size(), 2u);

  Styles plain = styles_of(
      "<styleSheet><fonts count=\"1\"><font><sz val=\"11\"/></font></fonts>"
      "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\"/></cellXfs></styleSheet>");
  const auto made = plain.header_style();
  ASSERT_TRUE(made);
  EXPECT_NE(plain.xml.find("<fonts count=\"2\"><font><sz val=\"11\"/></font><font><b/><sz "
                           "val=\"11\"/></font></fonts>"),
            std::string::npos)
      << plain.xml;
  EXPECT_EQ(plain.xfs.at(*made), "<xf numFmtId=\"0\" fontId=\"1\" applyFont=\"1\"/>");
  // A header cell with a number format gets a bold record with that format.
  const auto bold_pct = plain.style_for(made, model::Fmt::percent(0));
  EXPECT_EQ(plain.xfs.at(*bold_pct),
            "<xf numFmtId=\"9\" fontId=\"1\" applyFont=\"1\" applyNumberFormat=\"1\"/>");

  // Without a place for the header record there is no header style; the bold font made for it
  // is in the part already.
  Styles no_list = styles_of(
      "<styleSheet><fonts count=\"1\"><font><sz val=\"11\"/></font></fonts><cellXfs/>"
      "</styleSheet>");
  EXPECT_FALSE(no_list.header_style());
  EXPECT_TRUE(no_list.changed);
  EXPECT_NE(no_list.xml.find("<fonts count=\"2\"><font><sz val=\"11\"/></font><font><b/><sz "
                             "val=\"11\"/></font></fonts><cellXfs/>"),
            std::string::npos)
      << no_list.xml;

  Styles no_fonts = styles_of("<styleSheet><cellXfs count=\"1\"><xf/></cellXfs></styleSheet>");
  EXPECT_FALSE(no_fonts.header_style());
  EXPECT_FALSE(no_fonts.changed);
}

}  // namespace
}  // namespace vok_files::format::xlsx
