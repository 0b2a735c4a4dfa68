// What an agent asks to show beside the chat (PresentDirective), apart from the rest of the
// workspace surface (surface.hpp) so that the turn's events, which carry one, stay clear of
// the JSON value a selection's marks hold.
//
// JSON: view, artifact, path, locator, pane, note; every absent optional is left out, never
// written as null. Readers take members in any order, skip unknown keys and also read an
// array of the field values. PresentDirective::headline is a prompt text the model sees; its
// exact wording is relied upon by trace and activity lines.
#pragma once

#include <optional>
#include <string>

#include "vok_core/ids.hpp"
#include "vok_core/json/declare.hpp"

namespace vok_core::surface {

// What an agent asks to show beside the chat.
struct PresentDirective {
  std::string view;  // "file", "artifact", "evidence", "terminal", "browser" or an app view
  std::optional<ArtifactId> artifact;
  std::optional<std::string> path;
  std::optional<std::string> locator;  // an evidence reference, an address, a command
  std::optional<std::string> pane;     // carried through to the user interface as is
  std::optional<std::string> note;     // a short note for the person

  // One line summing up the directive: "show file a.txt 12 [0123456789ab] — see line 12".
  std::string headline() const;

  friend bool operator==(const PresentDirective&, const PresentDirective&) = default;
};
VOK_JSON_CODEC(PresentDirective);

}  // namespace vok_core::surface

namespace vok_core {
using surface::PresentDirective;
}  // namespace vok_core
