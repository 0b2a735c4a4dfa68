// Nodes and node kinds: their codecs. The kind is read only from an object (the records of
// the document tree have no array form) and named by its name only, inside edit operations
// too. Every kind refuses keys beside its fields; the screen and the container, which have
// none, accept `kind` alone.
#include "vok_design/model/node.hpp"

#include "model/read_forms.hpp"

namespace vok_design::model {

namespace json = vok_core::json;

namespace {

constexpr auto kNodeKindTable = json::tagged<decltype(NodeKind::value)>(
    "internally tagged enum NodeKind", "kind",
    json::variant<NodeKind::Screen>(
        "screen",
        json::record<NodeKind::Screen>("struct variant NodeKind::Screen", detail::kClosedObject)),
    json::variant<NodeKind::Container>(
        "container", json::record<NodeKind::Container>("struct variant NodeKind::Container",
                                                       detail::kClosedObject)),
    json::variant<NodeKind::Text>(
        "text", json::record<NodeKind::Text>("struct variant NodeKind::Text", detail::kClosedObject,
                                             json::field("text", &NodeKind::Text::text))),
    json::variant<NodeKind::Shape>(
        "shape",
        json::record<NodeKind::Shape>("struct variant NodeKind::Shape", detail::kClosedObject,
                                      json::field("shape", &NodeKind::Shape::shape))),
    json::variant<NodeKind::Image>(
        "image",
        json::record<NodeKind::Image>("struct variant NodeKind::Image", detail::kClosedObject,
                                      json::field("asset_id", &NodeKind::Image::asset_id))),
    json::variant<NodeKind::Instance>(
        "instance", json::record<NodeKind::Instance>(
                        "struct variant NodeKind::Instance", detail::kClosedObject,
                        json::field("component_id", &NodeKind::Instance::component_id),
                        json::field("overrides", &NodeKind::Instance::overrides))));

constexpr auto kNodeTable = json::record<Node>(
    "struct Node", detail::kClosedObject, json::field("name", &Node::name),
    json::field("original_svg", &Node::original_svg).optional(),
    json::field("original_html", &Node::original_html).optional(),
    json::field("parent_id", &Node::parent_id), json::field("child_ids", &Node::child_ids),
    json::field("geometry", &Node::geometry), json::field("layout", &Node::layout),
    json::field("appearance", &Node::appearance),
    json::field("scalar_styles", &Node::scalar_styles).optional(),
    json::field("breakpoints", &Node::breakpoints), json::field("visible", &Node::visible),
    json::field("locked", &Node::locked), json::field("kind", &Node::kind));

}  // namespace

json::Status json_write(json::Writer& w, const NodeKind& v) {
  return kNodeKindTable.write(w, v.value);
}
json::Status json_read(const json::In& in, NodeKind& out) {
  // In buffered content (a node inside an edit operation) the tagged reader also takes a
  // variant's position, which the node's values accept but a node kind does not: its first
  // `kind` must be a name there too.
  if (in.kind() == json::Kind::object && in.mode() == json::Mode::content) {
    bool tag_seen = false;
    VOK_TRY(in.each([&](const json::In& member) -> json::Status {
      if (tag_seen || member.key() != "kind") return {};
      tag_seen = true;
      if (member.kind() == json::Kind::u64)
        return std::unexpected(json::invalid_type(member, "variant identifier"));
      return {};
    }));
  }
  return kNodeKindTable.read(in, out.value);
}

VOK_JSON_CODEC_FROM(Node, kNodeTable)

std::vector<std::uint32_t> breakpoint_widths(const Node& node, const Node* parent) {
  std::vector<std::uint32_t> out;
  for (const Breakpoint& b : node.breakpoints)
    if (b.min_width != 0) out.push_back(b.min_width);
  if (parent != nullptr)
    for (const Breakpoint& b : parent->breakpoints)
      if (b.layout && b.min_width != 0) out.push_back(b.min_width);
  return out;
}

}  // namespace vok_design::model
