// The event stream's line splitter: which lines give values, which open the stream, and
// what a line split across pieces or grown past its bound gives.
#include "vok_client/sse_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"

namespace vok_client {
namespace {

// Input is pushed into a new SseLines in each test, and the values it returns are joined as JSON
// texts, each followed by a semicolon, so one string comparison checks their number, order and
// content. The tests with several pushes keep the same splitter, because the state left by one
// piece decides what the next one gives.
std::string texts(const std::vector<vok_core::json::Value>& values) {
  std::string out;
  for (const auto& v : values) out += vok_core::json::dump(v) + ";";
  return out;
}

TEST(SseLines, LinesGiveValuesCommentsOrNothing) {
  struct Case {
    std::string bytes;
    bool comment;
    std::string values;
  };
  // Line ends and white space after the colon are trimmed before parsing. The byte ff is not valid
  // UTF-8 and becomes U+FFFD, so its line still gives a value.
  const std::vector<Case> cases = {
      {"data: {\"a\":1}\n", false, "{\"a\":1};"},
      {"data:{\"a\":1}\r\n", false, "{\"a\":1};"},
      {"data: \t 2\n", false, "2;"},
      {"data:\n", false, ""},
      {"data: not json\n", false, ""},
      {"event: x\nid: 4\nretry: 10\n\n", false, ""},
      {": ready\n", true, ""},
      {"data: 1\ndata: 2\n\n", false, "1;2;"},
      {"dat: 1\n", false, ""},
      {"data: 1", false, ""},  // no line feed yet
      {"data: \"\xff\"\n", false, "\"\xef\xbf\xbd\";"},
  };
  for (const auto& c : cases) {
    SseLines lines;
    const auto pushed = lines.push(c.bytes);
    EXPECT_EQ(pushed.comment_seen, c.comment) << c.bytes;
    EXPECT_EQ(texts(pushed.values), c.values) << c.bytes;
  }
}

TEST(SseLines, ALineSplitAcrossPiecesGivesItsValueWithItsLineFeed) {
  SseLines lines;
  auto first = lines.push("data: {\"kind\":");
  EXPECT_TRUE(first.values.empty());
  EXPECT_FALSE(first.comment_seen);
  auto second = lines.push("\"x\"}\n: ping\n");
  EXPECT_EQ(texts(second.values), "{\"kind\":\"x\"};");
  EXPECT_TRUE(second.comment_seen);
}

TEST(SseLines, ALinePastItsBoundIsDroppedUpToItsLineFeed) {
  SseLines lines;
  // The seven bytes before the letters put this piece over the limit with no line feed. The second
  // push is skipped whole, the third up to its line feed, and parsing resumes at 3.
  std::string big = "data: \"" + std::string(SseLines::kLineLimit, 'a');
  EXPECT_TRUE(lines.push(big).values.empty());
  EXPECT_TRUE(lines.push("still the same line\"").values.empty());
  const auto after = lines.push("\"\ndata: 3\n");
  EXPECT_EQ(texts(after.values), "3;");
}

}  // namespace
}  // namespace vok_client
