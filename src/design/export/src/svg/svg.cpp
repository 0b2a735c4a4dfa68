/*
 * Exports one object of a screen as a self-contained SVG, with the fonts it uses embedded.
 * svg_bundle resolves the screen, finds the path from the root to the object, opens a group for
 * each ancestor, lets SvgWriter draw the object and its children, and closes the groups.
 * Definitions, body, used characters and loaded fonts gather in the writer, and only after drawing
 * are the font rules and licence notices built from them. What SVG output cannot reproduce here,
 * such as images, shadows or flowing layouts with children, ends in an error instead of an
 * approximation.
 */
#include "vok_design_export/svg/svg.hpp"

#include <fmt/format.h>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "fonts/font_file.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_net/base64.hpp"

namespace vok_design_export {

namespace model = vok_design::model;
namespace components = vok_design::components;
using vok_design::Error;
using vok_design::fail;

namespace {

constexpr std::string_view kTextWarning =
    "SVG text does not wrap; review the exported text at its final size.";

struct SvgFont {
  std::optional<std::string> asset;  // none: the built-in font
  double size = 16;
  std::uint16_t weight = 400;
  // Unset until a text style applies; text_top then leaves the text at the top edge.
  std::optional<double> line_height;
};

// The node's size, layout and visibility once its breakpoints are applied. The layout pointer is
// borrowed from the node.
struct SvgState {
  model::Sizing width, height;
  const model::Layout* layout;
  bool visible;
};

// Relies on breakpoints sorted by rising min_width, since it stops at the first one wider than the
// viewport. Position is not covered, so x and y are the same at all widths.
SvgState svg_state(const model::Node& n, std::uint32_t viewport) {
  SvgState e{n.geometry.width, n.geometry.height, &n.layout, n.visible};
  for (const model::Breakpoint& b : n.breakpoints) {
    if (b.min_width > viewport) break;
    if (b.width) e.width = *b.width;
    if (b.height) e.height = *b.height;
    if (b.layout) e.layout = &*b.layout;
    if (b.visible) e.visible = *b.visible;
  }
  return e;
}

// The upper bound is applied last and wins over the lower: a value of 50 with bounds 80 and 60
// gives 60. Without a lower bound negative values become 0. Bounds that are NaN count as absent,
// while a NaN value passes through and is left to the caller's range check.
double clamped(double v, const std::optional<double>& lo, const std::optional<double>& hi) {
  double low = lo && !std::isnan(*lo) ? *lo : 0;
  double high = hi && !std::isnan(*hi) ? *hi : std::numeric_limits<double>::infinity();
  return std::min(std::max(v, low), high);
}

// The characters XML 1.0 permits. The others, such as 0x1 or a lone surrogate, cannot be written
// even as escapes, so text holding them has to be refused.
bool xml_character(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
}

// On success the path runs from n down to the target, both included; on failure it is left as it
// was. It holds pointers into the tree, which must stay alive and unchanged while the path is
// used.
bool find_path(const components::ResolvedNode& n, const components::Address& target,
               std::vector<const components::ResolvedNode*>& path) {
  path.push_back(&n);
  if (n.address == target) return true;
  for (const auto& child : n.children) {
    if (find_path(child, target, path)) return true;
  }
  path.pop_back();
  return false;
}

// Base64 turns each started group of 3 bytes into 4 characters: 10 bytes make 4 groups and so 16
// characters.
std::uint64_t base64_length(std::uint64_t n) {
  return 4 * ((n + 2) / 3);
}

// Gathers the pieces of one export. It keeps references to the document and the asset reader, so
// both must outlive it, and an instance should serve a single export because its state is not
// reset.
class SvgWriter {
 public:
  SvgWriter(const model::Document& d, std::uint32_t viewport, bool dark, const AssetReader& read)
      : d_(d), viewport_(viewport), dark_(dark), read_(read) {}

  // Gradients and clips, those of ancestors included, draw from the same counter, so a reference
  // in the body matches exactly one definition.
  Result<std::uint64_t> id() {
    if (counter_ == std::numeric_limits<std::uint64_t>::max()) {
      return fail("SVG element count exceeds limits");
    }
    return counter_++;
  }

