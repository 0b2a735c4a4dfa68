// The web distiller's summaries and the clip function, as golden texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vok_tools/web/distill.hpp"

namespace vok_tools::web {
namespace {

using Json = nlohmann::ordered_json;
using Answer = std::pair<std::string, std::vector<std::string>>;

// The limit counts characters, not bytes: three two-byte letters cut at 2 keep two whole letters.
// The ellipsis comes on top of the limit, so a clipped text is one character longer, and an empty
// text stays empty even at 0.
TEST(WebDistill, Clip) {
  EXPECT_EQ(clip("abcde", 5), "abcde");
  EXPECT_EQ(clip("abcde", 4), "abcd\u2026");
  EXPECT_EQ(clip("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9\u2026");
  EXPECT_EQ(clip("", 0), "");
  EXPECT_EQ(clip("a", 0), "\u2026");
}

// The first part of an Answer is the summary, the second the addresses it rests on; a page read
// has just its own.
TEST(WebDistill, PageRead) {
  const Json result = {{"url", "https://203.0.113.5/"},
                       {"title", "T"},
                       {"lines", 2},
                       {"text", "a\nb"},
                       {"links", Json::array()}};
  EXPECT_EQ(distill("web.fetch", result),
            (Answer{"\"T\" https://203.0.113.5/ (2 lines):\na\nb", {"https://203.0.113.5/"}}));
}

TEST(WebDistill, LongPageReadPointsToTheRest) {
  // One character over the 1,500 that are shown, so both the ellipsis and the hint appear; the
  // exact fit below gets neither.
  const std::string text(1501, 'x');
  const Json result = {{"url", "u"}, {"title", "T"}, {"lines", 1}, {"text", text}};
  const auto answer = distill("web.fetch", result);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, "\"T\" u (1 lines):\n" + std::string(1500, 'x') +
                               "\u2026\n(the rest: get_evidence on this result, path \"text\", "
                               "with `match` for a passage)");
  const Json exact = {{"url", "u"}, {"text", std::string(1500, 'x')}};
  EXPECT_EQ(distill("web.fetch", exact)->first, "\"\" u (0 lines):\n" + std::string(1500, 'x'));
}

// Members of the wrong type count as absent: the string "3" gives 0 lines and the number 5 an
// empty address, which is still listed as a source.
TEST(WebDistill, PageReadOfAnotherShapeReadsEmptyTexts) {
  EXPECT_EQ(distill("web.fetch", Json{{"lines", "3"}, {"url", 5}}),
            (Answer{"\"\"  (0 lines):\n", {""}}));
}

TEST(WebDistill, SearchResults) {
  // The second result has no snippet and so no indented line; the third is one character over the
  // 200 kept.
  const Json result = {
      {"query", "q"},
      {"engine", "brave"},
      {"results",
       {{{"title", "One"}, {"url", "https://a/"}, {"snippet", "first"}},
        {{"title", "Two"}, {"url", "https://b/"}, {"snippet", ""}},
        {{"title", "Three"}, {"url", "https://c/"}, {"snippet", std::string(201, 's')}}}}};
  EXPECT_EQ(distill("web.search", result),
            (Answer{"3 result(s) for \"q\" (brave):\n1. One https://a/\n   first\n2. Two "
                    "https://b/\n3. Three https://c/\n   " +
                        std::string(200, 's') + "\u2026",
                    {"https://a/", "https://b/", "https://c/"}}));
}

// With no hits the adapter's note is appended to explain why, and the list of addresses is empty.
TEST(WebDistill, NoSearchResults) {
  const Json result = {{"query", "q"}, {"results", Json::array()}, {"note", "n"}};
  EXPECT_EQ(distill("web.search", result), (Answer{"no results for \"q\". n", {}}));
}

// A search needs an object with a `results` array, and the action name counts too: a valid shape
// under another action gets no answer.
TEST(WebDistill, OtherResultsGetNoAnswer) {
  EXPECT_FALSE(distill("web.search", Json{{"query", "q"}}));
  EXPECT_FALSE(distill("web.search", Json{{"results", "x"}}));
  EXPECT_FALSE(distill("web.search", Json::array()));
  EXPECT_FALSE(distill("files.read", Json{{"results", Json::array()}}));
}

}  // namespace
}  // namespace vok_tools::web
