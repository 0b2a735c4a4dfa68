// The present directive: its JSON form and the headline that sums it up.
#include "vok_core/present.hpp"

#include <iterator>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"

namespace vok_core::surface {

namespace {

// `view` is the one key without `optional()`, so a directive may carry a view alone, and
// `headline` tests the other five members it prints from before using them.
constexpr auto kPresentDirective = json::record<PresentDirective>(
    "struct PresentDirective", json::field("view", &PresentDirective::view),
    json::field("artifact", &PresentDirective::artifact).optional(),
    json::field("path", &PresentDirective::path).optional(),
    json::field("locator", &PresentDirective::locator).optional(),
    json::field("pane", &PresentDirective::pane).optional(),
    json::field("note", &PresentDirective::note).optional());

}  // namespace

VOK_JSON_CODEC_FROM(PresentDirective, kPresentDirective)

std::string PresentDirective::headline() const {
  // Each later part brings its own leading space, so an absent part leaves no gap: view `file`,
  // path `a.txt` and note `see top` give "show file a.txt — see top".
  std::string out = fmt::format("show {}", view);
  if (path) fmt::format_to(std::back_inserter(out), " {}", *path);
  if (locator) fmt::format_to(std::back_inserter(out), " {}", *locator);
  if (artifact) fmt::format_to(std::back_inserter(out), " [{}]", artifact->short_form());
  if (note) fmt::format_to(std::back_inserter(out), " \u2014 {}", *note);
  return out;
}

}  // namespace vok_core::surface