  Result<std::string> css(const model::ColorValue& c) { return color(d_.styles, c, dark_); }

  // Returns the font in force for the node. A text style replaces the inherited font as a whole,
  // size, weight and line height included. The font's bytes are read here, before text_top and
  // font_faces look them up.
  Result<SvgFont> inherited_font(const model::Node& n, const SvgFont& parent) {
    if (!n.appearance.text_style) return parent;
    const model::Style* style = VOK_TRY(referenced_style(d_.styles, *n.appearance.text_style));
    const auto* ts = std::get_if<model::Style::Text>(&style->value);
    if (ts == nullptr) return fail("Text style has the wrong type");
    // A font is read, verified and counted against the limit once, however many nodes use it.
    if (!loaded_.count(ts->font_asset_id)) {
      auto it = d_.assets.find(ts->font_asset_id);
      if (it == d_.assets.end()) return fail("Font asset is missing");
      if (it->second.media_type.rfind("font/", 0) != 0 || it->second.embedding_allowed != true) {
        return fail("Font does not permit SVG embedding");
      }
      std::string bytes = VOK_TRY(read_(it->second));
      VOK_TRY(verify_asset(it->second, bytes));
      const std::uint64_t b64 = base64_length(bytes.size());
      // Limits the encoded size, as that is what ends up in the file. Subtracting the smaller of
      // the two values keeps the unsigned difference from wrapping when one font alone is above
      // the limit; the second test then refuses that font.
      if (font_total_ > kMostSvgBytes - std::min<std::uint64_t>(b64, kMostSvgBytes) ||
          b64 > kMostSvgBytes) {
        return fail("SVG fonts exceed limits");
      }
      font_total_ += b64;
      loaded_[ts->font_asset_id] = std::move(bytes);
    }
    return SvgFont{ts->font_asset_id, ts->size, ts->weight, ts->line_height};
  }

  // Gives the offset that puts a line where CSS would: the space that the line height adds beyond
  // the font's natural height is split evenly above and below. With line height 1.5, natural ratio
  // 1.2 and size 20 the text moves down by 0.3 * 20 * 0.5 = 3. A tighter line height gives a
  // negative offset.
  Result<double> text_top(const SvgFont& font) {
    if (!font.line_height) return 0.0;
    std::string_view bytes = default_font().woff2;
    if (font.asset) {
      auto it = loaded_.find(*font.asset);
      if (it == loaded_.end()) return fail("Font bytes are missing");
      bytes = it->second;
    }
    double ratio = 0;
    // A font whose bytes match the catalogue uses the ratio measured there; others are parsed,
    // which can fail.
    if (const CatalogFont* catalog = identify(bytes)) {
      ratio = catalog->line_height;
    } else {
      ratio = VOK_TRY(detail::parsed_line_ratio(bytes, font.weight));
    }
    return (*font.line_height - ratio) * font.size * 0.5;
  }

  // Returns the text for a fill attribute. A gradient is added to the definitions and returned as
  // a reference to it.
  Result<std::string> paint(const std::optional<model::Paint>& fill, double w, double h,
                            bool path) {
    if (!fill) return std::string("none");
    if (const auto* solid = std::get_if<model::Paint::Solid>(&fill->value))
      return css(solid->color);
    const auto& g = std::get<model::Paint::LinearGradient>(fill->value);
    const std::uint64_t n = VOK_TRY(id());
    // A path is drawn in its base size and scaled, so its gradient is given relative to the
    // shape's own box. Other shapes are drawn in final size and take exact coordinates.
    if (path) {
      defs_ += fmt::format(
          "<linearGradient id=\"g{}\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\" "
          "gradientTransform=\"rotate({} .5 .5)\">",
          n, number(g.angle));
    } else {
      // The CSS length of a gradient line, chosen so that the end colours just reach the corners.
      // For a 200 by 100 box at 90 degrees, s is 1, c is 0 and len is 200, so the line runs from
      // (0,50) to (200,50).
      const double theta = g.angle * M_PI / 180;
      const double s = std::sin(theta), c = std::cos(theta);
      const double len = w * std::abs(s) + h * std::abs(c);
      defs_ += fmt::format(
          "<linearGradient id=\"g{}\" gradientUnits=\"userSpaceOnUse\" x1=\"{}\" y1=\"{}\" "
          "x2=\"{}\" y2=\"{}\">",
          n, number(w / 2 - s * len / 2), number(h / 2 + c * len / 2), number(w / 2 + s * len / 2),
          number(h / 2 - c * len / 2));
    }
    for (const auto& stop : g.stops) {
      defs_ += fmt::format("<stop offset=\"{}%\" stop-color=\"{}\"/>", number(stop.position * 100),
                           VOK_TRY(css(stop.color)));
    }
    defs_ += "</linearGradient>";
    return fmt::format("url(#g{})", n);
  }

