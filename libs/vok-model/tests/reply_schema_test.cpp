// Strict reply schemas (rewriting and decoding plans) and the reply envelope shapes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reply/reply_shape.hpp"
#include "reply/strict_schema.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace vok_model::reply {
namespace {

namespace json = vok_core::json;
// Takes the parsed value without looking at a possible error, so give it well-formed JSON.
Value J(std::string_view text) {
  return json::parse(text).value();
}

// Starts a new budget on each call, so table rows don't add to each other's totals, and drops the
// decode plan. The result is compared as text, which makes key order part of the expectation.
// "none" is not valid JSON, so it can't be mistaken for a rewritten schema.
std::string strict_text(std::string_view schema) {
  SchemaBudget b;
  auto r = strict(J(schema), 0, b);
  return r ? json::dump(r->first) : "none";
}

TEST(StrictSchema, RewritesTable) {
  struct Case {
    std::string_view schema;
    std::string_view strict;
  };
  // An object has to be closed or list its properties: a bare {"type":"object"} is refused, while
  // additionalProperties false gains empty "properties" and "required". Keywords such as format,
  // pattern and maxLength are dropped without refusing the schema. Types missing beside an enum
  // are derived from its values in order of appearance, and 1 with 2.5 gives one "number" instead
  // of "integer" and "number". A combinator next to its own "type" is refused.
  const Case cases[] = {
      {"true", "none"},
      {"{}", "none"},
      {R"({"description":"d"})", "none"},
      {R"({"type":"string","format":"email","maxLength":5})", R"({"type":"string"})"},
      {R"({"type":"string","pattern":"a+"})", R"({"type":"string"})"},
      {R"({"type":"object","patternProperties":{}})", "none"},
      {R"({"type":"object"})", "none"},
      {R"({"type":"object","additionalProperties":false})",
       R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})"},
      {R"({"type":"object","additionalProperties":true,"properties":{}})", "none"},
      {R"({"const":3})", R"({"type":"integer","enum":[3]})"},
      {R"({"enum":[1,2.5,"a",null]})",
       R"({"type":["number","string","null"],"enum":[1,2.5,"a",null]})"},
      {R"({"enum":[{"a":1}]})", "none"},
      {R"({"type":["string","null"]})", R"({"type":["string","null"]})"},
      {R"({"type":["object","null"],"properties":{"a":{"type":"string"}},"required":["a"]})",
       R"({"anyOf":[{"type":"object","additionalProperties":false,"properties":{"a":{"type":"string"}},"required":["a"]},{"type":"null"}]})"},
      {R"({"type":["object","array"]})", "none"},
      {R"({"type":[]})", "none"},
      {R"({"type":"integer","nullable":true})",
       R"({"anyOf":[{"type":"integer"},{"type":"null"}]})"},
      {R"({"type":"integer","nullable":"true"})", R"({"type":"integer"})"},
      {R"({"allOf":[{"type":"boolean"}]})", R"({"type":"boolean"})"},
      {R"({"allOf":[{"type":"boolean"}],"type":"boolean"})", "none"},
      {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})"},
      {R"({"anyOf":[{"type":"string"}],"type":"string"})", "none"},
      {R"({"items":{"type":"string"}})", R"({"type":"array","items":{"type":"string"}})"},
      {R"({"type":"array","items":[{"type":"string"}]})", "none"},
      {R"({"type":"widget"})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_text(c.schema), c.strict) << c.schema;
}

TEST(StrictSchema, OptionalPropertiesBecomeNullableAndDecodeBack) {
  SchemaBudget b;
  // Each property takes another path: "n" is optional and gets a null alternative, "m" already
  // accepts null and stays as it is, "any" has an empty schema and travels as JSON text, and "req"
  // is required and unchanged.
  auto r = strict(
      J(R"({"type":"object","properties":{"n":{"type":"integer"},"m":{"type":["integer","null"]},"any":{},"req":{"type":"string"}},"required":["req"]})"),
      0, b);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      json::dump(r->first["properties"]),
      R"({"n":{"anyOf":[{"type":"integer"},{"type":"null"}]},"m":{"type":["integer","null"]},)"
      R"("any":{"anyOf":[{"type":"string","description":"JSON, written as a string"},{"type":"null"}]},"req":{"type":"string"}})");
  // Optional properties are listed as required too; leaving one out is expressed by sending null.
  EXPECT_EQ(json::dump(r->first["required"]), R"(["n","m","any","req"])");
  EXPECT_EQ(b.properties, 4u);
  // The characters counted are those of the property names: 1 + 1 + 3 + 3 = 8. The added
  // description text is not charged.
  EXPECT_EQ(b.chars, 8u);
  // The null for "n" stands for an absent property and is removed, while the null for "m" was
  // valid in the source schema and stays. The string "[1,2]" is parsed back into an array.
  auto d = r->second.apply(J(R"({"n":null,"m":null,"any":"[1,2]","req":"x"})"), "");
  ASSERT_TRUE(d);
  EXPECT_TRUE(json::equal(*d, J(R"({"m":null,"any":[1,2],"req":"x"})"))) << json::dump(*d);
  // The empty schema accepts null, so "any" is not optional: a null stays.
  auto kept = r->second.apply(J(R"({"any":null})"), "");
  // "n", "m" and "req" are missing from this input; apply neither adds them nor reports an error.
  EXPECT_TRUE(json::equal(*kept, J(R"({"any":null})")));
}

