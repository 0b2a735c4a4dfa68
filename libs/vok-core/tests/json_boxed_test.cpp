// A JSON value held behind a pointer: it must read, compare, copy and go through the record
// codec exactly as the value it holds, so that records can keep one in place of a Value.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/record.hpp"

namespace boxed_probe {

namespace json = vok_core::json;
using json::BoxedValue;
using json::Value;

struct Holder {
  std::string name;
  BoxedValue schema;
  BoxedValue extra;  // read as null when missing
};

constexpr auto kHolder = json::record<Holder>("struct Holder", json::field("name", &Holder::name),
                                              json::field("schema", &Holder::schema),
                                              json::field("extra", &Holder::extra).or_default());

VOK_JSON_CODEC(Holder);
VOK_JSON_CODEC_FROM(Holder, kHolder)

TEST(JsonBoxed, AnEmptyOrMovedFromBoxHoldsNull) {
  const BoxedValue empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(empty, Value());

  BoxedValue full = Value{{"a", 1}};
  BoxedValue taken = std::move(full);
  EXPECT_EQ(*taken, (Value{{"a", 1}}));
  EXPECT_TRUE(std::as_const(full)->is_null());  // NOLINT: a moved-from box is read on purpose
  full = Value("again");
  EXPECT_EQ(*full, "again");
}

TEST(JsonBoxed, BracedListsBuildWhatTheyBuildForAValue) {
  const std::vector<std::pair<BoxedValue, Value>> cases = {
      {{{"type", "object"}}, Value::parse(R"({"type":"object"})")},
      {{{"type", "object"}, {"required", {"a", "b"}}},
       Value::parse(R"({"type":"object","required":["a","b"]})")},
      {{1, 2, 3}, Value::parse("[1,2,3]")},
      {{"just", "words"}, Value::parse(R"(["just","words"])")},
      {Value::object(), Value::parse("{}")},
      {Value::array(), Value::parse("[]")},
      {{}, Value()},
  };
  for (const auto& [box, want] : cases) {
    EXPECT_EQ(json::dump(*box), json::dump(want));
    EXPECT_EQ(box->type(), want.type());
  }
  BoxedValue assigned;
  assigned = {{"k", true}};
  EXPECT_EQ(json::dump(*assigned), R"({"k":true})");
}

TEST(JsonBoxed, CopiesAreDeepAndChangesGoThroughTheBox) {
  BoxedValue a = Value{{"n", 1}};
  BoxedValue b = a;
  (*b)["n"] = 2;
  b->push_back({"m", 3});
  EXPECT_EQ(json::dump(*a), R"({"n":1})");
  EXPECT_EQ(json::dump(*b), R"({"n":2,"m":3})");
  EXPECT_NE(a, b);
  a = b;
  EXPECT_EQ(a, b);
  a = *a;  // assigning the box its own value keeps it
  EXPECT_EQ(json::dump(*a), R"({"n":2,"m":3})");
  a = (*a)["n"];  // and a part of it replaces the whole
  EXPECT_EQ(*a, 2);

  BoxedValue empty;
  (*empty)["made"] = "on first write";
  EXPECT_EQ(json::dump(*empty), R"({"made":"on first write"})");
}

TEST(JsonBoxed, PassesAsAConstValueAndComparesAsValuesDo) {
  const BoxedValue box = Value{{"a", 1}, {"b", {true, nullptr}}};
  auto size_of = [](const Value& v) { return v.size(); };
  EXPECT_EQ(size_of(box), 2U);
  const Value copy = box;
  EXPECT_EQ(copy, *box);
  EXPECT_EQ(box, copy);
  EXPECT_EQ(copy, box);
  EXPECT_EQ(box, (BoxedValue{{"a", 1}, {"b", {true, nullptr}}}));
  EXPECT_NE(box, Value::object());
  EXPECT_EQ(BoxedValue(Value(1)), Value(1.0));  // as Value's == says; json::equal is strict
}

TEST(JsonBoxed, TheCodecReadsAndWritesTheHeldValue) {
  const Holder h{.name = "x", .schema = {{"type", "object"}}, .extra = Value::array({1, "two"})};
  const auto text = json::to_text(h);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"name":"x","schema":{"type":"object"},"extra":[1,"two"]})");

  const auto back = json::from_text<Holder>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema, h.schema);
  EXPECT_EQ(back->extra, h.extra);

  const auto from_value = json::from_value<Holder>(Value::parse(R"({"name":"y","schema":7})"));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value->schema, 7);
  EXPECT_TRUE(from_value->extra->is_null());

  const auto missing = json::from_text<Holder>(R"({"name":"y"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `schema`");
}

}  // namespace boxed_probe
