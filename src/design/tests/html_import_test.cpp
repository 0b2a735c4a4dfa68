// The HTML fragment import: the tokenizers on chosen inputs, the subset read from a table of
// markup with each refusal's message, the inline style declarations, the elements and
// warnings a fragment holds, and the insert operations and command proven against a design.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "html_import/css_tokenizer.hpp"
#include "html_import/html_tokenizer.hpp"
#include "vok_core/hash.hpp"
#include "vok_design/html_import/html_import.hpp"

namespace {

using namespace design_test;
using vok_design::html_import::Element;
using vok_design::html_import::parse_html;
using vok_design::html_import::read_declarations;
using vok_design::html_import::detail::CssToken;
using vok_design::html_import::detail::HtmlToken;

// Keeps the tokens in arrival order without joining or dropping any, so a test can see where a run
// of text was cut and whether an error came before or after the tag it belongs to.
class Collect final : public vok_design::html_import::detail::HtmlTokenSink {
 public:
  void process_token(HtmlToken t) override { tokens.push_back(std::move(t)); }
  std::vector<HtmlToken> tokens;
};

// The tokens as one line: S(name a=v /), E(name), C(text), T(text), D(body), !code, N, $.
std::string html_tokens(std::string_view markup) {
  // The sink starts empty on each call, so the printed line covers this markup alone.
  Collect c;
  vok_design::html_import::detail::tokenize_html(markup, c);
  std::string out;
  for (const HtmlToken& t : c.tokens) {
    if (!out.empty()) out += ' ';
    // There is no default case: a kind added to the tokenizer later would print nothing but its
    // separating space until it gets a case here, and expected lines could then hide it.
    switch (t.kind) {
      case HtmlToken::Kind::start_tag:
      case HtmlToken::Kind::end_tag:
        // The parentheses around the choice are needed. Without them the + would bind to "E("
        // alone and start tags would print without their name.
        out += (t.kind == HtmlToken::Kind::start_tag ? "S(" : "E(") + t.data;
        // An attribute without a value still prints its equals sign, so `<a b="1"c>` gives `c=`,
        // the same form as an attribute with an empty value.
        for (const auto& a : t.attributes) out += " " + a.name + "=" + a.value;
        if (t.self_closing) out += " /";
        out += ")";
        break;
      case HtmlToken::Kind::comment:
        out += "C(" + t.data + ")";
        break;
      case HtmlToken::Kind::text:
        out += "T(" + t.data + ")";
        break;
      case HtmlToken::Kind::doctype:
        out += "D(" + t.data + ")";
        break;
      case HtmlToken::Kind::parse_error:
        // The data of an error token is its code, spelled as the HTML standard spells it, so a
        // case pins which error is raised as well as where.
        out += "!" + t.data;
        break;
      case HtmlToken::Kind::nul:
        out += "N";
        break;
      // The end prints as a token too, so an expected line that stops short of `$` cannot match,
      // and input that yields nothing else still shows `$`.
      case HtmlToken::Kind::end_of_input:
        out += "$";
        break;
    }
  }
  return out;
}

// Each row compares the whole printed line, so it fixes the order of tokens, the places where text
// is split and the absence of extra tokens. An error found inside a tag is printed before that
// tag, because the tag is handed over at its closing bracket. Input that ends inside a tag, as
// `<div` does, yields the error and no tag at all.
TEST(DesignHtmlImport, Tokenizer) {
  // Character references depend on where they stand. In text, `&notit;` matches the prefix `not`,
  // giving the not sign, an error and the leftover `it;`. In an attribute, `&notit` and `&amp=x`
  // stay as written, because a letter or an equals sign follows the unterminated name, while
  // `&amp;=x` is decoded. Numeric references accept decimal and both cases of the hex mark: 65,
  // x42 and X43 become A, B and C. The reference x80 becomes the euro sign after an error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p>Hello</p>", "S(p) T(Hello) E(p) $"},
      {"<DIV Style='a:b'>x</Div>", "S(div style=a:b) T(x) E(div) $"},
      {"<div/>", "S(div /) $"},
      {"<div id=a id=b>", "!duplicate-attribute S(div id=a) $"},
      {"</div x=1>", "!end-tag-with-attributes E(div x=1) $"},
      {"<div", "!eof-in-tag $"},
      // A parse error cuts the run of text it falls in.
      {"a &amp; b &lt;&gt &notit; &#65;&#x42;&#X43",
       "T(a & b <) !missing-semicolon-after-character-reference T(> ) "
       "!missing-semicolon-after-character-reference T(\xc2\xac"
       "it; AB) !missing-semicolon-after-character-reference T(C) $"},
      {"&#0;", "!null-character-reference T(\xef\xbf\xbd) $"},
      {"&#x80;", "!control-character-reference T(\xe2\x82\xac) $"},
      {"&#;", "!absence-of-digits-in-numeric-character-reference T(&#;) $"},
      {"&zzz;", "T(&zzz) !unknown-named-character-reference T(;) $"},
      {"<a title='&notit'>", "S(a title=&notit) $"},
      {"<a title='&amp=x'>", "S(a title=&amp=x) $"},
      {"<a title='&amp;=x'>", "S(a title=&=x) $"},
      {"<!-- note -->", "C( note ) $"},
      {"<!---->", "C() $"},
      {"<!-->", "!abrupt-closing-of-empty-comment C() $"},
      {"<!-- a <!-- b -->", "!nested-comment C( a <!-- b ) $"},
      {"<!-- a", "!eof-in-comment C( a) $"},
      {"<!DOCTYPE html>x", "D( html) T(x) $"},
      {"<![CDATA[x]]>", "!cdata-in-html-content C([CDATA[x]]) $"},
      {"<?xml?>", "!unexpected-question-mark-instead-of-tag-name C(?xml?) $"},
      {"a < b", "T(a ) !invalid-first-character-of-tag-name T(< b) $"},
      {"</>", "!missing-end-tag-name $"},
      {"<a b=\"1\"c>", "!missing-whitespace-between-attributes S(a b=1 c=) $"},
      {"<a b=>", "!missing-attribute-value S(a b=) $"},
      {"<a b=x`>", "!unexpected-character-in-unquoted-attribute-value S(a b=x`) $"},
      {"a\r\nb\rc", "T(a\nb\nc) $"},
      {"\xef\xbb\xbfx", "T(x) $"},
      {"\xef\xb7\x90", "!noncharacter-in-input-stream T(\xef\xb7\x90) $"},
  };
  // The markup is added to the failure message, since the printed tokens alone may not tell which
  // row they came from.
  for (const auto& [markup, expected] : cases) EXPECT_EQ(html_tokens(markup), expected) << markup;
}

