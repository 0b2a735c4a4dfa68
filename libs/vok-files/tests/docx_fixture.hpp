// Word document packages for the docx tests: a main part whose body holds the given XML,
// with optional styles and numbering parts reached through the main part's relationships.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vok_files/package/package.hpp"

namespace vok_files::testing {

// Both XML builders below bind this namespace to the prefix w, and tests that write their own
// styles part use it too, so the parts of one package agree on what a w: name means.
inline constexpr std::string_view kWord =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A paragraph of `inner` with the properties `ppr`, and a run of `text` with `rpr`.
inline std::string p(std::string_view inner, std::string_view ppr = "") {
  // The w:pPr element is left out altogether when `ppr` is empty, so a test can tell a paragraph
  // without properties from one with an empty set. Both strings go in as they are, so they must be
  // well-formed XML.
  return fmt::format("<w:p>{}{}</w:p>", ppr.empty() ? "" : fmt::format("<w:pPr>{}</w:pPr>", ppr),
                     inner);
}
inline std::string r(std::string_view text, std::string_view rpr = "") {
  // `text` is not escaped: a & or < in it would become markup and break the part, so callers pass
  // plain characters or ready entities.
  return fmt::format("<w:r>{}<w:t>{}</w:t></w:r>",
                     rpr.empty() ? "" : fmt::format("<w:rPr>{}</w:rPr>", rpr), text);
}

inline std::string document_xml(std::string_view body) {
  // The body goes in verbatim, so a test that wants a section at the body's end appends its own
  // w:sectPr as the last piece of `body`.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"{}\"><w:body>{}</w:body></w:document>",
      kWord, body);
}

// Paragraph styles: Heading1 ("heading 1"), Heading2, Title, ListBullet, ListParagraph, and
// A based on B, where B has line 480 and A has after 200.
inline std::string word_styles() {
  // The defaults amount to 8 points after a paragraph (160 / 20) and 1.15 lines (276 / 240).
  // Strong is a character style that carries a heading's name, so a reader that ignores w:type
  // would wrongly turn a paragraph naming it into a heading. The spacing tests rely on the exact
  // numbers of A and B.
  return fmt::format(
      "<w:styles xmlns:w=\"{}\"><w:docDefaults><w:pPrDefault><w:pPr><w:spacing w:after=\"160\" "
      "w:line=\"276\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
      "<w:rPr><w:b/></w:rPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"Heading 2\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List "
      "Bullet\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListParagraph\"><w:name w:val=\"List "
      "Paragraph\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"B\"><w:name w:val=\"b\"/><w:pPr><w:spacing "
      "w:line=\"480\"/></w:pPr></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"A\"><w:name w:val=\"a\"/><w:basedOn w:val=\"B\"/>"
      "<w:pPr><w:spacing w:after=\"200\"/></w:pPr></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:name w:val=\"heading 3\"/></w:style>"
      "</w:styles>",
      kWord);
}

struct DocOptions {
  std::string styles = word_styles();  // none when empty
  std::string numbering;               // none when empty
};

inline package::Package document_package(std::string_view body, const DocOptions& o = {}) {
  package::Package p;
  std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"main\"/></Types>";
  p.set("[Content_Types].xml", types);
  // This relationship leads a reader to the main part; its target is relative to the package root,
  // while those in document.xml.rels are relative to word/.
  p.set(
      "_rels/.rels",
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>");
  p.set("word/document.xml", document_xml(body));
  std::string rels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  // A part and its relationship are added together or not at all, so an option left empty gives a
  // package without that part rather than a dangling link.
  if (!o.styles.empty()) {
    rels +=
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
        "Target=\"styles.xml\"/>";
    p.set("word/styles.xml", o.styles);
  }
  if (!o.numbering.empty()) {
    rels +=
        "<Relationship Id=\"rId2\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
        "Target=\"numbering.xml\"/>";
    p.set("word/numbering.xml", o.numbering);
  }
  rels += "</Relationships>";
  // The relationships part is written even when it lists nothing.
  p.set("word/_rels/document.xml.rels", rels);
  return p;
}

inline DocOptions no_styles() {
  // The default already holds word_styles(), so the string has to be cleared for the part to be
  // left out.
  DocOptions o;
  o.styles.clear();
  return o;
}

inline DocOptions with_numbering(std::string numbering) {
  // The default styles stay in place beside the given numbering.
  DocOptions o;
  o.numbering = std::move(numbering);
  return o;
}

}  // namespace vok_files::testing
