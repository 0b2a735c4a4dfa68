// The page description the host hands every page under "ui" of its "hello" answer: the
// accent colour, the default theme, the logo, the texts of an empty conversation and the
// page's extra scripts and style sheets. The program's builder fills one `UiInfo` while it is
// put together; the host keeps it unchanged for its whole life.
//
// The records are written as JSON only by the host; the program's tests also read them back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_host {

// The page's default palette; the person's own choice on the page wins.
// JSON: "light", "dark", "system".
enum class Theme { light, dark, system };
VOK_JSON_CODEC(Theme);

// One suggestion of an empty conversation: the page shows its title and sends its prompt.
// JSON: the two-element array [title, prompt].
struct Suggestion {
  std::string title;
  std::string prompt;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};
VOK_JSON_CODEC(Suggestion);

// The texts of an empty conversation. JSON keys in this order: "title", "subtitle" (null when
// absent), "suggestions".
struct Welcome {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<Suggestion> suggestions;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
VOK_JSON_CODEC(Welcome);

// JSON keys in this order, none ever left out: "accent", "theme", "logo", "welcome",
// "scripts", "styles".
struct UiInfo {
  std::optional<std::string> accent;  // a CSS colour text
  Theme theme = Theme::system;
  std::optional<std::string> logo;  // page path, always "ext/..."
  Welcome welcome;
  std::vector<std::string> scripts;  // page paths of the extension scripts
  std::vector<std::string> styles;   // page paths of extra style sheets
  friend bool operator==(const UiInfo&, const UiInfo&) = default;
};
VOK_JSON_CODEC(UiInfo);

}  // namespace vok_host
