// Reading Brave Search result pages and the small helpers that pull texts out of them.
#include <gtest/gtest.h>

#include <chrono>

#include "vok_tools/web/pages.hpp"

namespace vok_tools::web {
namespace {

// An empty title or content leaves out its whole div, so a test for an empty title element has to
// pass markup such as "<b></b>". The extra class words check that matching does not need the exact
// class value.
std::string block(std::string_view anchors, std::string_view title, std::string_view content) {
  std::string s = "<div class=\"snippet\" data-type=\"web\">";
  s += anchors;
  if (!title.empty()) s += "<div class=\"title svelte\">" + std::string(title) + "</div>";
  if (!content.empty()) s += "<div class=\"content x\">" + std::string(content) + "</div>";
  return s + "</div>";
}

// Six blocks give two hits. The link before the first block and the engine's own link are passed
// over; blocks with a missing title, an empty title, an address already seen, or no absolute
// http(s) address are dropped. Single-quoted attributes work, and &amp; in an address is decoded.
TEST(WebBrave, ParsesResultBlocks) {
  const std::string page =
      "<html><a href=\"https://203.0.113.9/before\">ignored</a>" +
      block(
          "<a href=\"https://search.brave.com/x\">own</a><a class=r href=\"https://203.0.113.5/\">",
          "<b>First</b> &amp; best", "Some <strong>text</strong>") +
      block("<a href=\"https://203.0.113.6/\">", "", "no title") +
      block("<a href=\"https://203.0.113.7/\">", "<b></b>", "empty title") +
      block("<a href=\"https://203.0.113.5/\">", "Duplicate", "") +
      block("<a href=\"/relative\"><a href=\"ftp://x/\">", "No address", "") +
      block("<a href='https://203.0.113.8/p?a=1&amp;b=2'>", "Second", "");
  const std::vector<Hit> expected{
      {"First & best", "https://203.0.113.5/", "Some text"},
      {"Second", "https://203.0.113.8/p?a=1&b=2", ""},
  };
  EXPECT_EQ(pages::parse_brave(page), expected);
}

TEST(WebBrave, PagesWithoutMarkersGiveNothing) {
  EXPECT_TRUE(pages::parse_brave("<html><body>captcha</body></html>").empty());
  EXPECT_TRUE(pages::parse_brave("").empty());
}

TEST(WebBrave, TheLastBlockIsCut) {
  // The title's closing "</div>" lies beyond 20,000 bytes of the last block: no title.
  const std::string far = std::string(20'000, 'x');
  const std::string page =
      "data-type=\"web\"<a href=\"https://203.0.113.5/\"><div class=\"title\">" + far + "</div>";
  EXPECT_TRUE(pages::parse_brave(page).empty());
  // The same filler after the closed title does no harm: the cut drops the tail of the block, not
  // the block.
  const std::string near =
      "data-type=\"web\"<a href=\"https://203.0.113.5/\"><div class=\"title\">T</div>" + far;
  EXPECT_EQ(pages::parse_brave(near).size(), 1u);
}

// The result starts after the ">" that ends the marked tag and stops at "</div>", with inner tags
// kept. If the marker, the ">" or the "</div>" is absent there is no value.
TEST(WebBrave, InnerAfter) {
  EXPECT_EQ(pages::inner_after("<div class=\"title a\">T<b>x</b></div>", "class=\"title"),
            "T<b>x</b>");
  EXPECT_EQ(pages::inner_after("class=\"title no end", "class=\"title"), std::nullopt);
  EXPECT_EQ(pages::inner_after("class=\"title>x", "class=\"title"), std::nullopt);
  EXPECT_EQ(pages::inner_after("nothing", "class=\"title"), std::nullopt);
}

// None of the anchors is closed before the final ">", so a parser that searched to the end from
// each of them would take quadratic time on about 2 MB. The page is doubled so that one block is
// not the last, which is cut short.
TEST(WebBrave, ManyOpenAnchorsStayLinear) {
  std::string page = "data-type=\"web\"";
  for (int i = 0; i < 200'000; ++i) page += "<a href=x ";
  page += ">";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pages::parse_brave(page + page).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vok_tools::web
