// The saved evidence behind one ref: where the element was seen (its process instance,
// application, window and surface), what identified it (role, retained native object,
// texts, identifier), its frame's fingerprint and its states and actions, from which strict
// resolution later re-finds the element and checks that it is still the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovik_core/snapshot/surface.hpp"
#include "drovik_core/tree/geometry.hpp"
#include "drovik_core/tree/node.hpp"
#include "drovik_core/tree/path.hpp"

namespace drovik_core {

// Which of the node's two frames the entry's geometry came from.
enum class BoundsOrigin : std::uint8_t { plain = 0, refined = 1 };

struct RefSource {
  std::optional<std::uint64_t> window_bounds_hash;
  std::optional<std::string> app;
  std::optional<std::string> window_id;
  std::optional<std::string> window_title;
  SnapshotSurface surface = SnapshotSurface::window;
};

struct RefEntryIdentity {
  std::string role;
  std::optional<std::string> retained_object;
  std::optional<std::string> name;         // never empty when present
  std::optional<std::string> value;        // never empty when present
  std::optional<std::string> description;  // never empty when present
  std::optional<ElementIdentifier> identifier;
};

struct RefCapabilities {
  std::vector<std::string> states;
  std::vector<std::string> actions;
};

struct RefScope {
  std::optional<std::string> label;
  ChildPath path;
};

struct RefEntry {
  std::optional<Rect> bounds;
  std::optional<std::uint64_t> bounds_hash;
  BoundsOrigin bounds_origin = BoundsOrigin::plain;
  RefSource source;
  RefEntryIdentity identity;
  RefCapabilities capabilities;
  std::optional<std::string> process_instance;
  std::uint32_t pid = 0;
  RefScope scope;
  bool labelled = false;
};

}  // namespace drovik_core
