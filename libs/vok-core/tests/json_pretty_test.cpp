// The pretty layout of state files: the compact bytes re-laid with two-space indentation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/pretty.hpp"

namespace {

using vok_core::json::Value;
namespace json = vok_core::json;

// The array inside plugins and the objects inside it each add two spaces of indentation, so args
// elements sit at eight. Empty containers stay closed up as {} and [], members keep the order they
// were added in, and the text ends at the last brace without a newline.
TEST(JsonPretty, LaysOutOneMemberOrElementPerLine) {
  Value v = Value::object();
  v["plugins"] = Value::array({Value::object()});
  v["plugins"][0]["name"] = "docs";
  v["plugins"][0]["args"] = Value::array({"a", 1.5});
  v["plugins"][0]["env"] = Value::object();
  v["empty"] = Value::array();
  v["n"] = nullptr;
  EXPECT_EQ(json::to_pretty_text(v).value(),
            "{\n"
            "  \"plugins\": [\n"
            "    {\n"
            "      \"name\": \"docs\",\n"
            "      \"args\": [\n"
            "        \"a\",\n"
            "        1.5\n"
            "      ],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"n\": null\n"
            "}");
}

TEST(JsonPretty, LeavesStringsAsTheCompactWriterEscapedThem) {
  // Brackets, commas, colons, quotes and backslashes inside strings are text, not layout.
  Value v = Value::object();
  // The value holds an escaped quote, then a backslash followed by another quote. The layout pass
  // has to step over each backslash pair: taking either quote for the end of the string would make
  // the bracket, comma and brace look like structure.
  v["k:[{,}]"] = "a\"],{\\\"x\n";
  EXPECT_EQ(json::to_pretty_text(v).value(), "{\n  \"k:[{,}]\": \"a\\\"],{\\\\\\\"x\\n\"\n}");
  EXPECT_EQ(json::to_pretty_text(Value("plain")).value(), "\"plain\"");
  EXPECT_EQ(json::to_pretty_text(Value::array()).value(), "[]");
}

}  // namespace
