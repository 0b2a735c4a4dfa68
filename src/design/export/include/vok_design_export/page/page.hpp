// One exported screen as a static HTML page: a tree of div elements mirroring the resolved
// nodes, one CSS class per node, media rules for breakpoints and @font-face rules for project
// fonts. The builder also records the assets the page refers to and the characters drawn at
// each weight of each font, for the bundle to copy the assets and check the fonts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vok_design/components/resolve.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design_export {

using vok_design::Result;
using vok_design::Status;

inline constexpr std::size_t kMostPageBytes = 33554432;

// The text style handed from a node to its children: no font asset means the default face.
struct InheritedText {
  std::optional<std::string> font_asset_id;
  std::uint16_t weight = 400;
};

// Font key (none: the default face, first) to weight to the characters drawn.
using FontUsage = std::map<std::optional<std::string>, std::map<std::uint16_t, std::set<char32_t>>>;

// The bundle path of a media type's files, or none for a type the export does not carry.
std::optional<std::string_view> extension_for(std::string_view media_type);

class HtmlBuilder {
 public:
  HtmlBuilder(const vok_design::model::Document& document, bool dark)
      : document_(document), dark_(dark) {}

  // Appends the node's HTML to `body` and its rules to the style sheet, then its children's.
  Status node(const vok_design::components::ResolvedNode& resolved,
              const vok_design::model::Node* parent, const InheritedText& inherited,
              std::string& body);
  // The asset's bundle path, recorded among the page's assets.
  Result<std::string> asset_path(std::string_view asset_id);

  const std::string& style_sheet() const { return style_sheet_; }
  const std::set<std::string>& assets() const { return assets_; }
  const FontUsage& font_usage() const { return font_usage_; }

 private:
  const vok_design::model::Document& document_;
  bool dark_ = false;
  std::string style_sheet_;
  std::set<std::string> assets_;
  std::size_t counter_ = 0;
  FontUsage font_usage_;
};

// The CSS of a node's geometry and layout at viewport width `width`.
std::string state_at(const vok_design::model::Node& node, const vok_design::model::Node* parent,
                     std::uint32_t width);
std::string sizing(const vok_design::model::Sizing& s);

// The whole page: the template around the builder's style sheet and the root's HTML.
Result<std::string> build_page(const vok_design::model::Document& document,
                               const vok_design::components::ResolvedNode& root, bool dark,
                               HtmlBuilder& builder);

}  // namespace vok_design_export