// Prints the CSS tokens on one line, separated by spaces. Whitespace in the input prints as `ws`,
// so it can't be confused with the separators, and comments leave no trace in the line.
std::string css_tokens(std::string_view text) {
  std::string out;
  for (const CssToken& t : vok_design::html_import::detail::tokenize_css(text)) {
    if (!out.empty()) out += ' ';
    using K = CssToken::Kind;
    switch (t.kind) {
      case K::ident:
        out += "id:" + t.text;
        break;
      case K::function:
        out += "fn:" + t.text;
        break;
      case K::at_keyword:
        out += "at:" + t.text;
        break;
      case K::hash:
        // The flag tells whether the text after # would be a valid identifier. `#abcdef` is one,
        // while `#1a2b3c` starts with a digit and `#-` is a lone hyphen, so those two print as
        // plain `hash:`.
        out += (t.id ? "hash-id:" : "hash:") + t.text;
        break;
      case K::string:
        out += "str:" + t.text;
        break;
      // A bad string prints no text, so the cases show where it ends through the tokens that
      // follow it.
      case K::bad_string:
        out += "bad-str";
        break;
      case K::url:
        out += "url:" + t.text;
        break;
      case K::bad_url:
        out += "bad-url";
        break;
      case K::delim:
        out += "delim:" + t.text;
        break;
      case K::number:
        // Whole values print without a decimal point, so 1e3 appears as 1000 and a percentage of
        // 50 as 50.
        out += fmt::format("num:{}", t.number);
        break;
      case K::percentage:
        out += fmt::format("pct:{}", t.number);
        break;
      case K::dimension:
        // The unit is printed as written, so `10.5PX` keeps its capitals here. The style cases
        // further down show that the reader of declarations accepts `100PX` as pixels.
        out += fmt::format("dim:{}{}", t.number, t.text);
        break;
      case K::whitespace:
        out += "ws";
        break;
      case K::cdo:
        out += "cdo";
        break;
      case K::cdc:
        out += "cdc";
        break;
      case K::colon:
        out += ":";
        break;
      case K::semicolon:
        out += ";";
        break;
      case K::comma:
        out += ",";
        break;
      case K::open_square:
        out += "[";
        break;
      case K::close_square:
        out += "]";
        break;
      case K::open_paren:
        out += "(";
        break;
      case K::close_paren:
        out += ")";
        break;
      case K::open_curly:
        out += "{";
        break;
      case K::close_curly:
        out += "}";
        break;
      case K::end:
        out += "$";
        break;
    }
  }
  return out;
}

