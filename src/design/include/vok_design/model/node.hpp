// One object of a design: a screen, a container, a text, a shape, an image or a component
// instance. A node holds no id (its id is its key in the map that holds it); trees are made by
// `parent_id` and the ordered `child_ids`.
//
// JSON: {"name","original_svg","original_html","parent_id","child_ids","geometry","layout",
// "appearance","scalar_styles","breakpoints","visible","locked","kind"}: `original_svg` and
// `original_html` written only when present, `scalar_styles` only when not empty, `parent_id`
// always (null for a root). The kind is nested: "kind":{"kind":"text","text":"Hello"}; every
// kind refuses keys beside its own fields (a screen or container accepts `kind` alone).
// Undeclared keys are refused; objects only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/model/appearance.hpp"
#include "vok_design/model/asset.hpp"
#include "vok_design/model/breakpoint.hpp"
#include "vok_design/model/geometry.hpp"
#include "vok_design/model/layout.hpp"
#include "vok_design/model/override.hpp"
#include "vok_design/model/shape.hpp"
#include "vok_design/model/style.hpp"

namespace vok_design::model {

struct NodeKind {
  struct Screen {
    friend bool operator==(const Screen&, const Screen&) = default;
  };
  struct Container {
    friend bool operator==(const Container&, const Container&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Shape {
    model::Shape shape;
    friend bool operator==(const Shape&, const Shape&) = default;
  };
  struct Image {
    std::string asset_id;
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Instance {
    std::string component_id;
    std::vector<InstanceOverride> overrides;
    friend bool operator==(const Instance&, const Instance&) = default;
  };
  std::variant<Screen, Container, Text, Shape, Image, Instance> value;

  bool is_screen() const { return std::holds_alternative<Screen>(value); }
  bool is_container() const { return std::holds_alternative<Container>(value); }
  const Instance* instance() const { return std::get_if<Instance>(&value); }
  Instance* instance() { return std::get_if<Instance>(&value); }
  friend bool operator==(const NodeKind&, const NodeKind&) = default;
};
VOK_JSON_CODEC(NodeKind);

struct Node {
  std::string name;
  std::optional<SvgSource> original_svg;
  std::optional<HtmlSource> original_html;
  std::optional<std::string> parent_id;
  std::vector<std::string> child_ids;
  Geometry geometry;
  Layout layout;
  Appearance appearance;
  ScalarStyles scalar_styles;
  std::vector<Breakpoint> breakpoints;
  bool visible = true;
  bool locked = false;
  NodeKind kind;
  friend bool operator==(const Node&, const Node&) = default;
};
VOK_JSON_CODEC(Node);

// Node maps are ordered by id in ascending byte order.
using NodeMap = std::map<std::string, Node, std::less<>>;

// The viewport widths at which a node's exported styles may change: its own breakpoints'
// `min_width`s in list order, then those of its parent's breakpoints that set a layout, every
// 0 dropped (the base styles are those at width 0). Neither sorted nor free of repeats.
std::vector<std::uint32_t> breakpoint_widths(const Node& node, const Node* parent);

}  // namespace vok_design::model
