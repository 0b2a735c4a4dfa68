// What the readers of the design values and records accept and refuse: each case reads a
// JSON text (after the strict parse) as a parsed value, or as buffered content where edit
// operations hold it, and gives the canonical text read or the reader's message.
#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/model/unique_json.hpp"

namespace {

using namespace design_test;
namespace json = vok_core::json;

// Runs the strict parse first, so a fault such as a duplicate key is reported by the parser before
// the reader of T sees anything. What was read is then written out again, so a case checks the
// reader through the writer's canonical text, with absent optional fields and number forms made
// visible.
template <class T>
std::string read_outcome(std::string_view text, json::Mode mode = json::Mode::value) {
  auto doc = unique_json(text);
  if (!doc) return "error: " + doc.error().message();
  // T has to be default constructible. The reader fills this value, and it is looked at only after
  // a successful read.
  T out{};
  auto read = json::read(json::In(*doc, json::Doc::root, mode), out);
  if (!read) return "error: " + read.error().message();
  return text_of(out);
}

// The mode comes last and has a default, so most cases can be written as a pair of input and
// result, and name a mode only where it matters.
struct ReadCase {
  std::string input;
  std::string result;  // the canonical text read, or "error: <message>"
  json::Mode mode = json::Mode::value;
};

// T appears in no parameter, so callers have to name it. A mismatch does not stop the loop, and
// the input printed with it identifies the failing case.
template <class T>
void read_all(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.input, c.mode), c.result) << c.input;
}

constexpr auto content = json::Mode::content;  // buffered content

TEST(DesignReading, Sizing) {
  // The tag and its content are two members, taken in either order, and other members such as
  // "unit" are ignored. Whole numbers are accepted for a length and written with a fraction, 120
  // as 120.0. The pair of cases with [0,5] shows what the mode changes: in buffered content
  // position 0 names "fixed", while in a parsed value the same text is refused.
  read_all<Sizing>({
      {R"({"kind":"fixed","value":120})", R"({"kind":"fixed","value":120.0})"},
      {R"({"value":120,"unit":"px","kind":"fixed"})", R"({"kind":"fixed","value":120.0})"},
      {R"({"kind":"fill","value":null})", R"({"kind":"fill"})"},
      {R"({"kind":"fill","value":0})", "error: invalid type: integer `0`, expected unit"},
      {R"({"kind":"fixed"})", "error: missing field `value`"},
      {R"({"value":1})", "error: missing field `kind`"},
      {R"({"kind":"Fixed","value":1})",
       "error: unknown variant `Fixed`, expected one of `fixed`, `fill`, `hug`"},
      {R"({"kind":"fixed","value":"1"})", "error: invalid type: string \"1\", expected f64"},
      {R"(["fixed",120])", R"({"kind":"fixed","value":120.0})"},
      {R"(["hug",null])", R"({"kind":"hug"})"},
      {R"(["hug"])", "error: invalid length 1, expected adjacently tagged enum Sizing"},
      {R"([0,5])", R"({"kind":"fixed","value":5.0})", content},
      {R"([0,5])", "error: invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":{"hug":null}})", R"({"kind":"hug"})"},
      {R"({"kind":{"hug":null}})", R"({"kind":"hug"})", content},
  });
  // Only null stands for the missing content of "fill" and "hug", and only a name or (in
  // buffered content) a position for the tag of the array form, in either mode; content met
  // before the tag is read in the enclosing value's mode.
  const std::string unit_map = "error: invalid type: map, expected unit";
  // Expected where an object stands in the tag's place of the array form. The member form differs:
  // {"kind":{"hug":null}} is accepted above, yet [{"hug":null},null] is refused.
  const std::string tag_map = "error: invalid type: map, expected variant identifier";
  // Run in both modes because the results must agree, unlike those for a position as tag. In
  // {"kind":{"fixed":{}},"value":1} the value itself is fine; the refusal comes from the {} inside
  // the tag, where null is required.
  for (const json::Mode mode : {json::Mode::value, content})
    read_all<Sizing>({
        {R"({"kind":"fill","value":{}})", unit_map, mode},
        {R"({"kind":"hug","value":{}})", unit_map, mode},
        {R"({"value":{},"kind":"hug"})", unit_map, mode},
        {R"({"value":{},"note":1,"kind":"fill"})", unit_map, mode},
        {R"(["hug",{}])", unit_map, mode},
        {R"({"kind":{"hug":{}}})", unit_map, mode},
        {R"({"kind":{"fixed":{}},"value":1})", unit_map, mode},
        {R"([{"fixed":null},100])", tag_map, mode},
        {R"([{"hug":null},null])", tag_map, mode},
    });
}

