// What the platform tree reader read for one element: its identifiers (with the retained
// native object the platform kept for it), its geometry, role, texts, states and actions,
// each in the three states of LocatorField. The reader fills it; the evaluator, ref
// materialisation and strict resolution read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/tree/field.hpp"
#include "drovik_core/tree/geometry.hpp"
#include "drovik_core/tree/node.hpp"

namespace drovik_core {

struct IdentifierEvidence {
  // Position in `values` of the identifier that names the element best; used only when it
  // lies inside `values`.
  std::optional<std::uint32_t> preferred;
  std::vector<ElementIdentifier> values;
  std::optional<std::string> retained_object;
  // `values` holds every identifier the element has, so a value missing from it is absent.
  bool exhaustive = false;

  static IdentifierEvidence unknown() { return {}; }
  IdentifierEvidence with_retained_object(std::string token) && {
    retained_object = std::move(token);
    return std::move(*this);
  }
  // The preferred identifier when its index lies inside the list.
  const ElementIdentifier* preferred_identifier() const {
    return preferred && *preferred < values.size() ? &values[*preferred] : nullptr;
  }
};

struct LocatorEvidence {
  IdentifierEvidence identifiers;
  LocatorField<Rect> bounds;                                         // default: not read
  LocatorField<Rect> refined_bounds = LocatorField<Rect>::absent();  // default: absent
  std::vector<std::string> child_labels;
  std::array<std::optional<std::string>, 3> platform_texts;
  LocatorField<std::vector<std::string>> actions;
  LocatorField<std::string> role;
  LocatorField<std::string> name;
  LocatorField<std::string> value;
  LocatorField<std::string> description;
  LocatorField<std::vector<std::string>> states;
};

}  // namespace drovik_core
