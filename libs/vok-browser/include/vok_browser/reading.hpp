// Reading a page: the page reading script, the scripts that find a numbered element again,
// and `distill`, which turns a page result into the short text the model reads.
//
// The scripts run in a world of their own inside the page (a DevTools isolated world, made
// once per document): the page shares the document with them but not their globals, so
// the numbers and the map from numbers to elements are out of the page's reach. A hostile
// page cannot pre-number its elements, reset the counter or move a number to a decoy;
// "click [5]" hits the element that was listed as [5]. Numbers stay with their elements
// while the document lives, are never reused, and restart at 1 in a new document.
//
// Page result: {"url", "title", "text", "elements", "lines", "signed_in"}; an element is
// {"ref", "role", "name"} and, where they apply, "href", "value" (a password field shows
// "••••" or nothing, never its content) and "checked". At most 200 elements, names and
// values of at most 80 characters, text of at most 50,000 (UTF-16 units).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vok_browser/page.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_browser {

class BrowserService;

namespace reading {

// The page reading script: its value is the page result without "lines" and "signed_in".
extern const std::string_view kReadScript;

// The centre of element `ref` after scrolling it into view, [x, y]; null without it.
std::string spot_script(std::uint64_t ref);
// Focuses element `ref` and selects its content; true, or false without it.
std::string type_script(std::uint64_t ref);

// Evaluates `expression` in the page's private world, made for the current document when
// it has none yet.
Result<Json> eval_private(BrowserService& service, const Page& page, std::string_view expression,
                          const vok_os::sync::CancelToken& cancel);

// The number of lines of a text: pieces between line feeds, a final line feed starting
// none.
std::size_t count_lines(std::string_view text);

// The model's text of a page result of browser.open, read, back, click or type, with the
// result's address as its one evidence identifier; none for anything else.
std::optional<vok_runtime::distill::Distilled> distill(std::string_view action, const Json& result);

}  // namespace reading
}  // namespace vok_browser