TEST(DesignReading, GeometryAndInsets) {
  // The four limits may be left out of the object form and are then written as null, but the array
  // form needs all eight elements, nulls included: seven are refused although the absent one is
  // optional. A member of the wrong type is reported as soon as it is met, so {"x":"0"} complains
  // of the string and not of the fields it lacks.
  read_all<Geometry>({
      {R"({"x":0,"y":0,"width":{"kind":"hug"},"height":{"kind":"fixed","value":40}})",
       R"({"x":0.0,"y":0.0,"width":{"kind":"hug"},"height":{"kind":"fixed","value":40.0},)"
       R"("min_width":null,"max_width":null,"min_height":null,"max_height":null})"},
      {R"({"x":0,"y":0,"width":{"kind":"hug"},"height":{"kind":"hug"},"z":1})",
       "error: unknown field `z`, expected one of `x`, `y`, `width`, `height`, `min_width`, "
       "`max_width`, `min_height`, `max_height`"},
      {R"({"x":0,"y":0,"width":{"kind":"hug"}})", "error: missing field `height`"},
      {R"({"x":"0"})", "error: invalid type: string \"0\", expected f64"},
      {R"([0,0,{"kind":"hug"},{"kind":"hug"},null,null,null,null])",
       R"({"x":0.0,"y":0.0,"width":{"kind":"hug"},"height":{"kind":"hug"},)"
       R"("min_width":null,"max_width":null,"min_height":null,"max_height":null})"},
      {R"([0,0,{"kind":"hug"},{"kind":"hug"},null,null,null])",
       "error: invalid length 7, expected struct Geometry with 8 elements"},
  });
}