TEST(StrictSchema, AlternativesWithClashingNamesFallBack) {
  SchemaBudget b;
  // Both alternatives have a property "a", once as JSON text and once as a plain string. A reply
  // {"a":"1"} would not show whether "1" has to be parsed, so all of "v" is sent as JSON text
  // instead.
  const Value schema = J(R"({"type":"object","properties":{"v":{"anyOf":[
      {"type":"object","properties":{"a":{}},"required":["a"]},
      {"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}]}},"required":["v"]})");
  auto r = strict(schema, 0, b);
  // The clash makes the nested value fall back, not the whole schema: strict still succeeds.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first["properties"]["v"]["description"], "JSON, written as a string");
  // Distinct names keep the alternatives, each decoded by its own branch.
  auto ok = strict(J(R"({"anyOf":[{"type":"object","properties":{"a":{}},"required":["a"]},
      {"type":"object","properties":{"b":{"type":"integer"}},"required":["b"]},{"type":"string"}]})"),
                   0, b);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->second.kind, Decode::Kind::Branches);
  // The key "a" picks the first branch, where the empty schema was sent as a string, so the text
  // becomes an object again.
  EXPECT_TRUE(
      json::equal(ok->second.apply(J(R"({"a":"{\"x\":1}"})"), "").value(), J(R"({"a":{"x":1}})")));
  EXPECT_TRUE(json::equal(ok->second.apply(J(R"({"b":2})"), "").value(), J(R"({"b":2})")));
}

TEST(StrictSchema, DepthLimitAndBudget) {
  SchemaBudget b;
  const Value obj =
      J(R"({"type":"object","properties":{"x":{"type":"integer"}},"required":["x"]})");
  // The same object falls back to JSON text at depth 11 and keeps its shape at depth 10, so the
  // limit lies between the two.
  auto deep = node(obj, 11, b);
  EXPECT_EQ(deep.second.kind, Decode::Kind::JsonText);
  EXPECT_EQ(node(obj, 10, b).second.kind, Decode::Kind::Unchanged);
  // A plain string schema has no nesting to limit and stays unchanged even at depth 50.
  EXPECT_EQ(node(J(R"({"type":"string"})"), 50, b).second.kind, Decode::Kind::Unchanged);

  // Builds an enum of n equal strings, each of the given length. Repeated values still count one
  // by one, which lets the tests set exact totals.
  auto enum_of = [](int n, int each) {
    Value values = Value::array();
    for (int i = 0; i < n; ++i) values.push_back(std::string(static_cast<std::size_t>(each), 'a'));
    Value s = Value::object();
    s["enum"] = values;
    return s;
  };
  // 250 values of 59 bytes and one of 251: 15001 bytes.
  Value big = enum_of(251, 59);
  // 251 values of 59 bytes make 14809; lengthening the first by 192 brings the sum to 15001.
  big["enum"][0] = std::string(251, 'b');
  SchemaBudget over;
  // strict succeeds although the enum is too large; it reports that through the budget's flag and
  // leaves the decision to the caller.
  ASSERT_TRUE(strict(big, 0, over));
  EXPECT_TRUE(over.large_enum);
  EXPECT_EQ(over.chars, 15001u);
  SchemaBudget fewer;
  // 250 x 61 is 15250 bytes, more than in the case above, yet the flag stays down: the size
  // matters only once there are more than 250 values.
  Value few = enum_of(250, 61);
  ASSERT_TRUE(strict(few, 0, fewer));
  EXPECT_FALSE(fewer.large_enum);
}

TEST(DecodeApply, ErrorsNameTheirPlace) {
  SchemaBudget b;
  auto r =
      strict(J(R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"object",
      "properties":{"when":{}},"required":["when"]}}},"required":["items"]})"),
             0, b);
  ASSERT_TRUE(r);
  // "1" and "2" parse as numbers, while "{" is incomplete JSON, so the error names index 2,
  // counted from zero. The place is built up through the nested plans, starting from the empty
  // string passed here.
  auto e = r->second.apply(J(R"({"items":[{"when":"1"},{"when":"2"},{"when":"{"}]})"), "");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().starts_with("`items[2].when` is not JSON: ")) << e.error();
  // With an empty place the message speaks of "the arguments". The number 5 is refused because
  // this plan expects a string to parse.
  EXPECT_EQ(Decode::json_text().apply(Value(5), "").error(),
            "the arguments should be JSON written as a string, got 5");
  Decode fields;
  fields.kind = Decode::Kind::Fields;
  fields.fields.push_back(Field{Decode::json_text(), "a", false});
  // A plan for fields leaves a value that is not an object as it is, instead of failing.
  EXPECT_EQ(fields.apply(J("[1]"), "").value(), J("[1]"));
}