TEST(DesignHtmlImport, CssTokenizer) {
  // Some rows trace numbers and escapes. `+.5e2em` is 0.5 times 100 with the unit em, so it prints
  // `dim:50em`. The escape `\77` is hex for w and swallows the space after it, so the row reads as
  // `width`. A newline ends an open string as `bad-str` and is then a whitespace token itself,
  // after which y is an ordinary identifier. A quoted address makes `url(` a function followed by
  // a string; an unquoted one is a single token, and a space inside it spoils the token.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"width: 10px;", "id:width : ws dim:10px ; $"},
      {"width:/* fixed */ 10.5PX", "id:width : ws dim:10.5PX $"},
      {"#abcdef #1a2b3c #-", "hash-id:abcdef ws hash:1a2b3c ws hash:- $"},
      {"-1px +.5e2em 50% 1e3", "dim:-1px ws dim:50em ws pct:50 ws num:1000 $"},
      {"rgb(0,0,0)", "fn:rgb num:0 , num:0 , num:0 ) $"},
      {"url( a.png ) url(\"b\") url(a b)", "url:a.png ws fn:url str:b ) ws bad-url $"},
      {"'a\\'b' \"x\ny", "str:a'b ws bad-str ws id:y $"},
      {"\\77 idth @media <!-- --> -->", "id:width ws at:media ws cdo ws cdc ws cdc $"},
      {"--x -y- !important", "id:--x ws id:-y- ws delim:! id:important $"},
      {"/* unterminated", "$"},
      {"# x", "delim:# ws id:x $"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(css_tokens(text), expected) << text;
}

// Reads one style attribute value and returns the refusal's message, or an empty string when the
// value is accepted. Expected texts in the tables follow the same convention.
std::string style_verdict(std::string_view value, vok_design::html_import::Style* out = nullptr) {
  // Each call starts from a new Style, so nothing set by an earlier value can leak into the next
  // result, even when the caller passes the same output object again.
  vok_design::html_import::Style s;
  auto r = read_declarations(value, s);
  // The copy is made for refused values too, so a caller must check the returned message before it
  // reads the output. The tests below do so with ASSERT_EQ.
  if (out != nullptr) *out = s;
  return r ? std::string() : r.error().message();
}

TEST(DesignHtmlImport, StyleDeclarations) {
  // Zero may lack a unit, any other length needs px, and 1000000px is the largest that passes. A
  // property name is lowercased before the duplicate check, so `WIDTH` repeats `width`. The flex
  // requirement does not depend on order: `flex-direction` may stand before `display: flex`. A gap
  // of 0 passes without flex, while 8px doesn't. One closing semicolon is allowed, but an empty
  // declaration is refused. `margin:` reports its missing value rather than its unsupported name,
  // which shows that the value is looked at first.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"width: 100px", ""},
      {"WIDTH: 100PX", ""},
      {"width: 0", ""},
      {"width: 0.0", ""},
      {"width: -0", ""},
      {"width: 5", "Unsupported CSS width"},
      {"width: 100%", "Unsupported CSS width"},
      {"width: 2em", "Unsupported CSS width"},
      {"width: -1px", "Unsupported CSS width"},
      {"width: 1000001px", "Unsupported CSS width"},
      {"width: 1000000px", ""},
      {"height: auto", "Unsupported CSS height"},
      {"padding: 1px 2px 3px 4px 5px", "Unsupported CSS padding"},
      {"padding: 1px 2em", "Unsupported CSS value"},
      {"padding: auto", "Unsupported CSS padding"},
      {"color: #ABCDEF", ""},
      {"color: #12345678", ""},
      {"color: #abc", "Unsupported CSS color"},
      {"color: red", "Unsupported CSS color"},
      {"color: rgb(0,0,0)", "Unsupported CSS color"},
      {"background-color: #12345g", "Unsupported CSS background"},
      {"gap: 8px", "CSS flex property requires flex display"},
      {"display: flex; gap: 8px", ""},
      {"gap: 0", ""},
      {"flex-direction: column", "CSS flex property requires flex display"},
      {"flex-direction: row; display: flex", ""},
      {"display: inline", "Unsupported CSS display"},
      {"display: FLEX; flex-direction: row-reverse", "Unsupported CSS direction"},
      {"width: 1px; width: 2px", "Duplicate CSS property"},
      {"width: 1px; WIDTH: 2px", "Duplicate CSS property"},
      {"width 1px", "Invalid CSS declaration"},
      {"width", "Invalid CSS declaration"},
      {"width:", "CSS value is missing"},
      {"width: /* nothing */", "CSS value is missing"},
      {"width: 1px 2px", "Unsupported CSS value"},
      {"width: 1px !important", "Unsupported CSS value"},
      {"", ""},
      {"  /* only */  ", ""},
      {"width: 1px;", ""},
      {";", "Unsupported CSS declaration"},
      {"width: 1px;;", "Unsupported CSS declaration"},
      {"Margin: 0", "Unsupported CSS property: margin"},
      {"margin:", "CSS value is missing"},
      {"width:/* fixed */ 10px", ""},
      {"\"width\": 1px", "Unsupported CSS declaration"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(style_verdict(value), expected) << value;

  vok_design::html_import::Style s;
  // A failed read must stop the test here, because the expectations that follow look at the values
  // in s.
  ASSERT_EQ(style_verdict("width: 10.5px; height: 0.1px; color: #ABCDEF", &s), "");
  EXPECT_EQ(s.width, Sizing::fixed(10.5));
  EXPECT_TRUE(s.width_set && s.height_set);
  // Lengths pass through single precision. 0.1 has no exact binary form, so the stored value
  // equals 0.1f widened to double and differs from the double 0.1. 10.5 is exact in both types, so
  // the width above needs no cast.
  EXPECT_EQ(s.height, Sizing::fixed(static_cast<double>(0.1f)));
  // The color keeps the letter case of the source; it is checked but not normalized.
  EXPECT_EQ(s.color, "#ABCDEF");
  // The four numbers are in the order top, right, bottom, left. A missing left repeats the right
  // and a missing bottom repeats the top, so `1px 2px 3px` gives 1, 2, 3 and again 2.
  const std::pair<std::string_view, std::array<double, 4>> paddings[] = {
      {"padding: 1px", {1, 1, 1, 1}},
      {"padding: 1px 2px", {1, 2, 1, 2}},
      {"padding: 1px 2px 3px", {1, 2, 3, 2}},
      {"padding: 1px 2px 3px 4px", {1, 2, 3, 4}},
  };
  for (const auto& [value, p] : paddings) {
    ASSERT_EQ(style_verdict(value, &s), "") << value;
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas and
    // taking the parts for macro arguments.
    EXPECT_EQ((std::array{s.padding_top, s.padding_right, s.padding_bottom, s.padding_left}), p)
        << value;
  }
  ASSERT_EQ(style_verdict("display: block", &s), "");
  EXPECT_FALSE(s.flex);
}

// Parses a whole fragment and returns the refusal's message, or an empty string when it is
// accepted. The elements are dropped, so these cases test acceptance alone.
std::string html_verdict(std::string_view markup) {
  auto f = parse_html(markup);
  return f ? std::string() : f.error().message();
}

// Wraps one letter in the given number of tags, each closed explicitly. The letter matters, since
// a fragment without visible text or a block element would be refused as empty and hide the result
// of the depth check.
std::string nested(std::size_t depth, std::string_view tag = "div") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<" + std::string(tag) + ">";
  s += "x";
  for (std::size_t i = 0; i < depth; ++i) s += "</" + std::string(tag) + ">";
  return s;
}

// Most limits are tested as a pair, the last accepted value and the first refused one: 1,048,576
// bytes, a depth of 48, 512 elements, 4096 bytes of style and 4096 tokens. A change to one of
// these limits must move both sides of its pair.
TEST(DesignHtmlImport, Subset) {
  std::string most(1'048'576, ' ');
  // One visible letter is needed because a fragment of spaces is refused as empty, which would
  // mask the size check.
  most.replace(0, 1, "x");
  std::string many_elements;
  // These 512 empty blocks fill the element limit exactly. Any further start tag, such as the span
  // in the table, is refused at the tag with the message about elements and nesting.
  for (int i = 0; i < 512; ++i) many_elements += "<div></div>";
  std::string too_many_texts;
  for (int i = 0; i < 510; ++i) too_many_texts += "<div></div>";
  // This gives 510 blocks, one more block and its text: 511 + 1 = 512 elements, which still pass.
  // The `y` that the table appends would be the 513th, and as text it is refused with the message
  // about the element count instead of the one about nesting.
  too_many_texts += "<div>x</div>";
  // The row with a NUL passes a length of 8, three bytes for the opening tag, one for the NUL and
  // four for the closing tag; without it the string would stop at the NUL. Errors that the
  // tokenizer recovers from, such as a duplicate attribute or `&amp` without its semicolon, refuse
  // the fragment here. End tags are never implied, so `<p>a<p>b` counts as a paragraph inside a
  // paragraph. References in a style are decoded before it is read, so `&#59;` acts as a semicolon
  // between two declarations.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "HTML exceeds its size limit"},
      {most, ""},
      {most + " ", "HTML exceeds its size limit"},
      {"\xc3", "HTML must be UTF-8"},
      {"<p>\x0c</p>", "Unsupported HTML control character"},
      {"<p>\x0b</p>", "Unsupported HTML control character"},
      {"<p>\x7f</p>", "Unsupported HTML control character"},
      {"<p>\xc2\x85</p>", "Unsupported HTML control character"},
      {std::string("<p>\0</p>", 8), "Unsupported HTML control character"},
      {"<p>a\tb\r\nc</p>", ""},
      {"<p>Hello</p>", ""},
      {"Hello", ""},
      {"<div>a<span>b</span> c</div>", ""},
      {"<p><div>x</div></p>", "Block elements inside paragraphs or spans are unsupported"},
      {"<span><section>x</section></span>",
       "Block elements inside paragraphs or spans are unsupported"},
      {"<p><span>x</span></p>", ""},
      {"<span class=\"a\">x</span>", "Styled or attributed inline spans are unsupported"},
      {"<span style=\"color:#000000\">x</span>",
       "Styled or attributed inline spans are unsupported"},
      {"<div class=\"a\">x</div>", "Unsupported HTML attribute"},
      {"<div/>", "Unsupported HTML element or nesting"},
      {"<br>", "Unsupported HTML element or nesting"},
      {"<img>", "Unsupported HTML element or nesting"},
      {"<script>x</script>", "Unsupported HTML element or nesting"},
      {nested(48), ""},
      {nested(49), "Unsupported HTML element or nesting"},
      {nested(48, "span"), ""},
      {nested(49, "span"), "Unsupported HTML element or nesting"},
      {many_elements, ""},
      {many_elements + "<span>x</span>", "Unsupported HTML element or nesting"},
      {too_many_texts, ""},
      {too_many_texts + "y", "HTML element count exceeds limits"},
      {"<div><p>x</div></p>", "HTML tags must be explicitly nested"},
      {"</div>", "HTML tags must be explicitly nested"},
      {"<p>a<p>b", "Block elements inside paragraphs or spans are unsupported"},
      {"<!DOCTYPE html><p>x</p>", "Unsupported or invalid HTML content"},
      {"<div id=a id=b>", "Unsupported or invalid HTML content"},
      {"<div></div x>", "Unsupported or invalid HTML content"},
      {"<p>a &amp b</p>", "Unsupported or invalid HTML content"},
      {"<p>x</p><div", "Unsupported or invalid HTML content"},
      {"<!-- note --><p>x</p>", ""},
      {"<div>", "HTML fragment is incomplete or empty"},
      {" \n\t ", "HTML fragment is incomplete or empty"},
      {"<!-- only -->", "HTML fragment is incomplete or empty"},
      {"<span> </span>", "HTML fragment is incomplete or empty"},
      {"<div style=\"" + std::string(4096, ' ') + "\">x</div>", ""},
      {"<div style=\"" + std::string(4097, ' ') + "\">x</div>", "HTML style exceeds limits"},
      {"<div style=\"margin: 0\">x</div>", "Unsupported CSS property: margin"},
      {"<div style=\"width:1px&#59;height:2px\">x</div>", ""},
      {std::string(2049, 'a') + "<!---->" + "<!---->", ""},
  };
  for (const auto& [markup, expected] : cases)
    EXPECT_EQ(html_verdict(markup), expected) << markup.substr(0, 80);

  std::string tokens;
  // Comments add no element but still count as tokens, which makes them a way to reach the token
  // limit without touching the element limit.
  for (int i = 0; i < 4094; ++i) tokens += "<!---->";
  EXPECT_EQ(html_verdict(tokens + "x"), "");  // 4094 comments, a text, the end: 4096 tokens
  // One comment more gives 4095 + 1 + 1 = 4097 tokens, the first count that is refused.
  EXPECT_EQ(html_verdict(tokens + "<!---->x"), "HTML token count exceeds limits");
}