TEST(DesignReading, Layout) {
  // The free layout has no fields and drops a stray gap, while stack and row refuse members they
  // do not know; wrap belongs to row alone. Lengths in the array form count what follows the tag,
  // so ["free",1] has length 1. In buffered content the tag may be a position: 1 gives row, and 3
  // is refused because positions run from 0 to 2.
  read_all<Layout>({
      {R"({"kind":"free","gap":4})", R"({"kind":"free"})"},
      {R"({"kind":"stack","gap":1,"padding":{"top":0,"right":0,"bottom":0,"left":0},)"
       R"("align":"end","wrap":false})",
       "error: unknown field `wrap`, expected one of `gap`, `padding`, `align`"},
      {R"({"kind":"row","gap":1,"padding":{"top":0,"right":0,"bottom":0,"left":0},"align":"end"})",
       "error: missing field `wrap`"},
      {R"({"kind":"row","gap":1,"padding":{"top":0,"right":0,"bottom":0},"align":"end","wrap":true})",
       "error: missing field `left`"},
      {R"({"kind":"row","gap":1,"padding":[0,0,0,0],"align":{"end":null},"wrap":true})",
       R"({"kind":"row","gap":1.0,"padding":{"top":0.0,"right":0.0,"bottom":0.0,"left":0.0},)"
       R"("align":"end","wrap":true})"},
      {R"({"kind":"row","gap":1,"padding":[0,0,0,0],"align":"Center","wrap":true})",
       "error: unknown variant `Center`, expected one of `start`, `center`, `end`, `stretch`"},
      {R"(["free"])", R"({"kind":"free"})"},
      {R"(["free",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"([])", "error: missing field `kind`"},
      {R"({"kind":1,"gap":1,"padding":[0,0,0,0],"align":"end","wrap":true})",
       R"({"kind":"row","gap":1.0,"padding":{"top":0.0,"right":0.0,"bottom":0.0,"left":0.0},)"
       R"("align":"end","wrap":true})",
       content},
      {R"({"kind":3})", "error: invalid value: integer `3`, expected variant index 0 <= i < 3",
       content},
      {R"({"kind":1})", "error: invalid type: integer `1`, expected variant identifier"},
  });
  // An alignment is its name, or a one-member object naming it whose value is null; an
  // alignment always stands in buffered content, where {} is still no unit.
  read_all<Alignment>({
      {R"("end")", R"("end")", content},
      {R"({"end":null})", R"("end")", content},
      {R"({"end":{}})", "error: invalid type: map, expected unit", content},
      {R"({"end":null,"start":null})", "error: invalid value: map, expected map with a single key",
       content},
      {R"({"middle":null})",
       "error: unknown variant `middle`, expected one of `start`, `center`, `end`, `stretch`",
       content},
      {"1", "error: invalid type: integer `1`, expected string or map", content},
  });
  // The same refusal reached through a whole layout, once in each mode. The row case is read as a
  // parsed value, yet its alignment answers with the message expected above for buffered content,
  // so the outer mode does not decide how the alignment is read.
  read_all<Layout>({
      {R"({"kind":"row","gap":1,"padding":[0,0,0,0],"align":{"end":{}},"wrap":true})",
       "error: invalid type: map, expected unit"},
      {R"({"kind":"stack","gap":1,"padding":[0,0,0,0],"align":{"center":{}}})",
       "error: invalid type: map, expected unit", content},
  });
}

TEST(DesignReading, ColorsAndPaints) {
  // Unknown members are ignored here, but a repeated key is not: the strict parse refuses it and
  // gives its place in the text. The last two cases hold the same input and differ by mode:
  // {"literal":{}} as the tag is accepted in buffered content and refused in a parsed value.
  // Sizing refuses such a tag in both modes, so the two readers cannot be swapped for one another.
  read_all<ColorValue>({
      {R"({"value":"#000000","note":1,"kind":"literal"})",
       R"({"kind":"literal","value":"#000000"})"},
      {R"({"value":"#000000","value":"#111111","kind":"literal"})",
       "error: Invalid JSON: duplicate object key at line 1 column 37"},
      {R"({"kind":"literal"})", "error: missing field `value`"},
      {R"({})", "error: missing field `kind`"},
      {R"({"kind":"rgba","value":"x"})",
       "error: unknown variant `rgba`, expected `literal` or `style`"},
      {R"({"kind":"style","value":3})", "error: invalid type: integer `3`, expected a string"},
      {R"(["literal","#ffffff"])", R"({"kind":"literal","value":"#ffffff"})"},
      {R"([1,"s"])", R"({"kind":"style","value":"s"})", content},
      {R"({"kind":{"literal":null},"value":"#000000"})", R"({"kind":"literal","value":"#000000"})"},
      {R"({"kind":{"literal":{}},"value":"#000000"})", R"({"kind":"literal","value":"#000000"})",
       content},
      {R"({"kind":{"literal":{}},"value":"#000000"})", "error: invalid type: map, expected unit"},
  });
  // The array form names its variant by name (or, in buffered content, by position) only.
  for (const json::Mode mode : {json::Mode::value, content})
    read_all<ColorValue>({
        {R"([{"literal":null},"#000000"])", "error: invalid type: map, expected variant identifier",
         mode},
        {R"([{"style":{}},"s"])", "error: invalid type: map, expected variant identifier", mode},
    });
  // The tag may follow the fields, as in the first case, and the outcome is the same. Unlike a
  // color, a paint refuses a member that its variant does not have: angle belongs to the gradient,
  // so solid rejects it. An empty list of stops is read without complaint, since reading checks
  // the form only. The missing color in the last case is that of the stop, not of the paint.
  read_all<Paint>({
      {R"({"color":{"kind":"literal","value":"#000000"},"kind":"solid"})",
       R"({"kind":"solid","color":{"kind":"literal","value":"#000000"}})"},
      {R"({"kind":"solid","color":{"kind":"literal","value":"#000000"},"angle":0})",
       "error: unknown field `angle`, expected `color`"},
      {R"({"kind":"Solid"})",
       "error: unknown variant `Solid`, expected `solid` or `linear_gradient`"},
      {R"({"kind":"linear_gradient","angle":90,"stops":[]})",
       R"({"kind":"linear_gradient","angle":90.0,"stops":[]})"},
      {R"(["linear_gradient",90,[]])", R"({"kind":"linear_gradient","angle":90.0,"stops":[]})"},
      {R"({"kind":"linear_gradient","angle":90,"stops":[{"position":0}]})",
       "error: missing field `color`"},
  });
}

TEST(DesignReading, Appearance) {
  // The fill, text color, stroke and text style may be absent and are then written as null. The
  // list of shadows is required, and null does not stand for an empty list. Nothing is converted
  // either: 0 is not taken for false. For {} the message names radius, the first required field in
  // declared order, although others are absent too.
  read_all<Appearance>({
      {R"({"radius":0,"opacity":1,"shadows":[],"clip":false})",
       R"({"fill":null,"text_color":null,"stroke":null,"radius":0.0,"opacity":1.0,)"
       R"("shadows":[],"clip":false,"text_style":null})"},
      {R"({})", "error: missing field `radius`"},
      {R"({"radius":0,"opacity":1,"clip":false})", "error: missing field `shadows`"},
      {R"({"radius":0,"opacity":1,"shadows":null,"clip":false})",
       "error: invalid type: null, expected a sequence"},
      {R"({"radius":0,"opacity":1,"shadows":[],"clip":0})",
       "error: invalid type: integer `0`, expected a boolean"},
      {R"({"radius":0,"opacity":1,"shadows":[],"clip":false,"background":1})",
       "error: unknown field `background`, expected one of `fill`, `text_color`, `stroke`, "
       "`radius`, `opacity`, `shadows`, `clip`, `text_style`"},
      {R"([null,null,null,0,1,[],false])",
       "error: invalid length 7, expected struct Appearance with 8 elements"},
  });
}

TEST(DesignReading, StylesAndSlots) {
  // A weight must be written as an integer: 400.0 is refused for its form although its value is
  // whole, and 70000 for its range, as a u16 ends at 65535. The dark color may be left out of the
  // object form but not of the array form, where ["color","#111111"] is one element short.
  read_all<Style>({
      {R"({"kind":"color","light":"#335eb7"})",
       R"({"kind":"color","light":"#335eb7","dark":null})"},
      {R"({"kind":"spacing","value":4,"unit":"px"})",
       "error: unknown field `unit`, expected `value`"},
      {R"({"kind":"radius"})", "error: missing field `value`"},
      {R"({"kind":"text","font_asset_id":"f","size":1,"weight":400.0,"line_height":1})",
       "error: invalid type: floating point `400.0`, expected u16"},
      {R"({"kind":"text","font_asset_id":"f","size":1,"weight":70000,"line_height":1})",
       "error: invalid value: integer `70000`, expected u16"},
      {R"(["spacing",8])", R"({"kind":"spacing","value":8.0})"},
      {R"(["color","#111111"])",
       "error: invalid length 1, expected struct variant Style::Color with 2 elements"},
      {R"({"kind":1,"value":2})", R"({"kind":"spacing","value":2.0})", content},
      {R"({"kind":5,"value":2})",
       "error: invalid value: integer `5`, expected variant index 0 <= i < 5", content},
  });
  // The fill slot has no fields and ignores extra members. The shadow index is a u8, so 255 is the
  // last one read and 256 is out of range.
  read_all<StyleSlot>({
      {R"({"kind":"fill","extra":[1]})", R"({"kind":"fill"})"},
      {R"({"kind":"shadow"})", "error: missing field `index`"},
      {R"({"kind":"shadow","index":255})", R"({"kind":"shadow","index":255})"},
      {R"({"kind":"shadow","index":256})", "error: invalid value: integer `256`, expected u8"},
  });
  // Keys come from a fixed set of names, which is why a wrong one is reported as an unknown
  // variant and not as an unknown field. They are written in the order of that set and not in that
  // of the input or the alphabet: radius comes out before padding_top.
  read_all<ScalarStyles>({
      {R"({"padding_top":"m","radius":"c"})", R"({"radius":"c","padding_top":"m"})"},
      {R"({"margin":"m"})",
       "error: unknown variant `margin`, expected one of `radius`, `gap`, `padding_top`, "
       "`padding_right`, `padding_bottom`, `padding_left`"},
      {R"({"gap":1})", "error: invalid type: integer `1`, expected a string"},
      {R"([])", "error: invalid type: sequence, expected a map"},
  });
}

TEST(DesignReading, ShapesAndBreakpoints) {
  // Whether a stray member matters depends on the variant: the rectangle, which has no fields,
  // ignores x, while the path refuses the same member.
  read_all<Shape>({
      {R"({"kind":"rectangle","x":1})", R"({"kind":"rectangle"})"},
      {R"({"kind":"path","data":"M0 0 ","x":1})", "error: unknown field `x`, expected `data`"},
      {R"({"kind":"path"})", "error: missing field `data`"},
      {R"({"kind":"Path"})",
       "error: unknown variant `Path`, expected one of `rectangle`, `ellipse`, `path`"},
  });
  // The minimum width is the one required field; the others are written as null when absent. It is
  // a u32, so 4294967296, which is 2 to the power 32, is the first value out of range, and 768.0
  // is refused for being written as a floating point number.
  read_all<Breakpoint>({
      {R"({"min_width":768})",
       R"({"min_width":768,"width":null,"height":null,"layout":null,"visible":null})"},
      {R"({"min_width":768.0})", "error: invalid type: floating point `768.0`, expected u32"},
      {R"({"min_width":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"min_width":1,"visible":"true"})",
       "error: invalid type: string \"true\", expected a boolean"},
  });
}

TEST(DesignReading, NodesAndKinds) {
  // Members common to the cases, without braces and without the kind, so that each case can add
  // its own. Optional members such as parent_id are left out on purpose, to show how the writer
  // treats them.
  const std::string node_keys =
      R"("name":"N","child_ids":[],"geometry":{"x":0,"y":0,"width":{"kind":"hug"},)"
      R"("height":{"kind":"hug"}},"layout":{"kind":"free"},"appearance":{"radius":0,)"
      R"("opacity":1,"shadows":[],"clip":false},"breakpoints":[],"visible":true,"locked":false)";
  // Expected text for a node made from node_keys whose kind has no fields, as the object closes
  // right after the kind's name. The absent parent_id is written as null, whereas original_svg and
  // scalar_styles are not written when absent.
  const auto written = [](std::string_view kind) {
    return std::string(
               R"({"name":"N","parent_id":null,"child_ids":[],"geometry":{"x":0.0,"y":0.0,)"
               R"("width":{"kind":"hug"},"height":{"kind":"hug"},"min_width":null,"max_width":null,)"
               R"("min_height":null,"max_height":null},"layout":{"kind":"free"},"appearance":{)"
               R"("fill":null,"text_color":null,"stroke":null,"radius":0.0,"opacity":1.0,"shadows":[],)"
               R"("clip":false,"text_style":null},"breakpoints":[],"visible":true,"locked":false,)"
               R"("kind":{"kind":")") +
           std::string(kind) + R"("}})";
  };
  // Kinds without fields refuse extra members, unlike the free layout or the rectangle, and do so
  // even when the member stands before the tag, as "a" does. The shape case names the path by
  // position 2 although the node is read as a parsed value: what stands inside a node kind is read
  // as buffered content. An empty scalar_styles or a null original_svg is accepted and then
  // dropped from the written text, but a null scalar_styles is refused.
  read_all<Node>({
      {"{" + node_keys + R"(,"kind":{"kind":"screen"}})", written("screen")},
      {"{" + node_keys + R"(,"kind":{"kind":"screen","extra":1}})",
       "error: unknown field `extra`, there are no fields"},
      {"{" + node_keys + R"(,"kind":{"a":[{"b":null}],"kind":"container","text":"x"}})",
       "error: unknown field `a`, there are no fields"},
      {"{" + node_keys + R"(,"kind":{"kind":"text","text":"x","extra":1}})",
       "error: unknown field `extra`, expected `text`"},
      {"{" + node_keys + R"(,"kind":"text"})",
       "error: invalid type: string \"text\", expected internally tagged enum NodeKind"},
      {"{" + node_keys + R"(,"kind":["text","x"]})",
       "error: invalid type: sequence, expected internally tagged enum NodeKind"},
      {"{" + node_keys + R"(,"text":"x","kind":{"kind":"container"}})",
       "error: unknown field `text`, expected one of `name`, `original_svg`, `original_html`, "
       "`parent_id`, `child_ids`, `geometry`, `layout`, `appearance`, `scalar_styles`, "
       "`breakpoints`, `visible`, `locked`, `kind`"},
      {"{" + node_keys + R"(,"kind":{"kind":"instance","component_id":"c"}})",
       "error: missing field `overrides`"},
      {"{" + node_keys + R"(,"kind":{"kind":"widget"}})",
       "error: unknown variant `widget`, expected one of `screen`, `container`, `text`, "
       "`shape`, `image`, `instance`"},
      {"{" + node_keys + R"(,"kind":{"kind":"shape","shape":{"kind":2,"data":"M0 0"}}})",
       R"({"name":"N","parent_id":null,"child_ids":[],"geometry":{"x":0.0,"y":0.0,)"
       R"("width":{"kind":"hug"},"height":{"kind":"hug"},"min_width":null,"max_width":null,)"
       R"("min_height":null,"max_height":null},"layout":{"kind":"free"},"appearance":{)"
       R"("fill":null,"text_color":null,"stroke":null,"radius":0.0,"opacity":1.0,"shadows":[],)"
       R"("clip":false,"text_style":null},"breakpoints":[],"visible":true,"locked":false,)"
       R"("kind":{"kind":"shape","shape":{"kind":"path","data":"M0 0"}}})"},
      {"{" + node_keys + R"(,"scalar_styles":{},"original_svg":null,"kind":{"kind":"container"}})",
       R"({"name":"N","parent_id":null,"child_ids":[],"geometry":{"x":0.0,"y":0.0,)"
       R"("width":{"kind":"hug"},"height":{"kind":"hug"},"min_width":null,"max_width":null,)"
       R"("min_height":null,"max_height":null},"layout":{"kind":"free"},"appearance":{)"
       R"("fill":null,"text_color":null,"stroke":null,"radius":0.0,"opacity":1.0,"shadows":[],)"
       R"("clip":false,"text_style":null},"breakpoints":[],"visible":true,"locked":false,)"
       R"("kind":{"kind":"container"}})"},
      {"{" + node_keys + R"(,"scalar_styles":null,"kind":{"kind":"container"}})",
       "error: invalid type: null, expected a map"},
      {"[]", "error: invalid type: sequence, expected struct Node"},
  });
  // A node kind is named by its name alone, also inside an edit operation, where the values
  // of the node take their variant's position.
  for (const json::Mode mode : {json::Mode::value, content})
    read_all<Node>({
        {"{" + node_keys + R"(,"kind":{"kind":1}})",
         "error: invalid type: integer `1`, expected variant identifier", mode},
        {"{" + node_keys + R"(,"kind":{"kind":{"text":null},"text":"x"}})",
         "error: invalid type: map, expected variant identifier", mode},
    });
  // Read as an edit operation sends it: the node stands in buffered content.
  EXPECT_EQ(read_outcome<Operation>(R"({"kind":"insert_node","id":"n","node":{)" + node_keys +
                                    R"(,"kind":{"kind":1}},"parent_id":null,"index":0})"),
            "error: invalid type: integer `1`, expected variant identifier");
}

TEST(DesignReading, OverridesComponentsLinksAssets) {
  // Strictness differs by level: the override refuses an unknown member, while the value inside it
  // ignores one, such as "c" in the first case. The value's tag must be a plain name, so
  // {"text":null} is refused here although a color accepts {"literal":null}. The content may come
  // before the tag, and an array is refused for the fields of a style override.
  read_all<InstanceOverride>({
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"value":"x","kind":"text","c":1}})",
       R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"text","value":"x"}})"},
      {R"({"definition_node_id":"n","value":{"kind":"visible","value":true}})",
       "error: missing field `instance_chain`"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"visible","value":"false"}})",
       "error: invalid type: string \"false\", expected a boolean"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"Text","value":"x"}})",
       "error: unknown variant `Text`, expected one of `text`, `asset`, `visible`, `style`"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":{"visible":null},"value":true}})",
       "error: invalid type: map, expected variant identifier"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"value":"x","kind":{"text":null}}})",
       "error: invalid type: map, expected variant identifier"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"text"}})",
       "error: missing field `value`"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"style","value":[]}})",
       "error: invalid type: sequence, expected struct variant OverrideValue::Style"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"style","value":{"slot":{"kind":"fill"}}}})",
       "error: missing field `style_id`"},
      {R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"visible","value":true},"x":1})",
       "error: unknown field `x`, expected one of `instance_chain`, `definition_node_id`, `value`"},
  });
  // The largest version, 2 to the power 64 less one, has to come back digit for digit, which a
  // detour through a double would not manage. The messages separate two faults: -1 is an integer
  // out of range, an invalid value, while 1e3 is a floating point number, an invalid type, even
  // though it equals 1000.
  read_all<ComponentDef>({
      {R"({"version":18446744073709551615,"root_id":"r","name":"C"})",
       R"({"name":"C","root_id":"r","version":18446744073709551615})"},
      {R"({"name":"C","root_id":"r","version":1,"description":"d"})",
       "error: unknown field `description`, expected one of `name`, `root_id`, `version`"},
      {R"({"name":"C","root_id":"r","version":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"name":"C","root_id":"r","version":1e3})",
       "error: invalid type: floating point `1000.0`, expected u64"},
      {R"({"name":"C","root_id":"r","version":"1"})",
       "error: invalid type: string \"1\", expected u64"},
  });
  // Links have no array form: ["a","s"] holds a string for each field and is still refused, unlike
  // a geometry or an appearance. Null does not stand for a string.
  read_all<InteractionLink>({
      {R"({"source_id":"a","destination_screen_id":"s","x":1})",
       "error: unknown field `x`, expected `source_id` or `destination_screen_id`"},
      {R"(["a","s"])", "error: invalid type: sequence, expected struct InteractionLink"},
      {R"({"source_id":null,"destination_screen_id":"s"})",
       "error: invalid type: null, expected a string"},
  });
  // Four fields are required, and the remaining six are written as null when absent. Pixel sizes
  // are whole numbers, so a width of 12.5 is refused and not rounded.
  read_all<Asset>({
      {R"({"path":"p","media_type":"image/png","byte_count":1,"digest":"d"})",
       R"({"path":"p","media_type":"image/png","byte_count":1,"digest":"d","width":null,)"
       R"("height":null,"source":null,"attribution":null,"license":null,"embedding_allowed":null})"},
      {R"({"path":"p","media_type":"image/png","byte_count":1})", "error: missing field `digest`"},
      {R"({"path":"p","media_type":"image/png","byte_count":-1,"digest":"d"})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"path":"p","media_type":"m","byte_count":1,"digest":"d","width":12.5})",
       "error: invalid type: floating point `12.5`, expected u32"},
  });
}

