// The HTML reader: references, attributes, tags, the page walk and its links, and that the
// scan stays linear on hostile markup.
#include <gtest/gtest.h>

#include <chrono>

#include "vok_core/json/codec.hpp"
#include "vok_net/url.hpp"
#include "vok_tools/web/html.hpp"

namespace vok_tools::web::html {
namespace {

using vok_net::Url;

TEST(WebHtml, DecodeFromATable) {
  // Decoding is a single pass: "&amp;lt;" gives "&lt;", not "<". A reference that can't be decoded
  // stays as written: a surrogate (D800), a number one past the last code point (1114112 is
  // 0x110000), one that would wrap to 0 in 32 bits (4294967296), or one with no digits. One plus
  // sign before the digits is accepted, a minus is not. Names need their semicolon and exact case,
  // so "&AMP;" stays.
  const std::pair<const char*, const char*> cases[] = {
      {"a &amp;lt; b", "a &lt; b"},
      {"&nbsp;", " "},
      {"&#x41;&#65;&#X41;&#+65;&#x+41;", "AAAAA"},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#;&#x;&#-5;&#+;", "&#;&#x;&#-5;&#+;"},
      {"&copy and more", "&copy and more"},
      {"&verylongname;", "&verylongname;"},
      {"&copy;&deg;&middot;&hellip;", "\u00A9\u00B0\u00B7\u2026"},
      {"&mdash;&ndash;&lsquo;&rsquo;&ldquo;&rdquo;&quot;&apos;", "--''\"\"\"'"},
      {"&AMP; &Lt;", "&AMP; &Lt;"},
      {"&&amp;", "&&"},
      {"tail &", "tail &"},
      {"no refs", "no refs"},
      {"x&amp;y&#65;z&#x1F600;!&bogus;&lt;", "x&yAz\U0001F600!&bogus;<"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode(in), out) << in;
  // Kept out of the table because its expected texts are C strings, which would end at the NUL
  // byte. The length of 1 makes this differ from an empty result.
  EXPECT_EQ(decode("&#0;"), std::string(1, '\0'));
}

TEST(WebHtml, AttrFromATable) {
  struct Case {
    const char* tag;
    const char* name;
    // No value covers both a missing attribute and one without "=" ("a href"), while "a href=" is
    // present with an empty value.
    std::optional<std::string> value;
  };
  // The tag is given without its angle brackets and its first word is the tag's name, so "href=q"
  // has no attribute. Names match whole and in either case: data-href and hrefx are passed over,
  // HREF is found. A no-break space separates attributes too, and a quote left open runs to the
  // end of the tag.
  const Case cases[] = {
      {"a data-href='x' href=y", "href", "y"},
      {"a href = 'v w'", "href", "v w"},
      {"a HREF=Z", "href", "Z"},
      {"href=q", "href", std::nullopt},
      {"a href", "href", std::nullopt},
      {"a href=", "href", ""},
      {"a href=\"unclosed", "href", "unclosed"},
      {"a href=\"a&amp;b\"", "href", "a&b"},
      {"a\u00A0href=nb", "href", "nb"},
      {"a hrefx=1 href=2", "href", "2"},
      {"a title=x", "href", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(attr(c.tag, c.name), c.value) << c.tag;
}

TEST(WebHtml, SquashFindTagTidyStrip) {
  EXPECT_EQ(squash("  a \n\t b\u00A0\u00A0c  "), "a b c");
  EXPECT_EQ(squash(" \n "), "");
  // "<mainx>" takes offsets 0 to 6 and must not match by its prefix, so the answer is 7. A name
  // cut off by the end of the input is no tag, but "/" ends a name as ">" does.
  EXPECT_EQ(find_tag("<mainx><main>", "main"), 7u);
  EXPECT_EQ(find_tag("<main", "main"), std::nullopt);
  EXPECT_EQ(find_tag("x<main/>", "main"), 1u);
  // Lines left with only a list or heading mark ("-", "###") go, as do blank ones.
  EXPECT_EQ(tidy("a\r\n - \n###\n## x\n\n  b  c \n-"), "a\n## x\nb c");
  // The ">" inside the quoted title does not end the tag.
  EXPECT_EQ(strip_tags("<b>a</b> &amp; <i title='>'>b</i>"), "a & b");
  EXPECT_EQ(strip_tags("text <b unfinished"), "text");
}

struct ReadCase {
  const char* html;
  const char* title;
  const char* text;
};

TEST(WebHtml, ReadFromATable) {
  // The title is decoded once more than the text, so the same "a &amp;lt; b" gives "a < b" there
  // and "a &lt; b" in the text. Only the main or article element is read when there is one, but a
  // closing main tag ahead of the opening one leaves the whole page in. A heading's digit sets the
  // number of marks, 7 included, and "hx" gets one.
  const ReadCase cases[] = {
      {"<h2>Intro</h2><p>Text</p>", "", "## Intro\nText"},
      {"<ul><li>one</li><li></li></ul>", "", "- one"},
      {"<title>a &amp;lt; b</title>", "a < b", "a &lt; b"},
      {"<head><title>T</title></head><body>x</body>", "T", "x"},
      {"<p>out</p><main><p>in</p></main><p>out</p>", "", "in"},
      {"</main><p>a</p><main>b", "", "a\nb"},
      {"<p>x</p><article>art</article>", "", "art"},
      {"<script>if (a<b) x='</p>'</script>after", "", "after"},
      {"text <b unfinished", "", "text"},
      {"before<!-- never closed <p>x</p>", "", "before"},
      {"a<!--c-->b<!-->c", "", "abc"},
      {"<img src=x alt='picture'>shown", "", "shown"},
      {"a&#160;&#160;b", "", "a b"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "", "1 2"},
      {"<h7>x</h7>y<hx>z", "", "####### xy\n# z"},
      {"<nav><a href='http://x/'>n</a></nav>body", "", "body"},
      {"<style>p{}</style", "", ""},
      {"<DIV>a</DIV><Br>b", "", "a\nb"},
      {"<p title='x>y'>q</p>", "", "q"},
      {"<>a</ >b<//p>c", "", "ab\nc"},
  };
  for (const ReadCase& c : cases) {
    const Page page = read(c.html, nullptr);
    EXPECT_EQ(page.title, c.title) << c.html;
    EXPECT_EQ(page.text, c.text) << c.html;
  }
}

TEST(WebHtml, ReadsLinksAgainstTheBase) {
  const auto base = Url::parse("https://203.0.113.7/docs/");
  ASSERT_TRUE(base);
  const Page page = read(
      "<a href='/about'>About <b>us</b></a>"
      "<a href='mailto:someone'>mail</a>"
      "<a href='/empty'><img src=x></a>"
      "<a href=' /about '>again</a>"
      "<a href='page?a=1&amp;amp;b=2'>twice decoded</a>"
      "<a>no href</a>"
      "<a href='https://Other.example/x'>first<a href='/second'>second</a>"
      "</a>",
      &*base);
  // The mailto link, the one without text and the one without href are left out. " /about " is
  // trimmed, resolves to the first address and is dropped as a duplicate. An anchor opened inside
  // another replaces it, so "first" gives no link.
  const std::vector<Link> expected{
      {"About us", "https://203.0.113.7/about"},
      {"twice decoded", "https://203.0.113.7/docs/page?a=1&b=2"},
      {"second", "https://203.0.113.7/second"},
  };
  EXPECT_EQ(page.links, expected);
  // Anchors that give no link still leave their words in the text, and inline tags put no blank
  // between them.
  EXPECT_EQ(page.text, "About usmailagaintwice decodedno hreffirstsecond");
}

TEST(WebHtml, LinksWithoutABaseMustBeAbsolute) {
  const Page page = read("<a href='/rel'>r</a><a href='http://203.0.113.5/a'>abs</a>", nullptr);
  EXPECT_EQ(page.links, (std::vector<Link>{{"abs", "http://203.0.113.5/a"}}));
}

// The duplicate does not use up a place: with a limit of 2, "b" still gets in and "c" is the one
// cut.
TEST(WebHtml, CollectsAtMostTheLinksAsked) {
  const Page page = read(
      "<a href='http://a/'>a</a><a href='http://a/'>dup</a><a href='http://b/'>b</a>"
      "<a href='http://c/'>c</a>",
      nullptr, 2);
  EXPECT_EQ(page.links, (std::vector<Link>{{"a", "http://a/"}, {"b", "http://b/"}}));
}

TEST(WebHtml, LinkJsonForm) {
  auto text = vok_core::json::to_text(Link{"About", "https://x/"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"text":"About","url":"https://x/"})");
}

// Hostile markup of a few megabytes must read in time proportional to its size: nested
// and unclosed tags, long attribute runs, many anchors and unfinished references.
TEST(WebHtml, StaysLinearOnPathologicalInput) {
  const std::size_t n = 100'000;
  std::vector<std::string> inputs;
  {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "<div><a href='/x'>";
    inputs.push_back(std::move(s));
  }
  {
    std::string s = "<a";
    for (std::size_t i = 0; i < n; ++i) s += " href=x";
    s += ">";
    inputs.push_back(s + s);
  }
  {
    std::string s;
    // None is ever closed, so a reader that looked for the end tag anew at each opening would scan
    // the rest of the input 100,000 times.
    for (std::size_t i = 0; i < n; ++i) s += "<script>";
    inputs.push_back(std::move(s));
  }
  {
    std::string s;
    // With no semicolon anywhere, the search for a reference's end must be bounded, or each "&"
    // would scan to the end.
    for (std::size_t i = 0; i < n; ++i) s += "&amp&#x&lt";
    inputs.push_back(std::move(s));
  }
  {
    std::string s;
    // Every link is resolved; a list search for duplicates would make this quadratic.
    for (std::size_t i = 0; i < n / 4; ++i) s += "<a href='/l" + std::to_string(i) + "'>t</a>";
    inputs.push_back(std::move(s));
  }
  {
    // The quote marks open and close in turn, so each "<main>" falls inside or outside a quoted
    // value depending on all that came before it.
    std::string s = "<p title='";
    for (std::size_t i = 0; i < n; ++i) s += "<main>'<";
    inputs.push_back(std::move(s));
  }
  const auto base = Url::parse("https://203.0.113.7/");
  for (const std::string& input : inputs) {
    const auto start = std::chrono::steady_clock::now();
    const Page page = read(input, &*base);
    (void)strip_tags(input);
    (void)attr(input, "href");
    const auto took = std::chrono::steady_clock::now() - start;
    // Linear work takes a second or two under the sanitizers; quadratic work over inputs of
    // this size would take hours.
    EXPECT_LT(took, std::chrono::seconds(30)) << input.substr(0, 40);
  }
}

}  // namespace
}  // namespace vok_tools::web::html
