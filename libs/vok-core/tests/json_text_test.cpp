// The compact writer's exact bytes and the text reader's rules and messages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/escape.hpp"
#include "vok_core/json/release.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/unreadable.hpp"
#include "vok_core/json/written.hpp"

namespace {

using vok_core::json::Value;
namespace json = vok_core::json;

using vok_core::fixtures::nested_arrays;

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::string in = std::string("q\"b\\s/\x01\x1f\b\t\n\f\r") + "é€😀" + std::string(1, '\0');
  EXPECT_EQ(json::dump(Value(in)), "\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\ré€😀\\u0000\"");
}

// Texts that are not UTF-8: overlong forms, encoded surrogates, truncated sequences, values
// above U+10FFFF, lone continuation bytes and bytes that never occur.
const std::string kNotUtf8[] = {
    "\xff",         "a\xE2\x82z",       "\xC0\xAF",         "\xE0\x80\xAF", "\xF0\x80\x80\xAF",
    "\xED\xA0\x80", "\xED\xBF\xBF",     "\xF4\x90\x80\x80", "\x80",         "tail\xF0\x9F\x98",
    "\xC2",         "\xF5\x80\x80\x80",
};

// The plain run ends at the first byte a string must escape or decode, wherever it stands
// among the sixteen-byte blocks, the words and the bytes of the tail; 0x20 and 0x7F are plain.
TEST(JsonWriter, ThePlainRunEndsAtTheFirstByteToEscapeOrDecode) {
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string text(size, 'a');
    for (std::size_t k = 0; k < size; ++k) text[k] = k % 2 == 0 ? ' ' : '\x7f';
    EXPECT_EQ(json::plain_run(text), size) << size;
    for (std::size_t at = 0; at < size; ++at)
      for (const char odd : {'\0', '\x1f', '"', '\\', '\x80', '\xc3', '\xff'}) {
        std::string marked = text;
        marked[at] = odd;
        if (at + 1 < size) marked[size - 1] = '"';
        EXPECT_EQ(json::plain_run(marked), at) << size << " at " << at << " byte " << int(odd);
      }
  }
}

TEST(JsonWriter, RefusesStringsAndKeysThatAreNotUtf8) {
  for (const auto& bad : kNotUtf8) {
    Value keyed = Value::object();
    keyed[bad] = 1;
    const Value cases[] = {Value(bad), Value::array({"ok", bad}), keyed};
    for (const auto& v : cases) {
      const auto text = json::to_text(v);
      ASSERT_FALSE(text) << testing::PrintToString(bad);
      EXPECT_EQ(text.error().message(), "invalid UTF-8 in string");
      EXPECT_EQ(text.error().category(), json::Error::Category::format);
      const auto value = json::to_value(v);  // the value writer refuses the same texts
      ASSERT_FALSE(value) << testing::PrintToString(bad);
      EXPECT_EQ(value.error().message(), "invalid UTF-8 in string");
    }
  }
  // The edges of the well-formed ranges pass.
  for (const char* good : {"\xC2\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF",
                           "\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80"}) {
    EXPECT_EQ(*json::to_text(Value(good)), std::string("\"") + good + "\"");
    EXPECT_EQ(*json::to_value(Value(good)), Value(good));
  }
}

TEST(JsonWriter, DumpAndTheReplacingModeWriteUFFFDForEachIllFormedSequence) {
  Value v = Value::object();
  v["a\xE2\x82z"] = "\xC0\xAF\n";
  EXPECT_EQ(json::dump(v), "{\"a\uFFFDz\":\"\uFFFD\uFFFD\\n\"}");
  EXPECT_EQ(*json::to_text(*json::parse(json::dump(v))), json::dump(v));  // reads back
  const auto repaired = json::to_value(v, json::InvalidUtf8::replace);
  ASSERT_TRUE(repaired);
  EXPECT_EQ((*repaired)["a\uFFFDz"], "\uFFFD\uFFFD\n");
}

TEST(JsonWriter, WritesCompactTextInStoredMemberOrder) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array({true, false, nullptr, -3, "x"});
  v["m"] = Value::object();
  EXPECT_EQ(json::dump(v), R"({"z":1,"a":[true,false,null,-3,"x"],"m":{}})");
}