TEST(ReplyShape, OpenLegacyAndTyped) {
  // Pins the length of both schemas, so an edit to either text that changes its size has to change
  // the number here too.
  EXPECT_EQ(json::dump(ReplyShape::open().schema).size(), 372u);
  EXPECT_EQ(json::dump(ReplyShape::legacy().schema).size(), 372u);
  EXPECT_FALSE(ReplyShape::typed({}).is_typed);

  // The list mixes a repeated name, a tool without a schema, a closed empty object and an open
  // object.
  const std::vector<ToolDef> tools{
      {"files.read", "",
       J(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
      {"files.read", "", J(R"({"type":"string"})")},
      {"none", "", Value()},
      {"closed", "", J(R"({"type":"object","additionalProperties":false})")},
      {"loose", "", J(R"({"type":"object"})")}};
  auto shape = ReplyShape::typed(tools);
  ASSERT_TRUE(shape.is_typed);
  const Value& items = shape.schema["properties"]["tool_calls"]["items"];
  // Five definitions give four alternatives, because "files.read" is taken once. The later indexes
  // follow from that: 1 is "none", 2 is "closed".
  ASSERT_EQ(items["anyOf"].size(), 4u);
  EXPECT_EQ(json::dump(items["anyOf"][1]["properties"]["arguments"]),
            R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})");
  EXPECT_EQ(items["anyOf"][2]["properties"]["arguments"],
            items["anyOf"][1]["properties"]["arguments"]);
  // An open object has no strict form, so this one tool takes its arguments as JSON text while the
  // shape as a whole stays typed.
  EXPECT_EQ(shape.decodes.at("loose").kind, Decode::Kind::JsonText);
  EXPECT_EQ(shape.arguments("loose", Value(" {\"a\":1} ")).value(), J(R"({"a":1})"));

  const std::vector<ToolDef> one{tools[0]};
  auto single = ReplyShape::typed(one);
  // With one tool, "items" is the call object itself, so there is no "anyOf" step in this path.
  EXPECT_EQ(single.schema["properties"]["tool_calls"]["items"]["properties"]["name"]["enum"][0],
            "files.read");
}

TEST(ReplyShape, EnumLimitFallsBackToLegacyWithAWarning) {
  std::vector<ToolDef> tools;
  for (int i = 0; i < 999; ++i) tools.push_back({fmt::format("t{}", i), "", Value()});
  // The capture has to exist before the call whose warning it records.
  vok_os::log::Capture over;
  EXPECT_FALSE(ReplyShape::typed(tools).is_typed);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // 999 tools named t0..t998: 3 + 2 x 999 properties, 2 + 999 enumeration values, and
  // 35 + 13 x 999 + (10 x 2 + 90 x 3 + 899 x 4) characters.
  const auto events = over.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, vok_os::log::Level::warn);
  EXPECT_EQ(e.target, "vok_model::reply");
  EXPECT_EQ(e.message,
            "the typed reply schema is over a limit; tool arguments travel as JSON strings");
  EXPECT_EQ(
      e.fields,
      (Fields{
          {"tools", "999"}, {"properties", "2001"}, {"enum_values", "1001"}, {"chars", "16908"}}));

  // One tool fewer is accepted: by the same sums, 998 tools make 1999 properties, 1000 enumeration
  // values and 16891 characters.
  tools.pop_back();
  vok_os::log::Capture within;
  EXPECT_TRUE(ReplyShape::typed(tools).is_typed);
  EXPECT_TRUE(ReplyShape::typed({}).schema == ReplyShape::legacy().schema);
  EXPECT_TRUE(within.events().empty());  // neither within the limits nor without tools
}

TEST(ReplyShape, ArgumentsWithoutDecodes) {
  const auto shape = ReplyShape::open();
  EXPECT_EQ(shape.arguments("t", Value("  {\"a\":1}  ")).value(), J(R"({"a":1})"));
  // Blank text and values that are not text both count as no arguments and give an empty object;
  // text that fails to parse is the error case below.
  EXPECT_EQ(shape.arguments("t", Value("   ")).value(), Value::object());
  EXPECT_EQ(shape.arguments("t", Value(7)).value(), Value::object());
  auto bad = shape.arguments("t", Value("nope"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("not JSON: ")) << bad.error();
}

}  // namespace
}  // namespace vok_model::reply
