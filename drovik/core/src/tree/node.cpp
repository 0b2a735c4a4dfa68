// Identifier kinds and tree sizes.
#include "drovik_core/tree/node.hpp"

namespace drovik_core {

std::string_view identifier_kind_name(IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::element:
      return "element";
    case IdentifierKind::dom:
      return "dom";
    case IdentifierKind::toolkit:
      return "toolkit";
    case IdentifierKind::automation:
      return "automation";
    case IdentifierKind::resource:
      return "resource";
    case IdentifierKind::untyped:
      return "untyped";
  }
  return "untyped";
}

std::size_t node_count(const AccessibilityNode& root) {
  std::size_t n = 0;
  std::vector<const AccessibilityNode*> stack{&root};
  while (!stack.empty()) {
    const AccessibilityNode* node = stack.back();
    stack.pop_back();
    ++n;
    for (const auto& c : node->children) stack.push_back(&c);
  }
  return n;
}

}  // namespace drovik_core