// Written text stands where one element goes: at the root, among array elements and as a
// member, with the separators around it; every text writer copies it, the value writer keeps
// it; a byte string that is not written text still has no JSON form.
TEST(JsonWriter, WrittenTextGoesOutAsItIsWhereverItStands) {
  const std::string event = R"({"seq":7,"text":"h\u0001\"é😀","n":[1e300,-0.5]})";
  Value v = Value::object();
  v["first"] = 1;
  v["event"] = json::written(event);
  v["list"] = Value::array({json::written("[]"), 2, json::written(event), json::written("{}")});
  v["last"] = "x";
  const std::string expected =
      R"({"first":1,"event":)" + event + R"(,"list":[[],2,)" + event + R"(,{}],"last":"x"})";
  EXPECT_EQ(json::dump(v), expected);
  EXPECT_EQ(*json::to_text(v), expected);
  EXPECT_EQ(json::dump(json::written(event)), event);
  // The whole reads back as the value those written pieces hold.
  const auto read = json::parse(expected);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["list"][2], *json::parse(event));
  // The value writer keeps the element, so its text is written out later as it is.
  const auto kept = json::to_value(v);
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::dump(*kept), expected);
  EXPECT_EQ(json::written_text((*kept)["event"]), std::optional<std::string_view>(event));
  // Other values hold no written text, and other byte strings write as null.
  EXPECT_EQ(json::written_text(Value(event)), std::nullopt);
  EXPECT_EQ(json::written_text(Value::binary({1, 2})), std::nullopt);
  EXPECT_EQ(json::written_text(Value::binary({1, 2}, 7)), std::nullopt);
  EXPECT_EQ(json::dump(Value::array({Value::binary({1, 2}), 3})), "[null,3]");
}

TEST(JsonWriter, WritesShortestRoundTripNumbers) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {123456.789, "123456.789"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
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
  EXPECT_TRUE(json::parse(nested_arrays(127)));
  auto r = json::parse(nested_arrays(128));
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

// How long `f` takes.
template <class F>
std::chrono::steady_clock::duration time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// Work on n object members must cost about what the same work on n array elements costs.
// A linear search per key makes it thousands of times more (about 2·10^10 key comparisons
// for 200,000 keys); comparing with the array keeps the check independent of the machine's
// speed and load, and any run under 3 seconds passes anyway.
void expect_linear(std::chrono::steady_clock::duration object_work,
                   std::chrono::steady_clock::duration array_work) {
  EXPECT_TRUE(object_work < std::chrono::seconds(3) || object_work < 20 * array_work)
      << std::chrono::duration<double>(object_work).count() << " s for the object, "
      << std::chrono::duration<double>(array_work).count() << " s for the array";
}

constexpr int kMany = 200000;

TEST(JsonReader, ObjectsWithManyKeysReadInLinearTime) {
  std::string object = "{", array = "[";
  for (int i = 0; i < kMany; ++i) {
    object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    array += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"," + std::to_string(i);
  }
  object += ",\"k7\":\"again\"}";
  array += "]";
  json::Result<Value> v = Value(), a = Value();
  expect_linear(time_of([&] { v = json::parse(object); }),
                time_of([&] { a = json::parse(array); }));
  ASSERT_TRUE(v);
  ASSERT_TRUE(a);
  bool same_object = false, same_array = false;
  expect_linear(time_of([&] { same_object = json::equal(*v, *v); }),
                time_of([&] { same_array = json::equal(*a, *a); }));
  EXPECT_TRUE(same_object);
  EXPECT_TRUE(same_array);
  const auto& members = v->get_ref<const Value::object_t&>();
  ASSERT_EQ(members.size(), static_cast<std::size_t>(kMany));
  // The repeated key keeps its first position and its last value.
  EXPECT_EQ(members.begin()[7].first, "k7");
  EXPECT_EQ(members.begin()[7].second, "again");
  EXPECT_EQ(members.begin()[8].first, "k8");
  EXPECT_EQ(members.back().second, kMany - 1);
}

TEST(JsonReader, RepeatedKeysOfLargeObjectsKeepFirstPositionAndLastValue) {
  // Around the size where the reader starts to index keys.
  for (int n : {15, 16, 17, 40}) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k0\":\"first\",\"k" + std::to_string(n - 1) + "\":\"last\",\"new\":true}";
    const auto v = json::parse(text);
    ASSERT_TRUE(v) << n;
    const auto& members = v->get_ref<const Value::object_t&>();
    ASSERT_EQ(members.size(), static_cast<std::size_t>(n + 1)) << n;
    EXPECT_EQ(members.front().first, "k0");
    EXPECT_EQ(members.front().second, "first");
    EXPECT_EQ(members.begin()[n - 1].first, "k" + std::to_string(n - 1));
    EXPECT_EQ(members.begin()[n - 1].second, "last");
    EXPECT_EQ(members.back().first, "new");
  }
}