// Shows a text element as its text and any other kind as a fixed marker, so that a whole list of
// elements can be compared as strings.
std::string element_text(const Element& e) {
  const auto* t = std::get_if<NodeKind::Text>(&e.kind.value);
  return t ? t->text : "<group>";
}

TEST(DesignHtmlImport, Elements) {
  auto f = parse_html("<p>Hello</p>");
  ASSERT_TRUE(f) << f.error().message();
  // The elements form a flat list in document order. A child names its parent by position in that
  // list, and a top-level element has no parent.
  ASSERT_EQ(f->elements.size(), 2u);
  EXPECT_EQ(f->elements[0].kind, container_kind());
  EXPECT_EQ(f->elements[0].parent, std::nullopt);
  EXPECT_EQ(f->elements[1].kind, text_kind("Hello"));
  EXPECT_EQ(f->elements[1].parent, 0u);
  EXPECT_EQ(f->elements[1].style.width, Sizing::hug());
  EXPECT_EQ(f->elements[1].style.height, Sizing::hug());
  // The comparison covers the whole list, so an additional warning or a different order fails the
  // test as well.
  EXPECT_EQ(f->warnings, (std::vector<std::string>{
                             "Paragraph default margins are not imported.",
                             "Spaces at wrapped line breaks may differ from the source."}));
  EXPECT_EQ(f->source.text, "<p>Hello</p>");
  // The digest is taken over the source as given, not over the cleaned text of the elements.
  EXPECT_EQ(f->source.sha256, vok_core::hash::sha256_hex("<p>Hello</p>"));

  // Runs of spaces, tabs and newlines shrink to one space, and the ends of a text block are
  // trimmed, also across a merged span: `a <span> b </span> c ` becomes `a b c`. Whitespace
  // between two blocks yields no element. A non-breaking space is kept. Its literal is split in
  // two because the c would otherwise be read as another digit of the hex escape.
  const std::pair<std::string_view, std::vector<std::string>> texts[] = {
      {"Hello", {"Hello"}},
      {"<p>  a \n\t b  </p>", {"<group>", "a b"}},
      {"<div>a<span>b</span> c</div>", {"<group>", "ab c"}},
      {"<div>a <span> b </span> c </div>", {"<group>", "a b c"}},
      {"<p>a</p> <p>b</p>", {"<group>", "a", "<group>", "b"}},
      {"a &amp; b&nbsp;c",
       {"a & b\xc2\xa0"
        "c"}},
      {"<div> x <div>y</div> z </div>", {"<group>", "x", "<group>", "y", "z"}},
  };
  for (const auto& [markup, expected] : texts) {
    auto g = parse_html(markup);
    ASSERT_TRUE(g) << markup << ": " << g.error().message();
    std::vector<std::string> got;
    for (const auto& e : g->elements) got.push_back(element_text(e));
    EXPECT_EQ(got, expected) << markup;
  }
  auto merged = parse_html("<div>a<span>b</span> c</div>");
  ASSERT_TRUE(merged);
  // The warning about merged spans must come first; the rest of the list is left open here.
  EXPECT_EQ(merged->warnings.front(), "Inline spans are merged into their surrounding text.");

  // A span directly inside a flex container is an item of its own, so it isn't merged into the
  // surrounding text. It becomes a group that holds the text, which makes three elements, and the
  // warning about merging does not appear.
  auto flex = parse_html("<div style=\"display:flex\"><span>A</span></div>");
  ASSERT_TRUE(flex);
  ASSERT_EQ(flex->elements.size(), 3u);
  EXPECT_TRUE(flex->elements[0].style.flex && flex->elements[0].style.row);
  EXPECT_EQ(flex->elements[1].kind, container_kind());
  EXPECT_EQ(flex->elements[1].parent, 0u);
  // In a row, an item without a declared size hugs its content along the row and fills the height.
  EXPECT_EQ(flex->elements[1].style.width, Sizing::hug());
  EXPECT_EQ(flex->elements[1].style.height, Sizing::fill());
  EXPECT_EQ(flex->elements[2].kind, text_kind("A"));
  EXPECT_EQ(flex->elements[2].parent, 1u);
  EXPECT_EQ(flex->warnings, (std::vector<std::string>{
                                "Flex items do not shrink when content overflows.",
                                "Spaces at wrapped line breaks may differ from the source."}));

  auto row = parse_html("<div style=\"display:flex\"><div>x</div></div>");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->elements[1].style.width, Sizing::hug());
  EXPECT_EQ(row->elements[1].style.height, Sizing::fill());
  EXPECT_EQ(row->elements[2].style.height, Sizing::hug());  // the text is inside a block
  // With the direction turned to a column the two axes swap: the item now fills the width and hugs
  // its height.
  auto column = parse_html("<div style=\"display:flex; flex-direction:column\"><div>x</div></div>");
  ASSERT_TRUE(column);
  EXPECT_EQ(column->elements[1].style.width, Sizing::fill());
  EXPECT_EQ(column->elements[1].style.height, Sizing::hug());
  // Bare text in a flex container gets no group around it. The text element is itself the item and
  // takes the filling height.
  auto text_in_row = parse_html("<div style=\"display:flex\">x</div>");
  ASSERT_TRUE(text_in_row);
  EXPECT_EQ(text_in_row->elements[1].style.height, Sizing::fill());
  // A declared size replaces the default for its own axis only, so the width is fixed at 5 while
  // the height still fills.
  auto sized = parse_html("<div style=\"display:flex\"><div style=\"width:5px\">x</div></div>");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->elements[1].style.width, Sizing::fixed(5));
  EXPECT_EQ(sized->elements[1].style.height, Sizing::fill());

  // The byte order mark is removed from the text but stays in the stored source, and the digest
  // covers it too.
  auto bom = parse_html("\xef\xbb\xbfHi");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->elements[0].kind, text_kind("Hi"));
  EXPECT_EQ(bom->source.text, "\xef\xbb\xbfHi");
  EXPECT_EQ(bom->source.sha256, vok_core::hash::sha256_hex("\xef\xbb\xbfHi"));
}