  // Draws a node and its subtree into one group. The root is the selected object; it sits at the
  // origin, and the inherited font and colour come from its ancestors.
  Status node(const components::ResolvedNode& resolved, bool root, const SvgFont& parent_font,
              const std::string& parent_color) {
    const model::Node& n = resolved.node;
    const SvgState e = svg_state(n, viewport_);
    // A hidden child is left out with all it holds, but a hidden selection has nothing to show and
    // is an error.
    if (!e.visible) {
      if (root) return fail("Hidden objects cannot be exported");
      return {};
    }
    if (e.width.kind != model::Sizing::Kind::fixed || e.height.kind != model::Sizing::Kind::fixed) {
      return fail("SVG requires fixed object dimensions");
    }
    const double w = clamped(e.width.value, n.geometry.min_width, n.geometry.max_width);
    const double h = clamped(e.height.value, n.geometry.min_height, n.geometry.max_height);
    // Written as a negated comparison so that NaN is refused too.
    if (!(w > 0) || !(h > 0) || w > 16384 || h > 16384) return fail("SVG dimensions exceed limits");
    // Flowing layouts would need a layout engine to place the children. A row or stack without
    // children has nothing to place and passes.
    if (!resolved.children.empty() &&
        !std::holds_alternative<model::Layout::Free>(e.layout->value)) {
      return fail("SVG requires free layout; use PNG or HTML");
    }
    const model::Appearance& a = n.appearance;
    if (!a.shadows.empty()) return fail("SVG shadows are not supported; use PNG or HTML");
    if (std::holds_alternative<model::NodeKind::Image>(n.kind.value)) {
      return fail("SVG cannot contain images; use PNG or HTML");
    }
    const std::string colour = a.text_color ? VOK_TRY(css(*a.text_color)) : parent_color;
    const SvgFont font = VOK_TRY(inherited_font(n, parent_font));
    // The root's own position is dropped because the picture begins at the object's corner.
    const double x = root ? 0 : n.geometry.x, y = root ? 0 : n.geometry.y;
    const auto* shape = std::get_if<model::NodeKind::Shape>(&n.kind.value);
    const bool ellipse = shape && std::holds_alternative<model::Shape::Ellipse>(shape->shape.value);
    const auto* path = shape ? std::get_if<model::Shape::Path>(&shape->shape.value) : nullptr;
    std::string clip;
    // A path is clipped to its box even when the node does not ask for it, as the HTML export's
    // svg element cuts it off there as well. The corner radius counts only if clipping was asked
    // for.
    if (a.clip || path) {
      const std::uint64_t c = VOK_TRY(id());
      if (ellipse) {
        defs_ += fmt::format(
            "<clipPath id=\"c{}\"><ellipse cx=\"{}\" cy=\"{}\" rx=\"{}\" ry=\"{}\"/></clipPath>", c,
            number(w / 2), number(h / 2), number(w / 2), number(h / 2));
      } else {
        defs_ += fmt::format(
            "<clipPath id=\"c{}\"><rect width=\"{}\" height=\"{}\" rx=\"{}\"/></clipPath>", c,
            number(w), number(h), number(a.clip ? a.radius : 0));
      }
      clip = fmt::format(" clip-path=\"url(#c{})\"", c);
    }
    // The group stays open until the children are written, so position, opacity and clip apply to
    // them too. An error in between leaves it open, which is harmless only because the whole
    // export is then dropped.
    body_ += fmt::format("<g transform=\"translate({} {})\" opacity=\"{}\"{}>", number(x),
                         number(y), number(a.opacity), clip);
    double bw = 0, bh = 0;
    // Path data is drawn in the size before breakpoints. With a base width of 100 and a width of
    // 150 at this viewport, the path is scaled by 1.5. The base must be positive because it is the
    // divisor.
    if (path) {
      if (n.geometry.width.kind != model::Sizing::Kind::fixed ||
          n.geometry.height.kind != model::Sizing::Kind::fixed) {
        return fail("SVG paths require fixed base dimensions");
      }
      bw = n.geometry.width.value;
      bh = n.geometry.height.value;
      if (!(bw > 0) || !(bh > 0)) return fail("SVG paths require positive base dimensions");
    }
    const std::string fill = VOK_TRY(paint(a.fill, w, h, path != nullptr));
    std::string stroke = "none";
    double sw = 0;
    if (a.stroke) {
      stroke = VOK_TRY(css(a.stroke->color));
      sw = a.stroke->width;
    }
    if (path) {
      body_ += fmt::format(
          "<path transform=\"scale({} {})\" d=\"{}\" fill=\"{}\" stroke=\"{}\" "
          "stroke-width=\"{}\"/>",
          number(w / bw), number(h / bh), escaped(path->data), fill, stroke, number(sw));
    } else {
      // SVG centres a stroke on the outline while a CSS border lies inside the box, so the shapes
      // below are inset by half the stroke. A width of 100 with a stroke of 4 gives a rect from 2
      // to 98 that paints 0 to 100, and a radius of 10 becomes 8. A stroke wider than the box
      // would make the size negative.
      if (sw > std::min(w, h)) return fail("SVG border exceeds object dimensions");
      if (fill != "none" || sw > 0) {
        if (ellipse) {
          body_ += fmt::format(
              "<ellipse cx=\"{}\" cy=\"{}\" rx=\"{}\" ry=\"{}\" fill=\"{}\" stroke=\"{}\" "
              "stroke-width=\"{}\"/>",
              number(w / 2), number(h / 2), number((w - sw) / 2), number((h - sw) / 2), fill,
              stroke, number(sw));
        } else {
          body_ += fmt::format(
              "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" rx=\"{}\" fill=\"{}\" "
              "stroke=\"{}\" "
              "stroke-width=\"{}\"/>",
              number(sw / 2), number(sw / 2), number(w - sw), number(h - sw),
              number(std::max(a.radius - sw / 2, 0.0)), fill, stroke, number(sw));
        }
      }
    }
    if (const auto* text = std::get_if<model::NodeKind::Text>(&n.kind.value)) {
      // An SVG text element does not break lines by itself, so text with line breaks is refused.
      if (text->text.find_first_of("\r\n") != std::string::npos) {
        return fail("SVG text requires one line; use PNG or HTML");
      }
      // This record decides which fonts font_faces embeds and at which weights; a font that is
      // inherited but shows no text is not embedded.
      auto& used = fonts_used_[font.asset][font.weight];
      std::size_t i = 0;
      while (i < text->text.size()) {
        const char32_t c = vok_core::text::next_scalar(text->text, i);
        // The XML test comes first, so forbidden characters fail instead of being skipped. A tab
        // passes it and is then left out of the glyph record, as it needs no glyph.
        if (!xml_character(c)) return fail("SVG text contains unsupported control characters");
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        used.insert(c);
      }
      warnings_.emplace(kTextWarning);
      const double top = VOK_TRY(text_top(font));
      const std::string content = escaped(text->text);
      // Tested before the text is added to the body; 512 bytes are held back for the markup around
      // it.
      if (content.size() + defs_.size() + body_.size() > kMostSvgBytes - 512) {
        return fail("SVG exceeds its size limit");
      }
      body_ += fmt::format(
          "<text x=\"0\" y=\"{}\" dominant-baseline=\"text-before-edge\" xml:space=\"preserve\" "
          "fill=\"{}\" font-family=\"{}\" font-size=\"{}\" font-weight=\"{}\">{}</text>",
          number(top), colour, font.asset ? "vok-font-" + *font.asset : std::string("vok-inter"),
          number(font.size), font.weight, content);
    }
    // Children follow the node's own shape and text, so they are painted on top of them.
    for (const auto& child : resolved.children) VOK_TRY(node(child, false, font, colour));
    body_ += "</g>";
    if (defs_.size() + body_.size() > kMostSvgBytes) return fail("SVG exceeds its size limit");
    return {};
  }

