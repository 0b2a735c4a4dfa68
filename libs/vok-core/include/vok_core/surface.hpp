// What the user is looking at in the workspace (Focus: a surface and a selection in it) and
// what an agent asks to show beside the chat (PresentDirective, in present.hpp).
//
// Views report a focus as compact JSON through their resource calls; the file resources
// bound its size on exactly that text, so the member order and omission rules below are part
// of the contract. Every absent optional is left out, never written as null:
//   SurfaceRef        kind_tag, title (when not empty), artifact, path, locator
//   Selection         text, line, then each mark as a member of its own, names ascending
//   Focus             surface, selection ("{}" when it has neither)
//   PresentDirective  view, artifact, path, locator, pane, note
// Readers take members in any order and skip unknown keys, except Selection, which keeps
// every key other than "text" and "line" as a mark. SurfaceRef, Focus and PresentDirective
// also read from an array of their field values; Selection reads only from an object.
//
// Focus::digest and PresentDirective::headline are prompt texts the model sees; their exact
// wording is relied upon by the workspace context and by trace and activity lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/present.hpp"

namespace vok_core::surface {

using json::Value;

// The view in front of the user.
struct SurfaceRef {
  std::string kind_tag;  // "file", "browser", "board", "design"...; the set is open
  std::string title;     // for the person; may be empty
  std::optional<ArtifactId> artifact;
  std::optional<std::string> path;     // the project file shown
  std::optional<std::string> locator;  // a position inside the surface (address, item id...)

  friend bool operator==(const SurfaceRef&, const SurfaceRef&) = default;
};
VOK_JSON_CODEC(SurfaceRef);

// What is selected within the surface.
struct Selection {
  std::optional<std::string> text;
  std::optional<std::uint32_t> line;
  // Every further fact the view reported, by name (ascending byte order); a value may be
  // null. The reader never gathers the names "text" and "line" here. Each value is boxed
  // (json/boxed.hpp) so that this header, which much of the system reaches, stays clear of
  // the whole JSON library; code that takes a mark apart includes value.hpp.
  std::map<std::string, json::BoxedValue, std::less<>> marks;

  // The mark named exactly `name` as text: a string's content, any other non-null value as
  // its compact JSON; nothing for a missing or null mark.
  std::optional<std::string> mark(std::string_view name) const;
  // (name, text) of every mark that has a text, in ascending byte order of the names.
  std::vector<std::pair<std::string, std::string>> named() const;

  friend bool operator==(const Selection&, const Selection&) = default;
};
VOK_JSON_CODEC(Selection);

// What the user is looking at now.
struct Focus {
  std::optional<SurfaceRef> surface;
  std::optional<Selection> selection;

  // True without a surface and with no selection or one that says nothing (no text, no
  // line, only null marks). An empty focus counts as no focus at all.
  bool is_empty() const;
  // One sentence describing the focus for the model; nothing for an empty focus.
  std::optional<std::string> digest() const;

  friend bool operator==(const Focus&, const Focus&) = default;
};
VOK_JSON_CODEC(Focus);

}  // namespace vok_core::surface

namespace vok_core {
using surface::Focus;
using surface::Selection;
using surface::SurfaceRef;
}  // namespace vok_core