TEST(DesignReading, Documents) {
  // Holds the document's members except detachments, and no braces. The first case closes it as it
  // stands to show that detachments is required; the others add to it.
  const std::string empty =
      R"("schema_version":1,"document_id":"d","revision":0,"name":"N","page_ids":[],)"
      R"("pages":{},"nodes":{},"component_defs":{},"styles":{},"assets":{},)"
      R"("interaction_links":[])";
  // The last case moves pages to the front by cutting the text before "pages" and resuming at
  // "nodes"; the quotes in the search keep it from stopping at "page_ids". It shows that members
  // may come in another order and that pages are written sorted by the bytes of their keys: given
  // b, B, a, they come out as B, a, b. Keys differing in case stay separate pages. The schema
  // version case fails on its range before the absent members are reported.
  read_all<Document>({
      {"{" + empty + "}", "error: missing field `detachments`"},
      {"{" + empty + R"(,"detachments":[],"title":"x"})",
       "error: unknown field `title`, expected one of `schema_version`, `document_id`, "
       "`revision`, `name`, `page_ids`, `pages`, `nodes`, `component_defs`, `styles`, "
       "`assets`, `interaction_links`, `detachments`"},
      {R"({"schema_version":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"pages":{"b":{"name":"B","screen_ids":[]},"B":{"name":"x","screen_ids":[]},"a":{"name":"A","screen_ids":[]}},)" +
           empty.substr(0, empty.find(R"("pages")")) + empty.substr(empty.find(R"("nodes")")) +
           R"(,"detachments":[]})",
       R"({"schema_version":1,"document_id":"d","revision":0,"name":"N","page_ids":[],)"
       R"("pages":{"B":{"name":"x","screen_ids":[]},"a":{"name":"A","screen_ids":[]},)"
       R"("b":{"name":"B","screen_ids":[]}},"nodes":{},"component_defs":{},"styles":{},)"
       R"("assets":{},"interaction_links":[],"detachments":[]})"},
  });
}

}  // namespace