TEST(JsonWriter, ValuesOfLargeMapsAreBuiltInLinearTime) {
  std::map<std::string, int> m;
  std::vector<std::string> list;
  for (int i = 0; i < kMany; ++i) {
    m.emplace("k" + std::to_string(i), i);
    list.push_back("k" + std::to_string(i));
  }
  json::Result<Value> v = Value(), a = Value();
  expect_linear(time_of([&] { v = json::to_value(m); }),
                time_of([&] { a = json::to_value(list); }));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), static_cast<std::size_t>(kMany));
  EXPECT_EQ(v->begin().key(), "k0");  // ascending byte order of the keys
  EXPECT_EQ((*v)["k99999"], 99999);
}

TEST(JsonReader, TheValueReaderAndTheDocumentReadTheSameValues) {
  const char* texts[] = {
      R"({"a":1,"b":[true,false,null,-0,-7,1.5e3,18446744073709551616,"x\u00e9\ud83d\ude00"],"a":{"c":"\n"}})",
      R"([[],{},[[]],{"":{"":""}}])",
      "1e-400",
      R"("plain")",
  };
  for (const char* text : texts) {
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    const auto doc = json::Doc::parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(json::dump(*value), json::dump(doc->to_value(json::Doc::root))) << text;
    EXPECT_EQ(value->type(), doc->to_value(json::Doc::root).type()) << text;
  }
  EXPECT_EQ(json::dump(*json::parse("[-0,0,-1]")), "[-0.0,0,-1]");
}

TEST(JsonReader, AnUnreadableTextSaysAtWhichByte) {
  struct Case {
    std::string text;
    const char* error;
    std::size_t offset;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value", 0},
      {"not json", "expected ident", 1},
      {"{\"a\":\"\xff\"}", "invalid unicode code point", 6},
      {R"(["\ud800"])", "unexpected end of hex escape", 8},
      {R"({"a":[1,2)", "EOF while parsing a list", 9},
      {"[1] x", "trailing characters", 4},
      {"[1,]", "trailing comma", 3},
  };
  for (const auto& c : cases) {
    const auto read = json::parse_or_locate(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().error.message(), c.error) << c.text;
    EXPECT_EQ(read.error().offset, c.offset) << c.text;
    // The same error as the plain reader's.
    EXPECT_EQ(json::parse(c.text).error(), read.error().error) << c.text;
  }
  EXPECT_EQ(json::dump(*json::parse_or_locate(R"({"a":[1]})")), R"({"a":[1]})");
}

// A text from outside is read with a bound on its values (every scalar, array and object),
// stopping at the first one beyond it; within the bound it reads as without one.
TEST(JsonReader, TheValuesOfATextCanBeBounded) {
  struct Case {
    std::string text;
    std::size_t most;
    bool ok;
    std::size_t offset;  // where the reading stopped
  };
  const Case cases[] = {
      {"[0,0,0]", 4, true, 0},
      {"[0,0,0]", 3, false, 5},
      {R"({"a":{"b":[1,"x"]}})", 5, true, 0},
      {R"({"a":{"b":[1,"x"]}})", 4, false, 13},
      {"0", 0, false, 0},
  };
  for (const auto& c : cases) {
    const auto read = json::parse_or_locate(c.text, c.most);
    EXPECT_EQ(read.has_value(), c.ok) << c.text << " " << c.most;
    if (read) continue;
    EXPECT_TRUE(read.error().too_many) << c.text;
    EXPECT_EQ(read.error().error.message(), "more than " + std::to_string(c.most) + " values");
    EXPECT_EQ(read.error().offset, c.offset) << c.text;
  }
  // A syntax error is not a bound reached.
  EXPECT_FALSE(json::parse_or_locate("[1,]", 100).error().too_many);
}

