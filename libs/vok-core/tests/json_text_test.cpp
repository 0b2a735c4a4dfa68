// The compact writer's exact bytes and the text reader's rules and messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"

namespace {

using vok_core::json::Value;
namespace json = vok_core::json;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::string in = std::string("q\"b\\s/\x01\x1f\b\t\n\f\r") + "é€😀" + std::string(1, '\0');
  EXPECT_EQ(json::dump(Value(in)), "\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\ré€😀\\u0000\"");
}

TEST(JsonWriter, WritesCompactTextInStoredMemberOrder) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array({true, false, nullptr, -3, "x"});
  v["m"] = Value::object();
  EXPECT_EQ(json::dump(v), R"({"z":1,"a":[true,false,null,-3,"x"],"m":{}})");
}

TEST(JsonWriter, WritesShortestRoundTripNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},           {-2.5, "-2.5"},        {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e-7, "1.5e-7"},     {0.00001, "0.00001"},  {1e-6, "1e-6"},
      {123456.789, "123456.789"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"}, {-0.0, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(Value(c.value)), c.text) << c.text;
  EXPECT_EQ(json::format_f32(0.1f), "0.1");
  EXPECT_EQ(json::format_f32(0.3f), "0.3");
  EXPECT_EQ(json::dump(Value(std::nan(""))), "null");
  EXPECT_EQ(json::dump(Value(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(json::dump(Value(-9223372036854775807LL - 1)), "-9223372036854775808");
}

TEST(JsonReader, AcceptsJsonWhiteSpaceOnlyAndNothingAfterTheValue) {
  EXPECT_TRUE(json::parse(" \t\r\n{\"a\":[1, 2]} \n"));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{} x", "trailing characters"},
      {"1 2", "trailing characters"},
      {"\xC2\xA0{}", "expected value"},  // a no-break space is not JSON white space
      {"", "EOF while parsing a value"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"{\"a\" 1}", "expected `:`"},
      {"{1:2}", "key must be a string"},
      {"[1 2]", "expected `,` or `]`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"[", "EOF while parsing a list"},
      {"{", "EOF while parsing an object"},
      {"\"abc", "EOF while parsing a string"},
      {"\"a\\x\"", "invalid escape"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape"},
      {"\"\xff\"", "invalid unicode code point"},
      {"01", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"1.", "EOF while parsing a value"},
      {"1e999", "number out of range"},
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"tru", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(JsonReader, NestsAtMost127Deep) {
  EXPECT_TRUE(json::parse(nested(127)));
  auto r = json::parse(nested(128));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  EXPECT_FALSE(json::parse(std::string(200000, '[')));  // no stack exhaustion either
}

TEST(JsonReader, DecodesEscapesAndKeepsNumberKinds) {
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\/", 5, -5, 5.0, 18446744073709551616, -0])");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], "é😀/");
  EXPECT_TRUE((*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_integer());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());  // beyond 64 bits
  EXPECT_TRUE((*v)[5].is_number_float());
}

TEST(JsonReader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"a":3,"b":2})");
}

TEST(JsonEquality, ComparesObjectsAsSetsAndNeverEqualsIntegersWithFloats) {
  auto eq = [](const char* a, const char* b) { return json::equal(*json::parse(a), *json::parse(b)); };
  EXPECT_TRUE(eq(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"));
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":null})"));
  EXPECT_TRUE(eq("-1", "-1"));
  EXPECT_TRUE(json::equal(Value(1), Value(1u)));
  EXPECT_FALSE(json::equal(Value(-1), Value(18446744073709551615ULL)));
}

}  // namespace