  const model::Document& d_;
  std::uint32_t viewport_;
  bool dark_;
  const AssetReader& read_;
  std::string defs_, body_;
  std::uint64_t counter_ = 0;
  // Characters by font and then by weight. An empty key stands for the built-in font, and the
  // ordered weights let font_faces read the lowest and highest from the two ends.
  std::map<std::optional<std::string>, std::map<std::uint16_t, std::set<char32_t>>> fonts_used_;
  // Font bytes by asset id, filled by inherited_font. Views into these strings remain valid
  // because entries are not changed or removed once loaded.
  std::map<std::string, std::string> loaded_;
  std::set<std::string> warnings_;
  // The encoded size of the loaded fonts, used or not.
  std::uint64_t font_total_ = 0;
};

// The clip an ancestor at `i` of the path sets on what it holds, in the selected object's
// coordinates: only a free-layout, stroke-free, fixed-size ancestor above free-layout,
// stroke-free ones can be kept. Its shape goes into the writer's definitions.
Result<std::string> ancestor_clip(SvgWriter& writer,
                                  const std::vector<const components::ResolvedNode*>& path,
                                  std::size_t i, std::uint32_t width, const SvgState& ae) {
  const model::Node& an = path[i]->node;
  double dx = 0, dy = 0;
  // Adds up the offsets from the ancestor down to the selected object. If the node between them
  // sits at x 30 and the object at x 20, dx is 50 and the clip starts at -50, because the object
  // itself is drawn at 0.
  for (std::size_t j = i + 1; j < path.size(); ++j) {
    const model::Node& below = path[j]->node;
    // The selected object is exempt from this test: its own layout and stroke do not move it
    // within its ancestors.
    if (j + 1 < path.size()) {
      const SvgState be = svg_state(below, width);
      if (!std::holds_alternative<model::Layout::Free>(be.layout->value) ||
          (below.appearance.stroke && below.appearance.stroke->width > 0)) {
        return fail("SVG cannot preserve this clipped ancestor; use PNG or HTML");
      }
    }
    dx += below.geometry.x;
    dy += below.geometry.y;
  }
  // A flowing layout would place its children elsewhere than their stored x and y, and the offsets
  // summed above would be wrong.
  if (!std::holds_alternative<model::Layout::Free>(ae.layout->value) ||
      (an.appearance.stroke && an.appearance.stroke->width > 0)) {
    return fail("SVG cannot preserve this clipped ancestor; use PNG or HTML");
  }
  if (ae.width.kind != model::Sizing::Kind::fixed || ae.height.kind != model::Sizing::Kind::fixed) {
    return fail("SVG cannot preserve a flexible ancestor clip");
  }
  const double aw = clamped(ae.width.value, an.geometry.min_width, an.geometry.max_width);
  const double ah = clamped(ae.height.value, an.geometry.min_height, an.geometry.max_height);
  const std::uint64_t n = VOK_TRY(writer.id());
  const auto* shape = std::get_if<model::NodeKind::Shape>(&an.kind.value);
  if (shape && std::holds_alternative<model::Shape::Ellipse>(shape->shape.value)) {
    writer.defs_ += fmt::format(
        "<clipPath id=\"c{}\"><ellipse cx=\"{}\" cy=\"{}\" rx=\"{}\" ry=\"{}\"/></clipPath>", n,
        number(aw / 2 - dx), number(ah / 2 - dy), number(aw / 2), number(ah / 2));
  } else {
    writer.defs_ += fmt::format(
        "<clipPath id=\"c{}\"><rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" "
        "rx=\"{}\"/></clipPath>",
        n, number(-dx), number(-dy), number(aw), number(ah), number(an.appearance.radius));
  }
  return fmt::format(" clip-path=\"url(#c{})\"", n);
}

// The selected object's ancestors, outermost first, each as a group with its opacity and clip;
// what they pass down (the text colour and font) is gathered on the way.
Status open_ancestors(SvgWriter& writer, const std::vector<const components::ResolvedNode*>& path,
                      std::uint32_t width, SvgFont& font, std::string& colour) {
  // The last entry of the path is the selected object, which the writer draws itself.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const model::Node& an = path[i]->node;
    const SvgState ae = svg_state(an, width);
    if (!ae.visible) return fail("Hidden objects cannot be exported");
    if (an.appearance.text_color) colour = VOK_TRY(writer.css(*an.appearance.text_color));
    // The font is carried from one ancestor to the next, so a style set further in replaces one
    // from further out, and likewise for the colour.
    font = VOK_TRY(writer.inherited_font(an, font));
    std::string clip;
    if (an.appearance.clip) clip = VOK_TRY(ancestor_clip(writer, path, i, width, ae));
    // The group has no transform, which is why ancestor_clip shifts its shape by the offsets
    // instead.
    writer.body_ += fmt::format("<g opacity=\"{}\"{}>", number(an.appearance.opacity), clip);
  }
  return {};
}

// The style sheet of the fonts the text used, each embedded whole with the weights it is used
// at; their licence and attribution notices are added to `notices`.
Result<std::string> font_faces(const SvgWriter& writer, const model::Document& d,
                               const CatalogFont& inter,
                               std::vector<std::pair<std::string, std::string>>& notices) {
  std::string style;
  // Must run after drawing, since the record is filled by the text nodes.
  for (const auto& [key, weights] : writer.fonts_used_) {
    std::string_view bytes;
    std::string family, format;
    if (!key) {
      notices.emplace_back("OFL-inter.txt", std::string(inter.license));
      family = "vok-inter";
      format = "woff2";
      bytes = inter.woff2;
    } else {
      auto it = d.assets.find(*key);
      if (it == d.assets.end()) return fail("Font asset is missing");
      auto loaded = writer.loaded_.find(*key);
      if (loaded == writer.loaded_.end()) return fail("Font bytes are missing");
      const std::string& type = it->second.media_type;
      format = type == "font/ttf"     ? "truetype"
               : type == "font/otf"   ? "opentype"
               : type == "font/woff2" ? "woff2"
                                      : "";
      if (format.empty()) return fail("Unsupported font");
      if (it->second.license)
        notices.emplace_back(fmt::format("font-{}-license.txt", *key), *it->second.license);
      if (it->second.attribution) {
        notices.emplace_back(fmt::format("font-{}-attribution.txt", *key), *it->second.attribution);
      }
      family = "vok-font-" + *key;
      bytes = loaded->second;
    }
    // The built-in font is passed as an empty option and project fonts as their bytes. A failed
    // check ends the export.
    VOK_TRY(verify_glyphs(key ? std::optional<std::string_view>(bytes) : std::nullopt, weights));
    // Estimates the size before encoding, with 256 bytes for the fixed text of the rule, so that
    // an oversized font is not encoded first. The exact size is tested after the rule is added.
    const std::uint64_t b = base64_length(bytes.size());
    if (style.size() + b + family.size() + 256 > kMostSvgBytes)
      return fail("SVG fonts exceed limits");
    if (weights.empty()) return fail("Font weight is missing");
    // Weights used at 400 and 700 give the range "400 700", and a single weight gives just that
    // number.
    const std::uint16_t lo = weights.begin()->first, hi = weights.rbegin()->first;
    const std::string weight_text = lo == hi ? std::to_string(lo) : fmt::format("{} {}", lo, hi);
    style += fmt::format(
        "@font-face{{font-family:'{}';src:url(data:font/"
        "{};base64,{});font-weight:{};font-style:normal;}}",
        family, format, vok_net::base64(bytes), weight_text);
    if (style.size() > kMostSvgBytes) return fail("SVG fonts exceed limits");
  }
  return style;
}

// The notices as the SVG's metadata, one "name: text" line each.
Result<std::string> notice_metadata(
    const std::vector<std::pair<std::string, std::string>>& notices) {
  std::string metadata;
  for (const auto& [name, text] : notices) {
    // Validity is tested before the characters are walked one by one. Notices come with project
    // fonts, so their text can hold characters that XML does not permit.
    if (!vok_core::text::valid_utf8(text)) return fail("Font notice must be UTF-8");
    std::size_t i = 0;
    while (i < text.size()) {
      if (!xml_character(vok_core::text::next_scalar(text, i))) {
        return fail("Font notice contains unsupported control characters");
      }
    }
    // Escaping keeps markup characters in a notice from ending the metadata element, and the limit
    // is applied to the longer, escaped form.
    const std::string line = escaped(name) + ": " + escaped(text) + "\n";
    if (metadata.size() + line.size() > kMostSvgBytes)
      return fail("Font notices exceed SVG limits");
    metadata += line;
  }
  return metadata;
}

}  // namespace

