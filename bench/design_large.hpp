// The large design of the design benchmarks: 4 screens holding 200 instances of a 40-node
// component and 1,200 texts (about 9,400 expanded nodes, under the 10,000 limit).
#pragma once

#include <optional>
#include <string>

#include "vok_design/model/document.hpp"

namespace design_bench {

using namespace vok_design::model;

// Sets only the child's side of the tree link: the caller must also push the node's id onto the
// parent's child_ids. The fill names the style "brand", so the document has to define that style.
inline Node plain(NodeKind kind, std::optional<std::string> parent) {
  Node n;
  n.name = "Object";
  n.parent_id = std::move(parent);
  n.geometry.width = Sizing::fixed(120);
  n.geometry.height = Sizing::fixed(32);
  n.layout.value = Layout::Free{};
  n.appearance.fill = Paint{Paint::Solid{ColorValue::style("brand")}};
  n.kind = std::move(kind);
  return n;
}

// Stores 40 + 4 * (1 + 50 + 300) = 1,444 nodes; the larger expanded count comes from the
// instances. The other benchmarks look the design up by the id "bench-doc".
inline Document large_design() {
  Document d = empty_document("bench-doc", "Benchmark design");
  d.styles["brand"] = Style{Style::Color{"#335eb7", "#8fb0ff"}};
  d.nodes["card"] = plain(NodeKind{NodeKind::Container{}}, std::nullopt);
  d.nodes["card"].layout.value = Layout::Stack{8, {16, 16, 16, 16}, Alignment::stretch};
  // 39 texts and the card itself make the component's 40 nodes.
  for (int i = 0; i < 39; ++i) {
    const std::string id = "card-text-" + std::to_string(i);
    d.nodes["card"].child_ids.push_back(id);
    d.nodes[id] = plain(NodeKind{NodeKind::Text{"Card line " + std::to_string(i)}}, "card");
  }
  d.component_defs["card-component"] = ComponentDef{"Card", "card", 1};
  for (int s = 0; s < 4; ++s) {
    const std::string page = "page-" + std::to_string(s);
    const std::string screen = "screen-" + std::to_string(s);
    d.page_ids.push_back(page);
    d.pages[page] = Page{"Page " + std::to_string(s), {screen}};
    // A screen has no parent node; its page lists it instead.
    d.nodes[screen] = plain(NodeKind{NodeKind::Screen{}}, std::nullopt);
    for (int i = 0; i < 50; ++i) {
      const std::string id = screen + "-card-" + std::to_string(i);
      d.nodes[screen].child_ids.push_back(id);
      // Replaces the text of the first card line only, so instance 7 shows "Title 7" above the
      // component's other 38 lines.
      d.nodes[id] = plain(
          NodeKind{NodeKind::Instance{"card-component",
                                      {InstanceOverride{{},
                                                        "card-text-0",
                                                        OverrideValue{OverrideValue::Text{
                                                            "Title " + std::to_string(i)}}}}}},
          screen);
    }
    for (int i = 0; i < 300; ++i) {
      // The edit and propose benchmarks change "screen-0-text-7", so this id pattern must stay in
      // step with them.
      const std::string id = screen + "-text-" + std::to_string(i);
      d.nodes[screen].child_ids.push_back(id);
      d.nodes[id] = plain(NodeKind{NodeKind::Text{"Paragraph " + std::to_string(i)}}, screen);
    }
  }
  return d;
}

}  // namespace design_bench
