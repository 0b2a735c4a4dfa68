// The XML lexer: tokens and their offsets, skipped markup, element ends, attribute scans,
// text collection, escaping and unescaping.
#include <gtest/gtest.h>

#include "vok_files/xml/lexer.hpp"

namespace vok_files::xml {
namespace {

using namespace std::string_literals;

// The tokens of a text written compactly: <name attrs>, <name/>, </name>, "text".
std::string tokens(std::string_view text) {
  // Tokens are parted by one blank, and "|" marks where the name stops and the attribute text
  // starts, so "<a\tb=\"1\"/>" comes out as "<a|\tb=\"1\"/>" and shows that the tab belongs to the
  // attribute text.
  std::string out;
  Lexer lexer(text);
  while (auto tok = lexer.next()) {
    if (!out.empty()) out += ' ';
    switch (tok->type) {
      case Tok::Type::Open:
        out += "<" + std::string(tok->name) + "|" + std::string(tok->attr_text) +
               (tok->self_closing ? "/>" : ">");
        break;
      case Tok::Type::Close:
        out += "</" + std::string(tok->name) + ">";
        break;
      case Tok::Type::Text:
        out += "\"" + std::string(tok->text) + "\"";
        break;
    }
  }
  return out;
}

TEST(XmlLexer, Tokens) {
  struct Case {
    std::string_view text, expected;
  };
  // The last ">" of an expected tag is written by tokens(), not copied from the input. So the
  // unclosed "<a b=\"unclosed" still has one in its result: the lexer reports cut-off markup as a
  // token that runs to the end of the text.
  const Case cases[] = {
      {"<a x='1>2' y='3'>", "<a| x='1>2' y='3'>"},
      {"<!-- c --><b/>", "<b|/>"},
      {"<!-->x", "\"x\""},
      {"<?xml version=\"1.0\"?><!DOCTYPE a>", ""},
      {"<![CDATA[a<b]]>", "\"a<b\""},
      {"<![CDATA[]]>", "\"\""},
      {"<![CDATA[open", "\"open\""},
      {"</ a >", "</a>"},
      {"</>", "</>"},
      {"x<", "\"x\" <|>"},
      {"<>", "<|>"},
      {"<br/>", "<br|/>"},
      {"< a>", "<| a>"},
      {"<c r=\"A1\" s=\"2\">", "<c| r=\"A1\" s=\"2\">"},
      {"<a\tb=\"1\"/> <x:row>", "<a|\tb=\"1\"/> \" \" <x:row|>"},
      {"<a b=\"unclosed", "<a| b=\"unclosed>"},
      {"<!-- never closed <a>", ""},
      // Markup that only starts like a comment or CDATA is skipped to the first ">".
      {"<!x><a>", "<a|>"},
      {"<![CDATA<a>b", "\"b\""},
      {"<!-<a>b", "\"b\""},
      {"<?pi a<b?>c", "\"c\""},
      {"<!", ""},
      {"<?", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.text;
}

TEST(XmlLexer, Offsets) {
  // Offsets cover the whole markup while the text is only the content. "ab" takes 0 to 2, and the
  // CDATA section adds 9 + 3 + 3 characters, so it ends at 17. The quoted ">" must not end the
  // last tag early.
  const std::string_view text = "ab<![CDATA[a<b]]><x y='>'/>";
  Lexer lexer(text);
  auto t = *lexer.next();
  EXPECT_EQ(t.start, 0u);
  EXPECT_EQ(t.end, 2u);
  t = *lexer.next();
  EXPECT_EQ(t.text, "a<b");
  EXPECT_EQ(t.start, 2u);
  EXPECT_EQ(t.end, 17u);
  t = *lexer.next();
  EXPECT_TRUE(t.is_open() && t.self_closing);
  EXPECT_EQ(t.start, 17u);
  EXPECT_EQ(t.end, text.size());
  EXPECT_FALSE(lexer.next());
}

TEST(XmlLexer, ElementEnds) {
  // The end is the offset just past the element's last ">". Here that is 19 of 20 characters,
  // leaving the "x" out. An element that is never closed ends with the text, as the 6 below shows.
  const std::string_view nested = "<a><b/><c>t</c></a>x";
  EXPECT_EQ(element_end(nested, 0), nested.size() - 1);
  EXPECT_EQ(element_end("<a/>x", 0), 4u);
  EXPECT_EQ(element_end("<a><b>", 0), 6u);
  // Nesting is counted, names are not compared.
  EXPECT_EQ(element_end("<a><b></c></d>z", 0), 14u);
  // The third argument of find is where the search starts. Passing 7, the end of the first match,
  // moves on to the next "a" at 11 instead of finding the same one again.
  const std::string_view two = "<p><a/></p><a>1</a>";
  EXPECT_EQ(find(two, "a"), (Span{3, 7}));
  EXPECT_EQ(find(two, "a", 7), (Span{11, 19}));
  EXPECT_FALSE(find(two, "x:a"));
}

TEST(XmlLexer, Attributes) {
  // The unquoted b=2 stops the scan, so c is not found although it is well formed. attrs() behaves
  // alike below: bad=1 hides x and leaves three pairs.
  EXPECT_FALSE(attr(" a=\"1\" b=2 c=\"3\"", "c"));
  EXPECT_EQ(attr(" a = \"x&amp;y\"", "a"), "x&y");
  EXPECT_FALSE(attr(" r:id=\"rId1\"", "id"));
  EXPECT_EQ(attr(" r:id=\"rId1\"", "r:id"), "rId1");
  EXPECT_EQ(attr(" a='1'b=\"2\"", "b"), "2");  // no blank needed between attributes
  EXPECT_EQ(attr(" a=\"it's\"", "a"), "it's");
  EXPECT_FALSE(attr(" a=\"open", "a"));
  const auto all = attrs(" r=\"B2\" s='4' t=\"&amp;\" bad=1 x=\"1\"");
  // ASSERT rather than EXPECT, because the indexing below needs all three pairs to exist.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "r");
  EXPECT_EQ(all[1].second, "4");
  EXPECT_EQ(all[2].second, "&amp;");  // raw
  EXPECT_EQ(local("x:row"), "row");
  EXPECT_EQ(local("a:b:c"), "c");
  EXPECT_EQ(local("row"), "row");
}

TEST(XmlLexer, TextOf) {
  // Text is joined from every matching element at whatever depth, with nothing put between the
  // pieces. The name is compared without its prefix, so "t" also matches x:t in the next case.
  EXPECT_EQ(text_of("<si><t>a</t><r><t>b</t></r></si>", "t"), "ab");
  EXPECT_EQ(text_of("<x:si><x:t>a</x:t><x:r><x:t>b</x:t></x:r></x:si>", "t"), "ab");
  // The empty <t/> must not leave collecting switched on, or the "no" inside <u> would be added.
  EXPECT_EQ(text_of("<t>1 &lt; 2</t><t/><u>no</u>", "t"), "1 < 2");
  EXPECT_EQ(text_of("<t><![CDATA[&amp;]]></t>", "t"), "&");  // CDATA is unescaped too
  // An end tag with no start before it must not upset the nesting count: x stays outside, and the
  // y after it is still collected.
  EXPECT_EQ(text_of("</t>x<t>y</t>", "t"), "y");
}

TEST(XmlLexer, Unescapes) {
  struct Case {
    std::string_view text, expected;
  };
  // A reference that cannot be resolved stays in the text unchanged. That covers surrogates,
  // values above 0x10FFFF, unknown names and numbers with a minus or a blank, though a plus is
  // accepted. Ten digits pass and eleven do not. 4294967296 is 2^32, which would wrap to 0 in 32
  // bits if overflow went unnoticed.
  const Case cases[] = {
      {"&lt;&#65;&#x42;&#X43;&#+68;", "<ABCD"},
      {"&nbsp;", "&nbsp;"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&&amp;", "&&"},
      {"&#0000000065;", "A"},
      {"&#00000000065;", "&#00000000065;"},
      {"&#;&#x;&#-1;&# 1;", "&#;&#x;&#-1;&# 1;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&quot;&apos;&gt;", "\"'>"},
      {"a & b", "a & b"},
      {"&#233;&#x1F600;", "\u00e9\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string_view(unescape(c.text)), c.expected) << c.text;
  // The s suffix keeps the length at 1. A plain "\0" would be measured up to its first NUL and
  // compare as empty.
  EXPECT_EQ(std::string_view(unescape("&#0;")), "\0"s);
  // A text without "&" is the input itself, not a copy of it.
  const std::string_view plain = "plain";
  EXPECT_EQ(std::string_view(unescape(plain)).data(), plain.data());
  EXPECT_EQ(std::string_view(unescape(plain)), "plain");
}

TEST(XmlLexer, Escapes) {
  // The literal is split because \x takes every hex digit that follows, so "\x01b" would be a
  // single escape. The control character is dropped, and the apostrophe is left as it is.
  EXPECT_EQ(escape("a\x01"
                   "b'\""),
            "ab'&quot;");
  EXPECT_EQ(escape("<&>\t\n\r"), "&lt;&amp;&gt;\t\n\r");
  EXPECT_EQ(std::string_view(unescape(escape("x < \"y\" & z"))), "x < \"y\" & z");
}

}  // namespace
}  // namespace vok_files::xml

namespace vok_files::xml {
namespace {

// Unlike element_end, whole() compares the names of start and end tags, and it wants at least one
// element with everything closed. Markup that is merely odd is still accepted if it ends:
// "<![CDATA<?p?>" is skipped up to its first ">", and </a> then closes the root.
TEST(XmlLexer, WholeTexts) {
  struct Case {
    std::string_view xml;
    bool whole;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<a><b x=\"1>\"/><c>t<![CDATA[<d>]]></c><!-- <e> --></a>", true},
      {"\xEF\xBB\xBF<a/>", true},
      {"<a:b><c/></a:b>", true},
      {"", false},
      {"just text", false},
      {"<a><b></a>", false},     // an end tag for another element
      {"<a><b></b>", false},     // cut off: a is never closed
      {"<a><b x=\"1\"", false},  // cut off inside a tag
      {"<a><b x=\"1>\"</b></a", false},
      {"<a><!-- never closed </a>", false},
      {"<a><![CDATA[ never closed </a>", false},
      {"<a></a></a>", false},
      {"<a><c></C></a>", false},  // names compared exactly
      {"<a><!x><![CDATA<?p?></a>", true},
      {"<a><?pi never closed </a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(whole(c.xml), c.whole) << c.xml;
}

}  // namespace
}  // namespace vok_files::xml