// A large text is read into arrays and objects made at their final size: a value grown by
// doubling would hold its old and new buffers at once at its last step, half again its size.
TEST(JsonReader, ALargeTextsArraysAndObjectsAreMadeAtTheirFinalSize) {
  std::string text = R"({"method":"hello","params":{"tz":"UTC","pad":[)";
  for (int i = 0; i < 100000; ++i) text += i ? ",0" : "0";
  text += R"(],"rows":[[1,2,3],[],["a,b]",{"k":"v\"],"}]]}})";
  const auto read = json::parse_or_locate(text);
  ASSERT_TRUE(read) << read.error().error.message();
  const auto& pad = (*read)["params"]["pad"].get_ref<const Value::array_t&>();
  EXPECT_EQ(pad.size(), 100000u);
  EXPECT_EQ(pad.capacity(), pad.size());
  const auto& rows = (*read)["params"]["rows"];
  EXPECT_EQ(json::dump(rows), R"([[1,2,3],[],["a,b]",{"k":"v\"],"}]])");
  EXPECT_EQ(rows.get_ref<const Value::array_t&>().capacity(), 3u);
  EXPECT_EQ(rows[0].get_ref<const Value::array_t&>().capacity(), 3u);
  EXPECT_EQ((*read)["params"].get_ref<const Value::object_t&>().capacity(), 3u);
}

// A value is released element by element into null, however it nests.
TEST(JsonRelease, FreesEveryElementAndLeavesNull) {
  Value deep = 1;
  for (int i = 0; i < 120; ++i) deep = Value::array({Value{{"k", deep}}, "x"});
  Value values[] = {deep, Value::array(), Value::object(), Value("text"), Value(nullptr)};
  for (auto& v : values) {
    json::release(v);
    EXPECT_TRUE(v.is_null());
  }
  Value kept = Value{{"a", Value::array({1, 2})}};
  { const json::Released guard(kept); }
  EXPECT_TRUE(kept.is_null());
}

// A record read from a large value mirrors only the members it knows.
TEST(JsonDoc, MirroringTheMembersOfARecordLeavesTheOthersOut) {
  const Value params{{"tz", "UTC"}, {"pad", Value::array({0, 0, 0})}, {"n", 1}};
  const std::string_view keys[] = {"tz", "n"};
  const auto doc = json::Doc::mirror_members(params, keys);
  const auto& root = doc.node(json::Doc::root);
  ASSERT_EQ(root.kind, json::Kind::object);
  ASSERT_EQ(root.count, 3u);
  const auto& tz = doc.node(root.first);
  const auto& pad = doc.node(tz.next);
  const auto& n = doc.node(pad.next);
  EXPECT_EQ(tz.key, "tz");
  EXPECT_EQ(tz.str, "UTC");
  EXPECT_EQ(pad.key, "pad");
  EXPECT_EQ(pad.kind, json::Kind::null);  // never read: not mirrored
  EXPECT_EQ(pad.count, 0u);
  EXPECT_EQ(n.key, "n");
  EXPECT_EQ(n.num.u, 1u);
  EXPECT_EQ(doc.to_value(json::Doc::root), params);  // the whole value, through its origin
}

TEST(JsonEquality, ComparesObjectsAsSetsAndNeverEqualsIntegersWithFloats) {
  auto eq = [](const char* a, const char* b) {
    return json::equal(*json::parse(a), *json::parse(b));
  };
  EXPECT_TRUE(eq(R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})"));
  EXPECT_FALSE(eq("1", "1.0"));
  EXPECT_FALSE(eq("[1,2]", "[2,1]"));
  EXPECT_FALSE(eq(R"({"a":1})", R"({"a":1,"b":null})"));
  EXPECT_TRUE(eq("-1", "-1"));
  EXPECT_TRUE(json::equal(Value(1), Value(1u)));
  EXPECT_FALSE(json::equal(Value(-1), Value(18446744073709551615ULL)));
  // Large objects compare as sets too.
  std::string a = "{", b = "{";
  for (int i = 0; i < 40; ++i) {
    a += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    b += (i ? ",\"k" : "\"k") + std::to_string(39 - i) + "\":" + std::to_string(39 - i);
  }
  EXPECT_TRUE(eq((a + "}").c_str(), (b + "}").c_str()));
  EXPECT_FALSE(eq((a + ",\"x\":1}").c_str(), (b + ",\"x\":2}").c_str()));
  EXPECT_FALSE(eq((a + ",\"x\":1}").c_str(), (b + ",\"y\":1}").c_str()));
}

}  // namespace
