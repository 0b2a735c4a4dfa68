// Workbook packages for the xlsx tests, assembled part by part: a content types part, the
// package relationships, a workbook listing the given sheets with their relationships, a
// styles part, and one worksheet part per sheet whose sheetData holds the given XML.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_files/package/package.hpp"

namespace vok_files::testing {

// Default namespace of the worksheet, styles and workbook parts that the helpers below build.
inline constexpr std::string_view kMain =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves twice: as the namespace bound to the r: prefix, and as the stem of relationship types, so
// "{}/worksheet" becomes the full type of a worksheet relationship.
inline constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A worksheet part whose sheetData element holds `rows`.
inline std::string worksheet(std::string_view rows, std::string_view before_data = "",
                             std::string_view after_data = "") {
  // The arguments are pasted in unescaped, so a caller writes &amp; itself. The dimension says A1
  // whatever `rows` holds, which lets the write tests see that a rewrite recomputes it.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"{}\" "
      "xmlns:r=\"{}\"><dimension ref=\"A1\"/>{}<sheetData>{}</sheetData>{}</worksheet>",
      kMain, kRel, before_data, rows, after_data);
}

// The default styles of the fixture: cellXfs 0 general, 1 date (14), 2 two decimals (2),
// 3 percent (9), 4 a custom code 164 "0.000".
inline std::string default_styles() {
  // A cell's s attribute is a position in cellXfs, so s="1" selects the record with numFmtId 14.
  // The one font is not bold, so a header style has to add its own.
  return fmt::format(
      "<styleSheet xmlns=\"{}\"><numFmts count=\"1\"><numFmt numFmtId=\"164\" "
      "formatCode=\"0.000\"/></numFmts><fonts count=\"1\"><font><sz val=\"11\"/></font></fonts>"
      "<cellXfs count=\"5\"><xf numFmtId=\"0\" fontId=\"0\"/><xf numFmtId=\"14\" fontId=\"0\" "
      "applyNumberFormat=\"1\"/><xf numFmtId=\"2\" fontId=\"0\"/><xf numFmtId=\"9\" "
      "fontId=\"0\"/><xf numFmtId=\"164\" fontId=\"0\"/></cellXfs></styleSheet>",
      kMain);
}

// The place in the vector, not the name, decides the part name, sheetId and relationship id. The
// name goes into an attribute unescaped.
struct FixtureSheet {
  std::string name;
  std::string xml;  // the worksheet part
};

// The setters return *this by reference, so they chain on a temporary inside the call that uses
// it. Keep a named object if the options must outlive that statement.
struct FixtureOptions {
  std::string workbook_pr;  // attributes of a workbookPr element, when not empty
  std::string styles = default_styles();
  std::string shared_strings;  // a sharedStrings part, when not empty
  std::string after_sheets;    // XML after the sheets element of the workbook
  // Adds three things that belong together: the relationship rId92, a content type override and
  // the part itself.
  bool calc_chain = false;

  FixtureOptions& with_workbook_pr(std::string v) {
    workbook_pr = std::move(v);
    return *this;
  }
  FixtureOptions& with_styles(std::string v) {
    styles = std::move(v);
    return *this;
  }
  FixtureOptions& with_shared_strings(std::string v) {
    shared_strings = std::move(v);
    return *this;
  }
  FixtureOptions& with_after_sheets(std::string v) {
    after_sheets = std::move(v);
    return *this;
  }
  FixtureOptions& with_calc_chain() {
    calc_chain = true;
    return *this;
  }
};

inline package::Package workbook_package(const std::vector<FixtureSheet>& sheets,
                                         const FixtureOptions& o = {}) {
  package::Package p;
  std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"main\"/>";
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string list;
  // Numbers count from 1: the second sheet becomes sheet2.xml with sheetId 2 and rId2. The loop
  // that stores the parts uses the same i + 1, which keeps targets and part names in step.
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    types += fmt::format("<Override PartName=\"/xl/worksheets/sheet{}.xml\" ContentType=\"ws\"/>",
                         i + 1);
    rels += fmt::format(
        "<Relationship Id=\"rId{0}\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet{0}.xml\"/>",
        i + 1, kRel);
    list += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>", sheets[i].name, i + 1,
                        i + 1);
  }
  // Ids from 90 up stay clear of the sheets' rId1, rId2 and so on, as long as a test has fewer
  // than 90 sheets.
  rels +=
      fmt::format("<Relationship Id=\"rId90\" Type=\"{}/styles\" Target=\"styles.xml\"/>", kRel);
  // The same condition guards the part further down, so the relationship and its target appear
  // together or not at all.
  if (!o.shared_strings.empty())
    rels += fmt::format(
        "<Relationship Id=\"rId91\" Type=\"{}/sharedStrings\" Target=\"sharedStrings.xml\"/>",
        kRel);
  if (o.calc_chain) {
    rels += fmt::format(
        "<Relationship Id=\"rId92\" Type=\"{}/calcChain\" Target=\"calcChain.xml\"/>", kRel);
    types += "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"chain\"/>";
  }
  rels += "</Relationships>";
  types += "</Types>";
  // Stored first, and AOneCellEditKeepsEveryOtherPart expects it to be first in the edited package
  // too.
  p.set("[Content_Types].xml", types);
  p.set("_rels/.rels",
        fmt::format("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                    "relationships\"><Relationship Id=\"rId1\" Type=\"{}/officeDocument\" "
                    "Target=\"xl/workbook.xml\"/></Relationships>",
                    kRel));
  // Tests find and replace exact pieces of this text, such as <workbookView/> and the xmlns:r
  // declaration, so a change of spacing or attribute order here breaks them.
  p.set("xl/workbook.xml",
        fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\">{}<bookViews><workbookView/></bookViews>"
                    "<sheets>{}</sheets>{}</workbook>",
                    kMain, kRel,
                    o.workbook_pr.empty() ? "" : fmt::format("<workbookPr {}/>", o.workbook_pr),
                    list, o.after_sheets));
  p.set("xl/_rels/workbook.xml.rels", rels);
  p.set("xl/styles.xml", o.styles);
  if (!o.shared_strings.empty()) p.set("xl/sharedStrings.xml", o.shared_strings);
  if (o.calc_chain) p.set("xl/calcChain.xml", "<calcChain/>");
  for (std::size_t i = 0; i < sheets.size(); ++i)
    p.set(fmt::format("xl/worksheets/sheet{}.xml", i + 1), sheets[i].xml);
  return p;
}

// A missing part yields a marker instead of a failure, so a comparison prints the name it looked
// for. A check that some text is absent also passes on the marker; use has() to prove that a part
// exists.
inline std::string part_text(const package::Package& p, std::string_view name) {
  for (const auto& part : p.parts)
    if (part.name == name) return part.content;
  return "<missing " + std::string(name) + ">";
}

}  // namespace vok_files::testing