TEST(DesignHtmlImport, Operations) {
  const std::string markup = "<div><p>a</p><p>b</p></div>";
  // The wrapper's id is the prefix, a hyphen and the hex digest of the markup, so it can be
  // computed in advance. The elements add an underscore and their position in the list to that id.
  const std::string root = "imp-" + vok_core::hash::sha256_hex(markup);
  auto ops = VOK_MUST(parse_html(markup)).into_operations("parent", 3, "imp");
  ASSERT_TRUE(ops) << ops.error().message();
  // One insert for the wrapper and five for the elements: the div, two paragraphs and their two
  // texts.
  ASSERT_EQ(ops->size(), 6u);
  // Each row is an id, its parent and its index among siblings. The second paragraph is element 3
  // with index 1 under the div, while its text starts again at 0. The given parent and index 3
  // apply to the wrapper alone. Every parent stands before its children, so an insert never names
  // a node that comes later.
  const std::tuple<std::string, std::string, std::uint64_t> expected[] = {
      {root, "parent", 3},           {root + "_0", root, 0},        {root + "_1", root + "_0", 0},
      {root + "_2", root + "_1", 0}, {root + "_3", root + "_0", 1}, {root + "_4", root + "_3", 0},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& insert = std::get<operations::InsertNode>((*ops)[i].value);
    EXPECT_EQ(insert.id, std::get<0>(expected[i]));
    EXPECT_EQ(insert.parent_id, std::get<1>(expected[i]));
    EXPECT_EQ(insert.index, std::get<2>(expected[i]));
    // The parent is stored twice, in the insert and in the node, and the two must agree.
    EXPECT_EQ(insert.node.parent_id, std::get<1>(expected[i]));
    // A node is sent without children. They arrive as inserts of their own that name it as parent.
    EXPECT_TRUE(insert.node.child_ids.empty());
    // The source markup travels with the wrapper alone and is not repeated on the elements inside
    // it.
    EXPECT_EQ(insert.node.original_html.has_value(), i == 0);
  }
  const auto& root_node = std::get<operations::InsertNode>((*ops)[0].value).node;
  EXPECT_EQ(root_node.name, "Imported HTML");
  EXPECT_EQ(root_node.original_html->text, markup);
  EXPECT_EQ(root_node.geometry.width, Sizing::fill());
  EXPECT_EQ(root_node.geometry.height, Sizing::hug());
  // Parentheses again shield the commas in the braces from the macro.
  EXPECT_EQ(root_node.layout.value,
            (decltype(root_node.layout.value){Layout::Stack{0, {}, Alignment::stretch}}));
  // The wrapper comes first, so operation 3 holds element 2, the text `a`, and operation 1 holds
  // element 0, the outer div.
  EXPECT_EQ(std::get<operations::InsertNode>((*ops)[3].value).node.name, "Text");
  EXPECT_EQ(std::get<operations::InsertNode>((*ops)[1].value).node.name, "HTML group");

  // A prefix of 58 characters passes and one of 59 does not. At 58, the longest id has 58 + 1 + 64
  // + 4 = 127 characters, since the last of 512 elements ends in `_511`. An empty prefix or one
  // with a dot is refused.
  const std::pair<std::string, bool> prefixes[] = {
      {"", false},    {std::string(59, 'a'), false}, {"a.b", false}, {std::string(58, 'Z'), true},
      {"a-_9", true},
  };
  for (const auto& [prefix, ok] : prefixes) {
    auto r = VOK_MUST(parse_html("<p>a</p>")).into_operations("parent", 0, prefix);
    EXPECT_EQ(r.has_value(), ok) << prefix;
    if (!ok) {
      EXPECT_EQ(r.error().message(), "Invalid HTML import identity");
    }
  }

  // Two top-level paragraphs are siblings under the wrapper. Their inserts are operations 1 and 3,
  // each followed by its text, and count up from 0.
  auto two = VOK_MUST(VOK_MUST(parse_html("<p>a</p><p>b</p>")).into_operations("s", 0, "x"));
  EXPECT_EQ(std::get<operations::InsertNode>(two[1].value).index, 0u);
  EXPECT_EQ(std::get<operations::InsertNode>(two[3].value).index, 1u);

  // Imports the markup and returns a copy of the node in one operation, since the list it comes
  // from ends with the call. Index 0 is the wrapper, 1 the first element.
  const auto node_of = [](std::string_view m, std::size_t i) {
    auto o = VOK_MUST(VOK_MUST(parse_html(m)).into_operations("s", 0, "x"));
    return std::get<operations::InsertNode>(o[i].value).node;
  };
  // A row layout comes from flex with its default direction. A flex column and a plain block both
  // become a stack.
  EXPECT_TRUE(std::holds_alternative<Layout::Row>(
      node_of("<div style=\"display:flex\">x</div>", 1).layout.value));
  EXPECT_TRUE(std::holds_alternative<Layout::Stack>(
      node_of("<div style=\"display:flex;flex-direction:column\">x</div>", 1).layout.value));
  EXPECT_TRUE(std::holds_alternative<Layout::Stack>(node_of("<div>x</div>", 1).layout.value));
  const Node styled = node_of(
      "<div style=\"background-color:#112233;color:#445566;padding:1px 2px 3px 4px;"
      "display:flex;gap:5px\">x</div>",
      1);
  EXPECT_EQ(styled.appearance.fill, Paint{Paint::Solid{ColorValue::literal("#112233")}});
  EXPECT_EQ(styled.appearance.text_color, ColorValue::literal("#445566"));
  // The gap of 5 and the padding land in the layout, with the insets in the same top, right,
  // bottom, left order as in the CSS.
  EXPECT_EQ(styled.layout.value, (decltype(styled.layout.value){Layout::Row{
                                     5, Insets{1, 2, 3, 4}, Alignment::stretch, false}}));
  // The color stays on the block that declared it. The text node inside carries none of its own.
  const Node text = node_of("<div style=\"color:#445566\">x</div>", 2);
  EXPECT_EQ(text.appearance.text_color, std::nullopt);
  EXPECT_EQ(text.geometry.width, Sizing::hug());
}

TEST(DesignHtmlImport, CommandForDocument) {
  Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  // A revision other than the default shows that the command takes its base from the document.
  b.doc.revision = 7;
  auto command = VOK_MUST(parse_html("<div><p>a</p></div>"))
                     .command_for_document(b.doc, "import", "s1", 0, "imp");
  ASSERT_TRUE(command) << command.error().message();
  EXPECT_EQ(command->base_revision, 7u);
  EXPECT_EQ(command->document_id, b.doc.document_id);
  // The wrapper, the div, the paragraph and its text make four operations.
  EXPECT_EQ(command->operations.size(), 4u);
  // Applying the command proves that the inserts are valid in this order against a real design,
  // which comparing fields could not show.
  auto next = vok_design::model::apply(b.doc, *command);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->nodes.size(), b.doc.nodes.size() + 4);

  // An unknown parent is refused while the command is built, before anything is applied.
  auto missing =
      VOK_MUST(parse_html("<p>a</p>")).command_for_document(b.doc, "import", "nowhere", 0, "imp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing object");
}

}  // namespace
