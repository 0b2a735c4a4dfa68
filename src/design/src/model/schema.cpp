// The schema bodies of the design types, one builder per definition name.
#include "vok_design/model/schema.hpp"

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

namespace vok_design::model {

using Value = vok_core::json::Value;

struct SchemaGenerator::Defs {
  Value defs = Value::object();
};

namespace {

using Builder = std::function<Value(SchemaGenerator&)>;

Value type(std::string_view t) {
  return Value{{"type", t}};
}
Value number() {
  return Value{{"type", "number"}, {"format", "double"}};
}
Value nullable(std::string_view t) {
  return Value{{"type", Value::array({t, "null"})}};
}
Value array_of(Value items) {
  return Value{{"type", "array"}, {"items", std::move(items)}};
}
Value strings() {
  return array_of(type("string"));
}
Value or_null(Value ref) {
  return Value{{"anyOf", Value::array({std::move(ref), type("null")})}};
}
Value unsigned_int(std::string_view format, std::optional<std::uint64_t> maximum = {}) {
  Value v{{"type", "integer"}, {"format", format}, {"minimum", 0}};
  if (maximum) v["maximum"] = *maximum;
  return v;
}
Value tag(std::string_view name) {
  return Value{{"type", "string"}, {"const", name}};
}

// A closed record: "type", "additionalProperties": false, "properties", "required".
Value record(Value properties, std::vector<std::string_view> required) {
  Value v{{"type", "object"}, {"additionalProperties", false}};
  v["properties"] = std::move(properties);
  v["required"] = Value::array();
  for (const auto r : required) v["required"].push_back(r);
  return v;
}

// One variant of a union tagged inside the object, with fields.
Value tagged_variant(std::string_view name, Value fields, std::vector<std::string_view> required) {
  Value properties = Value::object();
  properties["kind"] = tag(name);
  for (auto& [k, v] : fields.items()) properties[k] = v;
  std::vector<std::string_view> all{"kind"};
  all.insert(all.end(), required.begin(), required.end());
  return record(std::move(properties), all);
}

// A variant without fields: "type", "properties", "required", "additionalProperties".
Value unit_variant(std::string_view name) {
  return Value{{"type", "object"},
               {"properties", {{"kind", tag(name)}}},
               {"required", Value::array({"kind"})},
               {"additionalProperties", false}};
}

Value one_of(std::vector<Value> variants) {
  Value list = Value::array();
  for (auto& v : variants) list.push_back(std::move(v));
  return Value{{"oneOf", std::move(list)}};
}

// A variant of a union tagged beside its content: no "additionalProperties".
Value adjacent_variant(std::string_view name, std::optional<Value> content) {
  Value properties{{"kind", tag(name)}};
  Value required = Value::array({"kind"});
  if (content) {
    properties["value"] = std::move(*content);
    required.push_back("value");
  }
  return Value{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

Value sizing_schema(SchemaGenerator&) {
  return one_of({adjacent_variant("fixed", number()), adjacent_variant("fill", std::nullopt),
                 adjacent_variant("hug", std::nullopt)});
}

Value insets_schema(SchemaGenerator&) {
  return record({{"top", number()}, {"right", number()}, {"bottom", number()}, {"left", number()}},
                {"top", "right", "bottom", "left"});
}

Value geometry_schema(SchemaGenerator& g) {
  Value bound = nullable("number");
  bound["format"] = "double";
  return record({{"x", number()},
                 {"y", number()},
                 {"width", g.ref("Sizing")},
                 {"height", g.ref("Sizing")},
                 {"min_width", bound},
                 {"max_width", bound},
                 {"min_height", bound},
                 {"max_height", bound}},
                {"x", "y", "width", "height"});
}

Value alignment_schema(SchemaGenerator&) {
  return Value{{"type", "string"}, {"enum", Value::array({"start", "center", "end", "stretch"})}};
}

Value layout_schema(SchemaGenerator& g) {
  return one_of(
      {unit_variant("free"),
       tagged_variant("row",
                      {{"gap", number()},
                       {"padding", g.ref("Insets")},
                       {"align", g.ref("Alignment")},
                       {"wrap", type("boolean")}},
                      {"gap", "padding", "align", "wrap"}),
       tagged_variant(
           "stack",
           {{"gap", number()}, {"padding", g.ref("Insets")}, {"align", g.ref("Alignment")}},
           {"gap", "padding", "align"})});
}

Value color_value_schema(SchemaGenerator&) {
  return one_of(
      {adjacent_variant("literal", type("string")), adjacent_variant("style", type("string"))});
}

Value gradient_stop_schema(SchemaGenerator& g) {
  return record({{"position", number()}, {"color", g.ref("ColorValue")}}, {"position", "color"});
}

Value paint_schema(SchemaGenerator& g) {
  return one_of({tagged_variant("solid", {{"color", g.ref("ColorValue")}}, {"color"}),
                 tagged_variant("linear_gradient",
                                {{"angle", number()}, {"stops", array_of(g.ref("GradientStop"))}},
                                {"angle", "stops"})});
}

Value stroke_schema(SchemaGenerator& g) {
  return record({{"color", g.ref("ColorValue")}, {"width", number()}}, {"color", "width"});
}

Value shadow_schema(SchemaGenerator& g) {
  return record({{"color", g.ref("ColorValue")},
                 {"x", number()},
                 {"y", number()},
                 {"blur", number()},
                 {"spread", number()}},
                {"color", "x", "y", "blur", "spread"});
}

Value appearance_schema(SchemaGenerator& g) {
  return record({{"fill", or_null(g.ref("Paint"))},
                 {"text_color", or_null(g.ref("ColorValue"))},
                 {"stroke", or_null(g.ref("Stroke"))},
                 {"radius", number()},
                 {"opacity", number()},
                 {"shadows", array_of(g.ref("Shadow"))},
                 {"clip", type("boolean")},
                 {"text_style", nullable("string")}},
                {"radius", "opacity", "shadows", "clip"});
}

Value style_schema(SchemaGenerator&) {
  return one_of({tagged_variant("color", {{"light", type("string")}, {"dark", nullable("string")}},
                                {"light"}),
                 tagged_variant("spacing", {{"value", number()}}, {"value"}),
                 tagged_variant("radius", {{"value", number()}}, {"value"}),
                 tagged_variant("text",
                                {{"font_asset_id", type("string")},
                                 {"size", number()},
                                 {"weight", unsigned_int("uint16", 65'535)},
                                 {"line_height", number()}},
                                {"font_asset_id", "size", "weight", "line_height"}),
                 tagged_variant("reference", {{"style_id", type("string")}}, {"style_id"})});
}

Value style_slot_schema(SchemaGenerator&) {
  return one_of(
      {unit_variant("fill"), unit_variant("text_color"), unit_variant("stroke"),
       unit_variant("typography"),
       tagged_variant("gradient_stop", {{"index", unsigned_int("uint8", 255)}}, {"index"}),
       tagged_variant("shadow", {{"index", unsigned_int("uint8", 255)}}, {"index"})});
}

Value shape_schema(SchemaGenerator&) {
  return one_of({unit_variant("rectangle"), unit_variant("ellipse"),
                 tagged_variant("path", {{"data", type("string")}}, {"data"})});
}

Value breakpoint_schema(SchemaGenerator& g) {
  return record({{"min_width", unsigned_int("uint32")},
                 {"width", or_null(g.ref("Sizing"))},
                 {"height", or_null(g.ref("Sizing"))},
                 {"layout", or_null(g.ref("Layout"))},
                 {"visible", nullable("boolean")}},
                {"min_width"});
}

Value svg_source_schema(SchemaGenerator&) {
  return record({{"sha256", type("string")}, {"text", type("string")}}, {"sha256", "text"});
}

Value html_source_schema(SchemaGenerator&) {
  return record({{"sha256", type("string")}, {"text", type("string")}}, {"sha256", "text"});
}

Value override_value_schema(SchemaGenerator& g) {
  Value style{{"type", "object"},
              {"properties", {{"slot", g.ref("StyleSlot")}, {"style_id", type("string")}}},
              {"required", Value::array({"slot", "style_id"})}};
  return one_of({adjacent_variant("text", type("string")),
                 adjacent_variant("asset", type("string")),
                 adjacent_variant("visible", type("boolean")), adjacent_variant("style", style)});
}

Value instance_override_schema(SchemaGenerator& g) {
  return record({{"instance_chain", strings()},
                 {"definition_node_id", type("string")},
                 {"value", g.ref("OverrideValue")}},
                {"instance_chain", "definition_node_id", "value"});
}

Value node_kind_schema(SchemaGenerator& g) {
  return one_of({unit_variant("screen"), unit_variant("container"),
                 tagged_variant("text", {{"text", type("string")}}, {"text"}),
                 tagged_variant("shape", {{"shape", g.ref("Shape")}}, {"shape"}),
                 tagged_variant("image", {{"asset_id", type("string")}}, {"asset_id"}),
                 tagged_variant("instance",
                                {{"component_id", type("string")},
                                 {"overrides", array_of(g.ref("InstanceOverride"))}},
                                {"component_id", "overrides"})});
}

Value node_schema(SchemaGenerator& g) {
  Value slots = Value::object();
  for (const char* name :
       {"gap", "padding_bottom", "padding_left", "padding_right", "padding_top", "radius"})
    slots[name] = type("string");
  return record({{"name", type("string")},
                 {"original_svg", or_null(g.ref("SvgSource"))},
                 {"original_html", or_null(g.ref("HtmlSource"))},
                 {"parent_id", nullable("string")},
                 {"child_ids", strings()},
                 {"geometry", g.ref("Geometry")},
                 {"layout", g.ref("Layout")},
                 {"appearance", g.ref("Appearance")},
                 {"scalar_styles",
                  {{"type", "object"}, {"additionalProperties", false}, {"properties", slots}}},
                 {"breakpoints", array_of(g.ref("Breakpoint"))},
                 {"visible", type("boolean")},
                 {"locked", type("boolean")},
                 {"kind", g.ref("NodeKind")}},
                {"name", "child_ids", "geometry", "layout", "appearance", "breakpoints", "visible",
                 "locked", "kind"});
}

Value page_schema(SchemaGenerator&) {
  return record({{"name", type("string")}, {"screen_ids", strings()}}, {"name", "screen_ids"});
}

Value component_def_schema(SchemaGenerator&) {
  return record(
      {{"name", type("string")}, {"root_id", type("string")}, {"version", unsigned_int("uint64")}},
      {"name", "root_id", "version"});
}

Value interaction_link_schema(SchemaGenerator&) {
  return record({{"source_id", type("string")}, {"destination_screen_id", type("string")}},
                {"source_id", "destination_screen_id"});
}

Value detachment_schema(SchemaGenerator&) {
  Value v = record({{"owner_instance_id", type("string")},
                    {"instance_chain", strings()},
                    {"definition_node_id", type("string")},
                    {"root_id", type("string")}},
                   {"owner_instance_id", "instance_chain", "definition_node_id", "root_id"});
  v["description"] = "A detached nested occurrence owned by one canonical screen instance.";
  return v;
}

Value asset_schema(SchemaGenerator&) {
  Value dimension = nullable("integer");
  dimension["format"] = "uint32";
  dimension["minimum"] = 0;
  return record({{"path", type("string")},
                 {"media_type", type("string")},
                 {"byte_count", unsigned_int("uint64")},
                 {"digest", type("string")},
                 {"width", dimension},
                 {"height", dimension},
                 {"source", nullable("string")},
                 {"attribution", nullable("string")},
                 {"license", nullable("string")},
                 {"embedding_allowed", nullable("boolean")}},
                {"path", "media_type", "byte_count", "digest"});
}

Value operation_schema(SchemaGenerator& g) {
  const Value text = type("string");
  const Value index{{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
  const Value optional_parent = nullable("string");
  const auto kind = [](std::string_view name, Value fields,
                       std::vector<std::string_view> required) {
    return tagged_variant(name, std::move(fields), std::move(required));
  };
  return one_of(
      {kind("insert_node",
            {{"id", text},
             {"node", g.ref("Node")},
             {"parent_id", optional_parent},
             {"index", index}},
            {"id", "node", "index"}),
       kind("replace_node", {{"id", text}, {"node", g.ref("Node")}}, {"id", "node"}),
       kind("set_text", {{"id", text}, {"text", text}}, {"id", "text"}),
       kind("remove_node", {{"id", text}}, {"id"}),
       kind("move_node", {{"id", text}, {"parent_id", optional_parent}, {"index", index}},
            {"id", "index"}),
       kind("set_locked", {{"id", text}, {"locked", type("boolean")}}, {"id", "locked"}),
       kind("set_page", {{"id", text}, {"page", g.ref("Page")}}, {"id", "page"}),
       kind("remove_page", {{"id", text}}, {"id"}),
       kind("reorder_pages", {{"page_ids", strings()}}, {"page_ids"}),
       kind("set_component", {{"id", text}, {"component", g.ref("ComponentDef")}},
            {"id", "component"}),
       kind("remove_component", {{"id", text}}, {"id"}),
       kind("set_style", {{"id", text}, {"style", g.ref("Style")}}, {"id", "style"}),
       kind("remove_style", {{"id", text}}, {"id"}),
       kind("set_asset", {{"id", text}, {"asset", g.ref("Asset")}}, {"id", "asset"}),
       kind("remove_asset", {{"id", text}}, {"id"}),
       kind("set_links", {{"links", array_of(g.ref("InteractionLink"))}}, {"links"}),
       kind("attach_detachment",
            {{"detachment", g.ref("Detachment")},
             {"nodes", {{"type", "object"}, {"additionalProperties", g.ref("Node")}}},
             {"links", array_of(g.ref("InteractionLink"))},
             {"allocated_ids", strings()}},
            {"detachment", "nodes", "links", "allocated_ids"}),
       kind("recover_detachment",
            {{"owner_instance_id", text},
             {"instance_chain", strings()},
             {"definition_node_id", text},
             {"parent_id", text},
             {"index", index}},
            {"owner_instance_id", "instance_chain", "definition_node_id", "parent_id", "index"}),
       kind("rename", {{"name", text}}, {"name"})});
}

Value map_of(Value values) {
  return Value{{"type", "object"}, {"additionalProperties", std::move(values)}};
}

// The design as a whole, as its host calls answer it and its file holds it.
Value document_schema(SchemaGenerator& g) {
  return record({{"schema_version", unsigned_int("uint32")},
                 {"document_id", type("string")},
                 {"revision", unsigned_int("uint64")},
                 {"name", type("string")},
                 {"page_ids", strings()},
                 {"pages", map_of(g.ref("Page"))},
                 {"nodes", map_of(g.ref("Node"))},
                 {"component_defs", map_of(g.ref("ComponentDef"))},
                 {"styles", map_of(g.ref("Style"))},
                 {"assets", map_of(g.ref("Asset"))},
                 {"interaction_links", array_of(g.ref("InteractionLink"))},
                 {"detachments", array_of(g.ref("Detachment"))}},
                {"schema_version", "document_id", "revision", "name", "page_ids", "pages", "nodes",
                 "component_defs", "styles", "assets", "interaction_links", "detachments"});
}

Value actor_schema(SchemaGenerator&) {
  const Value text = type("string");
  return one_of({unit_variant("person"),
                 tagged_variant("person_accepted_proposal",
                                {{"proposal_id", text},
                                 {"invocation_id", text},
                                 {"turn_id", text},
                                 {"patch_digest", text}},
                                {"proposal_id", "invocation_id", "turn_id", "patch_digest"}),
                 tagged_variant("agent", {{"invocation_id", text}, {"turn_id", text}},
                                {"invocation_id", "turn_id"})});
}

Value proposal_state_schema(SchemaGenerator&) {
  return one_of({unit_variant("pending"),
                 tagged_variant("accepted", {{"revision", unsigned_int("uint64")}}, {"revision"}),
                 unit_variant("discarded"), unit_variant("stale"), unit_variant("cancelled"),
                 unit_variant("revoked")});
}

// One change of a design: its operations on one revision.
Value command_schema(SchemaGenerator& g) {
  return record({{"command_id", type("string")},
                 {"document_id", type("string")},
                 {"base_revision", unsigned_int("uint64")},
                 {"operations", array_of(g.ref("Operation"))}},
                {"command_id", "document_id", "base_revision", "operations"});
}

// What a change applied or travelled to: its command, revisions and digests, who made it.
Value receipt_schema(SchemaGenerator& g) {
  const Value text = type("string");
  return record({{"command_id", text},
                 {"document_id", text},
                 {"revision", unsigned_int("uint64")},
                 {"request_digest", text},
                 {"document_digest", text},
                 {"history_digest", text},
                 {"history_truncated", type("boolean")},
                 {"actor", g.ref("Actor")},
                 {"action", g.ref("ReceiptAction")}},
                {"command_id", "document_id", "revision", "request_digest", "document_digest",
                 "history_digest", "history_truncated", "actor", "action"});
}

Value receipt_action_schema(SchemaGenerator&) {
  const Value revision = unsigned_int("uint64");
  return one_of(
      {tagged_variant("apply", {{"base_revision", revision}, {"operation_count", revision}},
                      {"base_revision", "operation_count"}),
       tagged_variant("undo", {{"base_revision", revision}, {"target_id", type("string")}},
                      {"base_revision", "target_id"}),
       tagged_variant("redo", {{"base_revision", revision}, {"target_id", type("string")}},
                      {"base_revision", "target_id"})});
}

// A node of a screen or component as drawn, by its address: the instance chain it is reached
// through and the node of the definition it comes from.
Value address_schema(SchemaGenerator&) {
  return record({{"instance_chain", strings()}, {"definition_node_id", type("string")}},
                {"instance_chain", "definition_node_id"});
}

Value resolved_node_schema(SchemaGenerator& g) {
  return record({{"address", g.ref("Address")},
                 {"node", g.ref("Node")},
                 {"children", array_of(g.ref("ResolvedNode"))}},
                {"address", "node", "children"});
}

Value orphan_override_schema(SchemaGenerator& g) {
  return record({{"instance", g.ref("Address")}, {"value", g.ref("InstanceOverride")}},
                {"instance", "value"});
}

// A screen or component with its instances expanded, and what no longer finds its place.
Value resolution_schema(SchemaGenerator& g) {
  return record({{"root", g.ref("ResolvedNode")},
                 {"orphans", array_of(g.ref("OrphanOverride"))},
                 {"orphaned_detachments", array_of(g.ref("Detachment"))}},
                {"root", "orphans", "orphaned_detachments"});
}

Value proposal_draft(SchemaGenerator& g);

// A draft bound to its origin, as the person reviews it.
Value proposal_schema(SchemaGenerator& g) {
  return record(
      {{"proposal_id", type("string")},
       {"draft", g.ref("ProposalDraft")},
       {"patch_digest", type("string")},
       {"origin", g.ref("Actor")},
       {"cancellation_generation", unsigned_int("uint64")},
       {"state", g.ref("ProposalState")}},
      {"proposal_id", "draft", "patch_digest", "origin", "cancellation_generation", "state"});
}

// The builder of each definition, by its name.
const std::map<std::string, Builder, std::less<>>& builders() {
  static const std::map<std::string, Builder, std::less<>> table{
      {"Sizing", sizing_schema},
      {"Insets", insets_schema},
      {"Geometry", geometry_schema},
      {"Alignment", alignment_schema},
      {"Layout", layout_schema},
      {"ColorValue", color_value_schema},
      {"GradientStop", gradient_stop_schema},
      {"Paint", paint_schema},
      {"Stroke", stroke_schema},
      {"Shadow", shadow_schema},
      {"Appearance", appearance_schema},
      {"Style", style_schema},
      {"StyleSlot", style_slot_schema},
      {"Shape", shape_schema},
      {"Breakpoint", breakpoint_schema},
      {"SvgSource", svg_source_schema},
      {"HtmlSource", html_source_schema},
      {"OverrideValue", override_value_schema},
      {"InstanceOverride", instance_override_schema},
      {"NodeKind", node_kind_schema},
      {"Node", node_schema},
      {"Page", page_schema},
      {"ComponentDef", component_def_schema},
      {"InteractionLink", interaction_link_schema},
      {"Detachment", detachment_schema},
      {"Asset", asset_schema},
      {"Operation", operation_schema},
      {"Document", document_schema},
      {"Command", command_schema},
      {"Receipt", receipt_schema},
      {"ReceiptAction", receipt_action_schema},
      {"Address", address_schema},
      {"ResolvedNode", resolved_node_schema},
      {"OrphanOverride", orphan_override_schema},
      {"Resolution", resolution_schema},
      {"ProposalDraft", proposal_draft},
      {"Actor", actor_schema},
      {"ProposalState", proposal_state_schema},
      {"Proposal", proposal_schema},
  };
  return table;
}

// The root of the propose action's input: the draft itself, never a definition of its own.
Value proposal_draft(SchemaGenerator& g) {
  Value properties = Value::object();
  properties["document_id"] = type("string");
  properties["base_revision"] = unsigned_int("uint64");
  properties["operations"] = array_of(g.ref("Operation"));
  properties["summary"] = type("string");
  Value v = Value::object();
  v["description"] =
      "Untrusted proposed operations. The runtime binds the resulting proposal to its own origin.";
  v["type"] = "object";
  v["properties"] = std::move(properties);
  v["additionalProperties"] = false;
  v["required"] = Value::array({"document_id", "base_revision", "operations", "summary"});
  return v;
}

}  // namespace

SchemaGenerator::SchemaGenerator() : defs_(std::make_unique<Defs>()) {}
SchemaGenerator::~SchemaGenerator() = default;

Value SchemaGenerator::ref(std::string_view name) {
  const std::string key(name);
  if (!defs_->defs.contains(key)) {
    const auto builder = builders().find(name);
    if (builder != builders().end()) {
      defs_->defs[key] = Value::object();  // reserved first, so a type may refer to itself
      Value body = builder->second(*this);
      defs_->defs[key] = std::move(body);
    }
  }
  return Value{{"$ref", "#/$defs/" + key}};
}

const Value& SchemaGenerator::definitions() const {
  return defs_->defs;
}

Value SchemaGenerator::root(std::string_view name) {
  Value out{{"$schema", "https://json-schema.org/draft/2020-12/schema"}, {"title", name}};
  const auto builder = builders().find(name);
  if (name == "ProposalDraft") {
    const Value body = proposal_draft(*this);
    for (const auto& [k, v] : body.items()) out[k] = v;
  } else if (builder != builders().end()) {
    const Value body = builder->second(*this);
    for (const auto& [k, v] : body.items()) out[k] = v;
  }
  if (!defs_->defs.empty()) out["$defs"] = defs_->defs;
  return out;
}

}  // namespace vok_design::model
