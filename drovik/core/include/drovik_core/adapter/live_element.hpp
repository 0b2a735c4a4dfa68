// What the platform returns for one live element in one read: its identity evidence, its
// geometry, its state and advertised actions, and whether the checked and expanded states
// were read authoritatively.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "drovik_core/tree/element_state.hpp"
#include "drovik_core/tree/evidence.hpp"
#include "drovik_core/tree/geometry.hpp"

namespace drovik_core {

struct LiveIdentity {
  IdentifierEvidence identifiers;
  LocatorField<std::string> name;
  LocatorField<std::string> value;
  LocatorField<std::string> description;
};

struct LiveElement {
  LiveIdentity identity;
  std::optional<Rect> bounds;
  ElementState state;
  LocatorField<std::vector<std::string>> actions;
  bool state_complete = false;
};

}  // namespace drovik_core