Result<SvgBundle> svg_bundle(const model::Document& d, std::string_view screen_id,
                             const components::Address& address, std::uint32_t width,
                             ExportTheme theme, const AssetReader& read) {
  const CatalogFont& inter = default_font();
  // The catalogue's line height and coverage were measured on one exact file. If the embedded
  // bytes no longer match the recorded hash, those numbers cannot be relied on and the export
  // stops.
  if (vok_core::hash::sha256_hex(inter.woff2) != inter.sha256) {
    return fail("Bundled font metrics need revalidation");
  }
  if (width < 1 || width > 16384) return fail("SVG viewport exceeds limits");
  VOK_TRY(d.validate());
  std::uint64_t bytes = components::kResolveBytes, paths = components::kResolvePathBytes;
  const components::Resolution r =
      VOK_TRY(components::resolve_screen_with_budget(d, screen_id, bytes, paths));
  if (!r.orphans.empty() || !r.orphaned_detachments.empty()) {
    return fail("Resolve orphaned component changes before export");
  }
  // The path points into r, which therefore has to stay alive until the drawing is done.
  std::vector<const components::ResolvedNode*> path;
  if (!find_path(r.root, address, path)) return fail("Selected object is missing");
  const components::ResolvedNode& selected = *path.back();
  const SvgState se = svg_state(selected.node, width);
  if (se.width.kind != model::Sizing::Kind::fixed || se.height.kind != model::Sizing::Kind::fixed) {
    return fail("SVG requires fixed object dimensions");
  }
  // The same calculation as in SvgWriter::node, so the picture is exactly as large as the object
  // drawn in it. The upper limits are tested there.
  const double W =
      clamped(se.width.value, selected.node.geometry.min_width, selected.node.geometry.max_width);
  const double H = clamped(se.height.value, selected.node.geometry.min_height,
                           selected.node.geometry.max_height);

  SvgWriter writer(d, width, theme == ExportTheme::dark, read);
  SvgFont font;
  std::string colour = "#000000";
  // Order matters here: the ancestors set the font and colour that the object inherits, and their
  // groups must be open before it is drawn.
  VOK_TRY(open_ancestors(writer, path, width, font, colour));
  VOK_TRY(writer.node(selected, true, font, colour));
  // Closes one group per ancestor; a path of four nodes opened three.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) writer.body_ += "</g>";

  SvgBundle out;
  // font_faces fills the notices that notice_metadata then reads, so the two calls cannot be
  // swapped.
  const std::string style = VOK_TRY(font_faces(writer, d, inter, out.notices));
  const std::string metadata = VOK_TRY(notice_metadata(out.notices));
  // Tests the sum of the parts, with 512 bytes for the wrapper, before the large string is built;
  // the finished text is measured again below.
  if (writer.defs_.size() + style.size() + metadata.size() + writer.body_.size() + 512 >
      kMostSvgBytes) {
    return fail("SVG exceeds its size limit");
  }
  out.svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} "
      "{}\"><metadata>{}"
      "</metadata><defs><style>text{{font-synthesis:none}}{}</style>{}</defs>{}</svg>",
      number(W), number(H), number(W), number(H), metadata, style, writer.defs_, writer.body_);
  if (out.svg.size() > kMostSvgBytes) return fail("SVG exceeds its size limit");
  out.document_digest = VOK_TRY(vok_design::history::document_digest(d, 16777216));
  out.document_id = d.document_id;
  out.screen_id = std::string(screen_id);
  out.address = address;
  // The warnings come from a set, so a message appears once however many text nodes raised it.
  out.warnings.assign(writer.warnings_.begin(), writer.warnings_.end());
  out.revision = d.revision;
  out.width = width;
  out.theme = theme;
  return out;
}

}  // namespace vok_design_export
