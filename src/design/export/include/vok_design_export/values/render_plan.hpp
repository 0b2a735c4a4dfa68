// What one PNG render needs, built by the export from the HTML bundle of one screen: the
// screen's page, its assets and fonts, the faces it must have loaded, and its size.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vok_design_export {

// A font face a page needs: "Inter" for the default face, "font-" and the asset id for a
// project font (the CSS families of the page).
struct RequiredFont {
  std::string family;
  std::uint16_t weight = 400;
  friend bool operator==(const RequiredFont&, const RequiredFont&) = default;
};

struct PngRenderPlan {
  std::string document_id;
  std::string document_digest;
  std::string screen_id;
  std::vector<RequiredFont> required_fonts;
  std::uint64_t revision = 0;
  // The bundle's files for the one screen, by relative path in byte order: the page
  // "screen-{id}.html", "manifest.json", "assets/OFL-inter.txt" and the asset files.
  std::map<std::string, std::string> files;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale = 1;
};

}  // namespace vok_design_export
