// Small documents for the design tests: a builder that adds pages, screens, children,
// component definitions and instances with valid defaults, so a case states only what it is
// about.
#pragma once

#include <string>
#include <utility>

#include "vok_core/hash.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/document.hpp"

namespace design_test {

using namespace vok_design::model;

// The parent is left unset; child() fills it in, while screen() and root() leave it so.
inline Node plain_node(NodeKind kind = NodeKind{NodeKind::Container{}}) {
  Node n;
  n.name = "Node";
  n.geometry.width = Sizing::fixed(100);
  n.geometry.height = Sizing::fixed(50);
  n.layout.value = Layout::Free{};
  n.kind = std::move(kind);
  return n;
}

inline NodeKind text_kind(std::string text) {
  return NodeKind{NodeKind::Text{std::move(text)}};
}
inline NodeKind container_kind() {
  return NodeKind{NodeKind::Container{}};
}
inline NodeKind instance_kind(std::string component, std::vector<InstanceOverride> o = {}) {
  return NodeKind{NodeKind::Instance{std::move(component), std::move(o)}};
}
inline NodeKind path_kind(std::string data) {
  return NodeKind{NodeKind::Shape{Shape{Shape::Path{std::move(data)}}}};
}

// The document is public and nothing is checked on the way, so a test can also build an invalid
// one. Add a page before its screens and a parent before its children: operator[] silently creates
// a missing entry, and page() or child() called later would overwrite the list already filled.
class Builder {
 public:
  Document doc = empty_document("doc-1", "Design");

  Builder& page(const std::string& id, std::string name = "Page") {
    doc.page_ids.push_back(id);
    doc.pages[id] = Page{std::move(name), {}};
    return *this;
  }
  Node& screen(const std::string& page_id, const std::string& id) {
    doc.pages[page_id].screen_ids.push_back(id);
    Node& n = doc.nodes[id] = plain_node(NodeKind{NodeKind::Screen{}});
    return n;
  }
  // A node under `parent`, listed last among its children.
  Node& child(const std::string& parent, const std::string& id,
              NodeKind kind = NodeKind{NodeKind::Container{}}) {
    // The link is kept on both sides, in the parent's list and in the child's parent_id. Changing
    // one alone makes the tree inconsistent.
    doc.nodes[parent].child_ids.push_back(id);
    Node& n = doc.nodes[id] = plain_node(std::move(kind));
    n.parent_id = parent;
    return n;
  }
  // A node without parent (a component root or a detached root).
  Node& root(const std::string& id, NodeKind kind = NodeKind{NodeKind::Container{}}) {
    // The node is listed under no page or parent; component() can then name it as a root.
    return doc.nodes[id] = plain_node(std::move(kind));
  }
  Builder& component(const std::string& id, const std::string& root_id) {
    // The root is stored by id only, so it may be added before or after this call.
    doc.component_defs[id] = ComponentDef{"Component", root_id, 1};
    return *this;
  }
  Builder& style(const std::string& id, Style s) {
    doc.styles[id] = std::move(s);
    return *this;
  }
  Builder& image(const std::string& id) {
    Asset a;
    a.path = "assets/" + id + ".png";
    a.media_type = "image/png";
    a.byte_count = 10;
    a.digest = std::string(64, 'a');
    a.width = 10;
    a.height = 10;
    doc.assets[id] = a;
    return *this;
  }
  Builder& font(const std::string& id) {
    Asset a;
    a.path = "assets/" + id + ".woff2";
    a.media_type = "font/woff2";
    a.byte_count = 10;
    a.digest = std::string(64, 'b');
    a.source = "Bundled Inter";
    a.license = "OFL";
    a.embedding_allowed = true;
    doc.assets[id] = a;
    return *this;
  }
};

// A screen with one text: the smallest valid design with content.
inline Builder one_screen() {
  // Tests refer to the ids p1, s1 and t1 directly, so renaming them here breaks those tests.
  Builder b;
  b.page("p1");
  b.screen("p1", "s1");
  b.child("s1", "t1", text_kind("Hello"));
  return b;
}

// A failure comes back as its message in angle brackets, so a failed comparison shows the reason.
// No JSON text starts with "<", so the two cannot be confused.
inline std::string text_of(const auto& value) {
  auto t = vok_design::model::canonical_text(value);
  return t ? *t : "<" + t.error().message() + ">";
}

inline SvgSource svg_source(std::string text) {
  // The digest must be computed before the text is moved away. Braces guarantee this, as their
  // initialisers are evaluated from left to right.
  return SvgSource{vok_core::hash::sha256_hex(text), std::move(text)};
}

}  // namespace design_test
