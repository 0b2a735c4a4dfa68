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

}  // namespace drovik_core
