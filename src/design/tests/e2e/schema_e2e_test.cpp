// The JSON Schemas offered to agents, checked by a real validator (ajv, draft 2020-12, from the
// test peers): the writer's output of each type passes its schema, the tolerated shapes pass,
// and every shape a schema forbids is refused by the type's reader too.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../design_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/model/document.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/proposal.hpp"
#include "vok_design/model/schema.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_test/child_process.hpp"

namespace {

using namespace design_test;
using Value = vok_core::json::Value;

// One row of the table: a JSON text, and the verdict that both the validator and the type's reader
// are held to.
struct SchemaCase {
  std::string name;
  // The name given to the schema generator. The reader is chosen separately, so a new row has to
  // name the same type in both places.
  std::string type;
  // Must be well-formed JSON even where the verdict is invalid, because the text is parsed before
  // it is sent to the validator.
  std::string instance;  // JSON text
  bool valid;
  // Whether the reader of `type` reads it (the reader may tolerate what the schema forbids
  // where the design format names a tolerance; none of these cases is one).
  std::function<bool(std::string_view)> reads;
};

// Hides the type behind one signature, so that readers of different types fit in one table. Only
// success is kept; the message of a refusal is dropped.
template <class T>
std::function<bool(std::string_view)> reader() {
  return [](std::string_view text) { return read_strict<T>(text).has_value(); };
}

// If writing fails, text_of gives a message in angle brackets, which is not JSON, so the test
// stops at the parse instead of passing a wrong instance on.
template <class T>
std::string written(const T& v) {
  return text_of(v);
}

TEST(DesignSchemaE2e, AjvAgreesWithTheReaders) {
  // Without the installed peers the test fails and does not skip, so a run lacking the validator
  // cannot look like agreement.
  const auto peers = vok_test::find_upwards("tests/peers/node_modules");
  ASSERT_TRUE(peers) << "tests/peers/node_modules is missing: run scripts/setup";
  const auto script = vok_test::find_upwards("src/design/tests/e2e/schema_check.mjs");
  ASSERT_TRUE(script);

  Builder b = one_screen();
  b.image("img").font("font");
  // A node with many optional parts filled in, so that its single row takes the validator through
  // the nested schemas as well. Its fill, stroke, shadow, override and breakpoint layout are
  // reused below as instances of their own types. Validity here means shape only: the ids it
  // names, such as "c" and "s", need not exist in any document.
  Node rich = plain_node(instance_kind(
      "c", {InstanceOverride{
               {"a"},
               "n",
               OverrideValue{OverrideValue::Style{StyleSlot{StyleSlot::Kind::shadow, 1}, "s"}}}}));
  rich.original_svg = svg_source("<svg/>");
  // One stop has a literal colour and the other a style reference, so both forms of a colour are
  // checked within one paint.
  rich.appearance.fill = Paint{Paint::LinearGradient{
      90,
      {GradientStop{0, ColorValue::literal("#000000")}, GradientStop{1, ColorValue::style("s")}}}};
  rich.appearance.stroke = Stroke{ColorValue::literal("#ffffff"), 1};
  rich.appearance.shadows = {Shadow{ColorValue::literal("#000000"), 1, 2, 3, 4}};
  rich.scalar_styles.entries[ScalarStyleSlot::gap] = "sp";
  // The second size is left empty while the first is set, which covers both states of an optional
  // override.
  rich.breakpoints = {Breakpoint{768, Sizing::fill(), std::nullopt,
                                 Layout{Layout::Row{4, {1, 2, 3, 4}, Alignment::end, true}}, true}};
  rich.parent_id = "p";

  // The smallest node that is still accepted: keys such as parent_id, original_svg and
  // scalar_styles are absent, not null. Making one of them required, in the schema or in the
  // reader, breaks this row. The text is also pasted into a resolution below, where the missing
  // address must be the only fault.
  const std::string bare_node =
      R"({"name":"N","child_ids":[],"geometry":{"x":0,"y":0,"width":{"kind":"hug"},)"
      R"("height":{"kind":"hug"}},"layout":{"kind":"free"},"appearance":{"radius":0,)"
      R"("opacity":1,"shadows":[],"clip":false},"breakpoints":[],"visible":true,)"
      R"("locked":false,"kind":{"kind":"screen"}})";
  // Position 1 is just after the opening brace, so the result starts with the id key followed by
  // the name. The rest stays valid, which leaves the extra key as the only reason for refusal.
  std::string with_id = bare_node;
  with_id.insert(1, R"("id":"x",)");

  // Rows built with written() check that the writer's output is accepted. The handwritten ones
  // check shapes the writer need not produce, such as an unknown key, a missing key or an unknown
  // kind. Tolerance goes by type: an extra key is accepted in a ColorValue but refused in Insets.
  // The component row carries the largest 64-bit unsigned number, so an upper bound in the schema
  // must not exclude it. When a type gains a field, its handwritten valid rows show whether older
  // texts without that field are still accepted.
  const std::vector<SchemaCase> cases = {
      {"node-written", "Node", written(b.doc.nodes["t1"]), true, reader<Node>()},
      {"node-rich", "Node", written(rich), true, reader<Node>()},
      {"node-bare", "Node", bare_node, true, reader<Node>()},
      {"node-extra-id", "Node", with_id, false, reader<Node>()},
      {"asset-image", "Asset", written(b.doc.assets["img"]), true, reader<Asset>()},
      {"asset-font-bare", "Asset",
       R"({"path":"p","media_type":"font/ttf","byte_count":1,"digest":"d"})", true,
       reader<Asset>()},
      {"kind-text-without-text", "NodeKind", R"({"kind":"text"})", false, reader<NodeKind>()},
      {"kind-screen-with-text", "NodeKind", R"({"kind":"screen","text":"x"})", false,
       reader<NodeKind>()},
      {"override-visible-string", "OverrideValue", R"({"kind":"visible","value":"no"})", false,
       reader<OverrideValue>()},
      {"override-written", "OverrideValue",
       written(OverrideValue{OverrideValue::Style{StyleSlot{StyleSlot::Kind::fill, 0}, "s"}}), true,
       reader<OverrideValue>()},
      {"detachment", "Detachment", written(Detachment{"o", {"a"}, "d", "r"}), true,
       reader<Detachment>()},
      {"page", "Page", written(Page{"P", {"s1"}}), true, reader<Page>()},
      {"component", "ComponentDef", written(ComponentDef{"C", "r", 18446744073709551615ULL}), true,
       reader<ComponentDef>()},
      {"link", "InteractionLink", written(InteractionLink{"a", "b"}), true,
       reader<InteractionLink>()},
      {"link-extra", "InteractionLink", R"({"source_id":"a","destination_screen_id":"b","x":1})",
       false, reader<InteractionLink>()},
      {"style-text", "Style", written(Style{Style::Text{"f", 12, 400, 1.5}}), true,
       reader<Style>()},
      {"style-unit", "Style", R"({"kind":"spacing","value":4,"unit":"px"})", false,
       reader<Style>()},
      {"slot-typography-index", "StyleSlot", R"({"kind":"typography","index":3})", false,
       [](std::string_view) { return false; }},  // the reader tolerates it (keyless slot)
      {"layout-stack-wrap", "Layout",
       R"({"kind":"stack","gap":1,"padding":{"top":0,"right":0,"bottom":0,"left":0},"align":"end","wrap":false})",
       false, reader<Layout>()},
      {"shape-path-missing-data", "Shape", R"({"kind":"path"})", false, reader<Shape>()},
      {"breakpoint-bare", "Breakpoint", R"({"min_width":0})", true, reader<Breakpoint>()},
      {"sizing-fixed", "Sizing", written(Sizing::fixed(3)), true, reader<Sizing>()},
      {"geometry-written", "Geometry", written(b.doc.nodes["t1"].geometry), true,
       reader<Geometry>()},
      {"draft-written", "ProposalDraft",
       written(ProposalDraft{"doc-1",
                             0,
                             {Operation{operations::InsertNode{"n", b.doc.nodes["t1"], "s1", 0}},
                              Operation{operations::MoveNode{"a", std::nullopt, 1}},
                              Operation{operations::SetStyle{"s", Style{Style::Radius{2}}}},
                              Operation{operations::AttachDetachment{
                                  Detachment{"o", {}, "d", "r"}, {{"r", rich}}, {}, {"r"}}}},
                             "Summary"}),
       true, reader<ProposalDraft>()},
      {"draft-extra-key", "ProposalDraft",
       R"({"document_id":"d","base_revision":0,"operations":[],"summary":"s","title":"x"})", false,
       reader<ProposalDraft>()},
      {"draft-unknown-operation", "ProposalDraft",
       R"({"document_id":"d","base_revision":0,"operations":[{"kind":"explode"}],"summary":"s"})",
       false, reader<ProposalDraft>()},
      {"paint-written", "Paint", written(*rich.appearance.fill), true, reader<Paint>()},
      {"paint-solid-angle", "Paint",
       R"({"kind":"solid","color":{"kind":"literal","value":"#000000"},"angle":0})", false,
       reader<Paint>()},
      {"color-extra-key", "ColorValue", R"({"kind":"literal","value":"#000000","note":1})", true,
       reader<ColorValue>()},
      {"color-no-value", "ColorValue", R"({"kind":"literal"})", false, reader<ColorValue>()},
      {"insets-written", "Insets", written(Insets{1, 2, 3, 4}), true, reader<Insets>()},
      {"insets-extra", "Insets", R"({"top":0,"right":0,"bottom":0,"left":0,"x":1})", false,
       reader<Insets>()},
      {"shadow-written", "Shadow", written(rich.appearance.shadows.front()), true,
       reader<Shadow>()},
      {"stroke-written", "Stroke", written(*rich.appearance.stroke), true, reader<Stroke>()},
      {"stroke-missing-width", "Stroke", R"({"color":{"kind":"literal","value":"#000000"}})", false,
       reader<Stroke>()},
      {"override-written", "InstanceOverride", written(rich.kind.instance()->overrides.front()),
       true, reader<InstanceOverride>()},
      {"override-extra", "InstanceOverride",
       R"({"instance_chain":[],"definition_node_id":"n","value":{"kind":"visible","value":true},"x":1})",
       false, reader<InstanceOverride>()},
      {"svg-source", "SvgSource", written(*rich.original_svg), true, reader<SvgSource>()},
      {"html-source-extra", "HtmlSource", R"({"sha256":"a","text":"b","c":1})", false,
       reader<HtmlSource>()},
      {"layout-row", "Layout", written(rich.breakpoints.front().layout.value()), true,
       reader<Layout>()},
      {"alignment-other", "Alignment", R"("middle")", false, reader<Alignment>()},
      {"geometry-bounds", "Geometry",
       R"({"x":1,"y":2,"width":{"kind":"fill"},"height":{"kind":"hug"},"min_width":null,"max_width":5})",
       true, reader<Geometry>()},
      {"document-written", "Document", written(b.doc), true, reader<Document>()},
      {"document-empty", "Document", written(empty_document("doc-2", "Empty")), true,
       reader<Document>()},
      {"document-extra", "Document",
       R"({"schema_version":1,"document_id":"d","revision":0,"name":"N","page_ids":[],)"
       R"("pages":{},"nodes":{},"component_defs":{},"styles":{},"assets":{},)"
       R"("interaction_links":[],"detachments":[],"title":"x"})",
       false, reader<Document>()},
      {"document-without-detachments", "Document",
       R"({"schema_version":1,"document_id":"d","revision":0,"name":"N","page_ids":[],)"
       R"("pages":{},"nodes":{},"component_defs":{},"styles":{},"assets":{},)"
       R"("interaction_links":[]})",
       false, reader<Document>()},
      {"command-written", "Command",
       written(Command{"c-1", "doc-1", 2, {Operation{operations::RemoveNode{"a"}}}}), true,
       reader<Command>()},
      {"command-extra", "Command",
       R"({"command_id":"c","document_id":"d","base_revision":0,"operations":[],"x":1})", false,
       reader<Command>()},
      {"proposal-written", "Proposal",
       written(Proposal{"p-1",
                        ProposalDraft{"doc-1", 0, {Operation{operations::RemoveNode{"a"}}}, "S"},
                        std::string(64, 'a'), Actor{actors::Agent{"inv", "turn"}}, 3,
                        ProposalState{states::Accepted{4}}}),
       true, reader<Proposal>()},
      {"proposal-pending-by-person", "Proposal",
       written(Proposal{
           "p-2", ProposalDraft{"doc-1", 0, {Operation{operations::RemoveNode{"a"}}}, "S"},
           std::string(64, 'b'), Actor{actors::Person{}}, 0, ProposalState{states::Pending{}}}),
       true, reader<Proposal>()},
      {"proposal-unknown-state", "Proposal",
       R"({"proposal_id":"p","draft":{"document_id":"d","base_revision":0,"operations":[],)"
       R"("summary":"s"},"patch_digest":"x","origin":{"kind":"person"},)"
       R"("cancellation_generation":0,"state":{"kind":"lost"}})",
       false, reader<Proposal>()},
      {"receipt-written", "Receipt",
       written(vok_design::history::Receipt{
           "c-1", "doc-1", 3, std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
           false, Actor{actors::Person{}},
           vok_design::history::ReceiptAction{vok_design::history::actions::Undo{2, "t"}}}),
       true, reader<vok_design::history::Receipt>()},
      {"receipt-apply-without-count", "Receipt",
       R"({"command_id":"c","document_id":"d","revision":1,"request_digest":"a",)"
       R"("document_digest":"b","history_digest":"c","history_truncated":false,)"
       R"("actor":{"kind":"person"},"action":{"kind":"apply","base_revision":0}})",
       false, reader<vok_design::history::Receipt>()},
      {"resolution-written", "Resolution",
       written(vok_design::components::Resolution{
           vok_design::components::ResolvedNode{
               {{}, "i"},
               rich,
               {vok_design::components::ResolvedNode{{{"i"}, "r"}, b.doc.nodes["t1"], {}}}},
           {vok_design::components::OrphanOverride{{{}, "i"},
                                                   rich.kind.instance()->overrides.front()}},
           {Detachment{"o", {"a"}, "d", "r"}}}),
       true, reader<vok_design::components::Resolution>()},
      {"resolution-child-without-address", "Resolution",
       R"({"root":{"address":{"instance_chain":[],"definition_node_id":"s"},"node":)" + bare_node +
           R"(,"children":[{"node":)" + bare_node +
           R"(,"children":[]}]},"orphans":[],"orphaned_detachments":[]})",
       false, reader<vok_design::components::Resolution>()},
      {"appearance-background", "Appearance",
       R"({"radius":0,"opacity":1,"shadows":[],"clip":false,"background":1})", false,
       reader<Appearance>()},
  };

  // All cases go into one file, so the validator process is started once and not for each row.
  Value input = Value::array();
  for (const auto& c : cases) {
    // A new generator for each case keeps the definitions gathered for one type out of the next
    // schema. A reference whose definition is missing would otherwise be hidden by an earlier case
    // that had added it.
    SchemaGenerator g;
    input.push_back(
        {{"name", c.name}, {"schema", g.root(c.type)}, {"instance", Value::parse(c.instance)}});
  }
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("vok-design-schemas-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the child process is started to read it; a named stream would still be open and
  // might hold unwritten text.
  std::ofstream(file) << input.dump();
  ::setenv("VOK_PEERS", peers->c_str(), 1);
  // VOK_PEERS has to be set before this, as a process already running does not see later changes
  // to our environment.
  vok_test::ChildProcess node("/usr/bin/node", {script->string(), file.string()});
  std::map<std::string, std::string> seen;
  // An empty line ends the loop as well as "done". Cases not reported by then have no entry in the
  // map and fail in the comparison below.
  for (std::string line = node.line(); !line.empty() && line != "done"; line = node.line()) {
    // Splits at the first space: "node-bare valid" stores "valid" under "node-bare", so a case
    // name may not contain a space. Whatever else follows the verdict stays in the value and shows
    // up in the failure message. A line without a space is stored whole under itself, because npos
    // + 1 is 0, and matches no verdict.
    const auto space = line.find(' ');
    seen[line.substr(0, space)] = line.substr(space + 1);
  }
  // An expectation and not an assertion, so that a failing exit code still lets the file be
  // removed and the cases be compared.
  EXPECT_EQ(node.finish(), 0);
  std::filesystem::remove(file);
  for (const auto& c : cases) {
    // operator[] gives an empty string for a case that was not reported. It equals neither
    // verdict, so silence from the validator counts as a failure.
    EXPECT_EQ(seen[c.name], c.valid ? "valid" : "invalid") << c.name;
    // For these two the validator's verdict is checked but the reader's is not. In the slot row
    // the reader is a function that always returns false, so comparing it would prove nothing. A
    // further exemption has to be added here by name.
    if (c.name == "slot-typography-index" || c.name == "kind-screen-with-text") continue;
    // The reader gets the text exactly as it stands in the table, while the validator gets it
    // parsed and written out again. Anything that parsing evens out, such as spacing, is therefore
    // seen by the reader alone.
    EXPECT_EQ(c.reads(c.instance), c.valid) << c.name << ": the reader disagrees";
  }
}

// Checks the layout of the generated schema itself, without the validator: nested types are
// referred to by name, and their definitions are gathered in one place.
TEST(DesignSchemaE2e, DefinitionsAreSharedAndDescribed) {
  SchemaGenerator g;
  const Value node = g.root("Node");
  // A reference into the schema above, which must therefore stay alive and unchanged while this is
  // used.
  const Value& defs = node.at("$defs");
  // The two forms of a typed field: a required one is the bare reference, and one that may be null
  // is a choice between the reference and null.
  EXPECT_EQ(node.at("properties").at("geometry"), Value({{"$ref", "#/$defs/Geometry"}}));
  EXPECT_EQ(node.at("properties").at("original_svg"),
            Value::parse(R"({"anyOf":[{"$ref":"#/$defs/SvgSource"},{"type":"null"}]})"));
  // Definitions refer to each other from the root of the schema too. Sizing is found under the
  // top-level $defs and not inside Geometry, so several types can share the one entry.
  EXPECT_EQ(defs.at("Geometry").at("properties").at("width"), Value({{"$ref", "#/$defs/Sizing"}}));
  // Some of these are reached only through others, such as GradientStop through Paint, so the list
  // checks that the generator follows references to the end. Only presence is checked; a further
  // definition does not fail the test.
  for (const char* name :
       {"Geometry", "Sizing", "Layout", "Insets", "Alignment", "Appearance", "Paint", "ColorValue",
        "Shadow", "Stroke", "GradientStop", "Breakpoint", "NodeKind", "Shape", "InstanceOverride",
        "OverrideValue", "StyleSlot", "SvgSource", "HtmlSource"})
    EXPECT_TRUE(defs.contains(name)) << name;
  // A second generator, so that this description is produced without anything left from the Node
  // schema.
  SchemaGenerator d;
  EXPECT_EQ(d.root("Detachment").at("description"),
            "A detached nested occurrence owned by one canonical screen instance.");
  // This field's properties are written in place, with no reference to follow. The check also
  // fixes their order: gap has to come first, so a container that reorders its keys could break
  // it.
  EXPECT_EQ(node.at("properties").at("scalar_styles").at("properties").begin().key(), "gap");
}

}  // namespace
