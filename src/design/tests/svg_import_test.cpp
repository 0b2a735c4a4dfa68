// The SVG fragment import: the subset read from a table of markup, each refusal with its
// message; the group's insert operations; and the command proven against a design.
#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design/svg_import/svg_import.hpp"

namespace {

using namespace design_test;
using vok_design::svg_import::parse_svg;

// Folds a parse into one string: empty when the markup is accepted, the refusal's message
// otherwise. That lets the tables below hold accepted and refused markup side by side, with an
// empty expected message marking a row that must parse.
std::string svg_verdict(std::string_view markup) {
  auto f = parse_svg(markup);
  return f ? std::string() : f.error().message();
}

// Wraps a body in a root that is valid by default, so a row fails only for the part it varies. The
// default opening tag is 29 bytes long, which is why the stray end tag in the last row of the
// table is reported at byte 29; changing the default root moves that position.
std::string svg(std::string body, std::string root = R"(width="100" height="50")") {
  return "<svg " + root + ">" + body + "</svg>";
}

TEST(DesignSvgImport, Subset) {
  struct Case {
    std::string markup;
    std::string message;
  };
  const std::string ns = R"(xmlns="http://www.w3.org/2000/svg" )";
  // The messages are compared whole, so a row also fixes which check answers when several could.
  // The size limit is tried at both ends: no bytes, and 1,048,577 bytes, one more than 1 MiB. A
  // number may reach 1,000,000 in size, but the shape's box is bounded as well: the circle at cx
  // -1000000 with radius 1 starts at -1000001, and the ellipse with rx 600000 is 1,200,000 wide,
  // so both pass as numbers and fail as geometry.
  const Case cases[] = {
      {"", "SVG exceeds its size limit"},
      {std::string(1'048'577, ' '), "SVG exceeds its size limit"},
      {R"(<svg width="100" height="50"/>)", ""},
      {"<svg " + ns + R"(width="100" height="50"/>)", ""},
      {R"(<svg xmlns="http://example.com" width="100" height="50"/>)",
       "Unsupported SVG root attribute"},
      {"\xff", "SVG must be UTF-8"},
      {R"(<?xml version="1.0" encoding="UTF-8" standalone="no"?><svg width="1" height="1"/>)", ""},
      {"\n"
       R"(<?xml version="1.0"?><svg width="1" height="1"/>)",
       "Unsupported SVG content"},
      {R"(<?xml version="1.0" standalone="yes" encoding="UTF-8"?><svg width="1" height="1"/>)",
       "Unsupported XML declaration"},
      {R"(<?xml version="1.1"?><svg width="1" height="1"/>)", "Unsupported XML declaration"},
      {svg("<!-- note -->"), "Unsupported SVG content"},
      {svg("&amp;"), "Unsupported SVG content"},
      {svg(R"(<rect width="1" height="1" fill="&amp;"/>)"), "Unsupported SVG attribute"},
      {svg("", R"(width="100" height="50" viewBox="0 0 100 50")"), ""},
      {svg("", R"(width="100" height="50" viewBox="0 0  100.0 5e1")"), ""},
      // A tab is a control character, which no attribute value may hold.
      {svg("", "width=\"100\" height=\"50\" viewBox=\"0\t0 100 50\""), "Unsupported SVG attribute"},
      {svg("", R"(width="100" height="50" viewBox="0,0,100,50")"), "Unsupported SVG viewBox"},
      {svg("", R"(width="100" height="50" viewBox="0.0 0 100 50")"), "Unsupported SVG viewBox"},
      {svg("", R"(width="100px" height="50")"), "Unsupported SVG number"},
      {svg("", R"(width="0" height="50")"), "SVG number exceeds limits"},
      {svg("", R"(height="50")"), "Required SVG dimension is missing"},
      {svg(R"(<rect x="-0" width="1" height="1"/>)"), "SVG number exceeds limits"},
      {svg(R"(<rect x="1000001" width="1" height="1"/>)"), "SVG number exceeds limits"},
      {svg(R"(<circle cx="-1000000" r="1"/>)"), "SVG geometry exceeds limits"},
      {svg(R"(<ellipse cx="0" cy="0" rx="600000" ry="1"/>)"), "SVG geometry exceeds limits"},
      {svg(R"(<rect width="1" height="1" fill="#fff"/>)"), "Unsupported SVG fill"},
      {svg(R"(<rect width="1" height="1" fill="red"/>)"), "Unsupported SVG fill"},
      {svg(R"(<rect width="1" height="1" fill="#11223344"/>)"), ""},
      {svg(R"(<rect width="1" height="1" stroke="red"/>)"), "Unsupported SVG attribute"},
      {svg("<g/>"), "Unsupported SVG element"},
      {svg(R"(<rect width="1" height="1"><title/></rect>)"),
       "SVG nesting or shape count exceeds limits"},
      {R"(<svg width="1" height="1">)", "SVG is incomplete"},
      {R"(<svg:svg width="1" height="1"/>)", "SVG root is required"},
      {R"(<SVG width="1" height="1"/>)", "SVG root is required"},
      {svg(R"(<path/>)"), "SVG path is missing"},
      {svg(R"(<path d="M0 0 A1 1 0 0 1 2 2"/>)"), "Unsupported SVG path"},
      // The reader's attribute walk refuses a repeated name, in a tag and in the declaration.
      {svg(R"(<rect width="1" width="2" height="1"/>)"),
       "Invalid SVG attribute: attribute `width` is repeated"},
      {R"(<?xml version="1.0" version="1.0"?><svg width="1" height="1"/>)",
       "Invalid SVG attribute: attribute `version` is repeated"},
      {svg(R"(<rect width=1 height="1"/>)"),
       "Invalid SVG attribute: value of attribute `width` is not quoted"},
      {"<!DOCTYPE svg><svg width=\"1\" height=\"1\"/>", "Unsupported SVG content"},
      {svg("<![CDATA[x]]>"), "Unsupported SVG content"},
      {svg("</rect>"), "Invalid SVG: mismatched end tag `rect` at byte 29"},
  };
  // The markup printed on a failure is cut to 90 bytes because one row is over a megabyte long.
  for (const auto& c : cases) EXPECT_EQ(svg_verdict(c.markup), c.message) << c.markup.substr(0, 90);
}

// Each limit is tried at its last accepted value and one step past it, so a limit that drifts by
// one in either direction fails here.
TEST(DesignSvgImport, CountsAndBudgets) {
  std::string shapes;
  for (int i = 0; i < 512; ++i) shapes += R"(<rect width="1" height="1"/>)";
  EXPECT_EQ(svg_verdict(svg(shapes)), "");
  EXPECT_EQ(svg_verdict(svg(shapes + R"(<rect width="1" height="1"/>)")),
            "SVG nesting or shape count exceeds limits");
  // Seventeen attributes, a0 to a16, are refused for their number before the element's name is
  // looked at. Cutting the text at the last one leaves sixteen, and then the same tag is refused
  // for being a g element instead, which shows that sixteen pass the count.
  std::string attrs;
  for (int i = 0; i < 17; ++i) attrs += " a" + std::to_string(i) + "=\"1\"";
  EXPECT_EQ(svg_verdict(svg("<g" + attrs + "/>")), "Unsupported SVG attribute");
  attrs.resize(attrs.rfind(" a16"));
  EXPECT_EQ(svg_verdict(svg("<g" + attrs + "/>")), "Unsupported SVG element");
  // Each path text is exactly 32,768 bytes: the four of the move and 32,764 spaces. The two
  // together hold 65,536, which still parses, so the padding counts towards the budget although it
  // draws nothing.
  const std::string half = "M0 0" + std::string(32'768 - 4, ' ');
  const std::string paths = R"(<path d=")" + half + R"("/><path d=")" + half + R"("/>)";
  EXPECT_EQ(svg_verdict(svg(paths)), "");
  // With the budget used up, a malformed path is still refused for its grammar, while the
  // well-formed one after it is refused for the budget. The path's syntax is therefore judged
  // first.
  EXPECT_EQ(svg_verdict(svg(paths + R"(<path d="M"/>)")), "Unsupported SVG path");
  EXPECT_EQ(svg_verdict(svg(paths + R"(<path d="M0 0"/>)")), "SVG path budget exceeded");
}

TEST(DesignSvgImport, FragmentAndCommand) {
  // The markup opens with a UTF-8 byte order mark, which the parser accepts ahead of the
  // declaration. The mark stays part of the source: the digest and the text kept on the group are
  // both compared with the whole string, mark included.
  const std::string markup =
      "\xef\xbb\xbf"
      R"(<?xml version="1.0"?>)"
      R"(<svg width="100" height="50"><circle cx="5" cy="6" r="2"/>)"
      R"(<rect width="10" height="10" fill="#AbCdEf"/><path d="M0 0L1 1" fill="none"/></svg>)";
  auto fragment = parse_svg(markup);
  ASSERT_TRUE(fragment.has_value()) << fragment.error().message();
  EXPECT_EQ(fragment->sha256, vok_core::hash::sha256_hex(markup));
  ASSERT_EQ(fragment->shapes.size(), 3u);
  // A circle becomes its bounding box: the left edge is 5 - 2 = 3 and the width is 2 * 2 = 4.
  EXPECT_EQ(fragment->shapes[0].geometry.x, 3);
  EXPECT_EQ(fragment->shapes[0].geometry.width, Sizing::fixed(4));
  // A given color keeps its letter case, a shape without a fill gets black, and fill="none" gives
  // no fill at all rather than a color.
  EXPECT_EQ(fragment->shapes[1].fill, std::optional<std::string>("#AbCdEf"));
  EXPECT_EQ(fragment->shapes[0].fill, std::optional<std::string>("#000000"));
  EXPECT_FALSE(fragment->shapes[2].fill.has_value());

  Builder b = one_screen();
  // The command is made from an rvalue fragment, so the markup is parsed afresh for each call and
  // the fragment above stays whole for the comparisons that follow.
  auto command =
      std::move(*parse_svg(markup)).command_for_document(b.doc, "import-1", "s1", 1, "svg");
  ASSERT_TRUE(command.has_value()) << command.error().message();
  // One insert for the group and one for each of the three shapes, the group first.
  ASSERT_EQ(command->operations.size(), 4u);
  const auto& group = std::get<operations::InsertNode>(command->operations[0].value);
  // The group's id is the prefix joined to the digest of the markup, so the same markup under the
  // same prefix yields the same id each time. Shapes add their index from zero, which makes the
  // last of the four operations end in _2.
  EXPECT_EQ(group.id, "svg-" + fragment->sha256);
  EXPECT_EQ(group.node.original_svg->text, markup);
  EXPECT_EQ(std::get<operations::InsertNode>(command->operations[3].value).id, group.id + "_2");
  auto applied = apply(b.doc, *command);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->nodes.at(group.id).child_ids.size(), 3u);
  // The same markup imported again under the same prefix collides with the first group.
  EXPECT_EQ(std::move(*parse_svg(markup))
                .command_for_document(*applied, "import-2", "s1", 2, "svg")
                .error()
                .message(),
            "Invalid new object");
  // This runs against the design as it was before the import, so no id can collide and the space
  // in the prefix is what gets refused.
  EXPECT_EQ(std::move(*parse_svg(markup))
                .command_for_document(b.doc, "import-1", "s1", 1, "bad prefix")
                .error()
                .message(),
            "Invalid SVG import identity");
}

}  // namespace
