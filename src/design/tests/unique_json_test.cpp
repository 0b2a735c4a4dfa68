// The strict parse of stored design records: what it accepts, and each refusal's message with
// the fault's line and column.
#include <gtest/gtest.h>

#include "vok_design/model/unique_json.hpp"

namespace {

using vok_design::model::unique_json;

// For example, 2 gives [[]]. The depth limit lies between 127 levels, which are accepted, and 128,
// which are refused at the column of the bracket that goes too deep.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(DesignUniqueJson, AcceptsTheGrammar) {
  // The long integer is 2^64, one more than an unsigned 64-bit value can hold, and is still
  // accepted as a number.
  const std::string accepted[] = {
      R"({"a":{"b":1},"b":2})",  // repeats across objects are fine
      "{}\n   ",
      nested_arrays(127),
      R"({"a":[1,-2,3.5,1e300,18446744073709551616,"x\u00e9\n",true,null]})",
      " \t\r\n[]",
  };
  for (const auto& text : accepted) EXPECT_TRUE(unique_json(text).has_value()) << text;
}

TEST(DesignUniqueJson, RefusesWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"a":1,"a":1})", "Invalid JSON: duplicate object key at line 1 column 13"},
      {"{\n  \"x\": {\"k\": 1, \"k\": [2]}\n}",
       "Invalid JSON: duplicate object key at line 2 column 25"},
      {R"({"a\u0062":1,"ab":2})", "Invalid JSON: duplicate object key at line 1 column 20"},
      {"1e400", "Invalid JSON: invalid number at line 1 column 1"},
      {"[1, -1e999]", "Invalid JSON: invalid number at line 1 column 5"},
      {nested_arrays(128), "Invalid JSON: recursion limit exceeded at line 1 column 128"},
      {"{} {}", "Invalid JSON: trailing characters at line 1 column 4"},
      {"", "Invalid JSON: EOF while parsing a value at line 1 column 1"},
      {"[1,]", "Invalid JSON: trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "Invalid JSON: expected `:` at line 1 column 6"},
      {"\"\x01\"",
       "Invalid JSON: control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 2"},
      {"\"\xff\"", "Invalid JSON: invalid unicode code point at line 1 column 2"},
      {"\f{}", "Invalid JSON: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = unique_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(DesignUniqueJson, NumbersKeepTheirKind) {
  // Whole numbers are unsigned unless negative. A decimal point makes a float, and so does -0,
  // whose sign an integer could not keep. The last value is 2^64 - 1, the largest that stays
  // unsigned.
  auto doc = unique_json("[7,-7,7.0,-0,18446744073709551615]");
  ASSERT_TRUE(doc.has_value());
  namespace json = vok_core::json;
  std::vector<json::Kind> kinds;
  const json::In root(*doc, json::Doc::root, json::Mode::value);
  ASSERT_TRUE(root.each([&](const json::In& e) -> json::Status {
                    kinds.push_back(e.kind());
                    return {};
                  })
                  .has_value());
  EXPECT_EQ(kinds, (std::vector<json::Kind>{json::Kind::u64, json::Kind::i64, json::Kind::f64,
                                            json::Kind::f64, json::Kind::u64}));
}

// A large object with one repeated key far apart is found in linear time (the key index).
TEST(DesignUniqueJson, LargeObjectRepeat) {
  std::string text = "{";
  // Each member ends in a comma, so the text is valid only once the repeated k5 closes it.
  for (int i = 0; i < 20'000; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  text += "\"k5\":1}";
  auto parsed = unique_json(text);
  ASSERT_FALSE(parsed.has_value());
  // Only the start of the message is compared, leaving out the column, which depends on the length
  // of the generated text.
  EXPECT_TRUE(parsed.error().message().starts_with("Invalid JSON: duplicate object key at line 1"));
}

}  // namespace
