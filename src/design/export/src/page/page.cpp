/*
 * Turns a resolved tree of design nodes into one HTML page with its style sheet inline. The
 * builder walks the tree depth first: each node gets a numbered class, adds its base rule and its
 * media rules to the shared style sheet, and appends its markup to the body. On the way the
 * builder records which assets the page refers to and which characters each font and weight has to
 * show. build_page runs the walk first and then wraps the two texts in a page, so the style sheet
 * is complete when it is read. The first error stops the walk and is handed back to the caller.
 */
#include "vok_design_export/page/page.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <limits>
#include <vector>

#include "vok_core/text/utf8.hpp"
#include "vok_design/model/node.hpp"
#include "vok_design_export/values/inspection.hpp"

namespace vok_design_export {

namespace model = vok_design::model;
using vok_design::Error;
using vok_design::fail;

namespace {

// The layout is borrowed from the node or from one of its breakpoints, so the node must outlive
// this value.
struct Effective {
  model::Sizing width, height;
  const model::Layout* layout;
  bool visible;
};

// Later breakpoints override earlier ones field by field, and a field that a breakpoint leaves
// unset keeps its value. The early exit needs breakpoints sorted by rising min_width: with 600 and
// 900, a width of 700 applies the first and stops at the second.
Effective effective(const model::Node& n, std::uint32_t width) {
  Effective e{n.geometry.width, n.geometry.height, &n.layout, n.visible};
  for (const model::Breakpoint& b : n.breakpoints) {
    if (b.min_width > width) break;
    if (b.width) e.width = *b.width;
    if (b.height) e.height = *b.height;
    if (b.layout) e.layout = &*b.layout;
    if (b.visible) e.visible = *b.visible;
  }
  return e;
}

const char* alignment(model::Alignment a) {
  switch (a) {
    case model::Alignment::start:
      return "flex-start";
    case model::Alignment::center:
      return "center";
    case model::Alignment::end:
      return "flex-end";
    case model::Alignment::stretch:
      return "stretch";
  }
  return "flex-start";
}

std::string px_or_auto(const std::optional<double>& v) {
  return v ? number(*v) + "px" : std::string("auto");
}

}  // namespace

// An empty result means the type cannot be exported; asset_path turns it into an error.
std::optional<std::string_view> extension_for(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/webp") return "webp";
  if (media_type == "font/woff2") return "woff2";
  if (media_type == "font/ttf") return "ttf";
  if (media_type == "font/otf") return "otf";
  return std::nullopt;
}

std::string sizing(const model::Sizing& s) {
  switch (s.kind) {
    case model::Sizing::Kind::fixed:
      return number(s.value) + "px";
    case model::Sizing::Kind::fill:
      return "100%";
    case model::Sizing::Kind::hug:
      return "fit-content";
  }
  return "auto";
}

// Writes the declarations that depend on the viewport width, as a complete set. Values that no
// longer apply are reset by name, such as left:auto, because a media rule only replaces the
// properties it mentions and the base rule would otherwise show through.
std::string state_at(const model::Node& n, const model::Node* parent, std::uint32_t width) {
  const Effective e = effective(n, width);
  // The parent is evaluated at the same width, since its layout at that width decides whether this
  // node is placed by coordinates or by flow.
  const model::Layout* parent_layout = parent ? effective(*parent, width).layout : nullptr;
  const bool free_parent =
      parent_layout && std::holds_alternative<model::Layout::Free>(parent_layout->value);
  std::string out;
  if (free_parent) {
    out += fmt::format("position:absolute;left:{}px;top:{}px;", number(n.geometry.x),
                       number(n.geometry.y));
  } else {
    out += "position:relative;left:auto;top:auto;";
  }
  out += fmt::format("width:{};height:{};flex:0 0 auto;min-width:{};min-height:{};",
                     sizing(e.width), sizing(e.height), px_or_auto(n.geometry.min_width),
                     px_or_auto(n.geometry.min_height));
  // A filling child of a row shares the free space instead of taking 100% of it. These
  // declarations come after the general width and flex above because the last one in a rule wins.
  if (parent_layout && std::holds_alternative<model::Layout::Row>(parent_layout->value) &&
      e.width.kind == model::Sizing::Kind::fill) {
    out += "width:auto;flex:1 1 0;";
    // A flex item does not shrink below its content while min-width is auto, so zero is set unless
    // the node has its own minimum.
    if (!n.geometry.min_width) out += "min-width:0;";
  }
  // The same treatment along the vertical axis: in a stack it is the height that fills.
  if (parent_layout && std::holds_alternative<model::Layout::Stack>(parent_layout->value) &&
      e.height.kind == model::Sizing::Kind::fill) {
    out += "height:auto;flex:1 1 0;";
    if (!n.geometry.min_height) out += "min-height:0;";
  }
  if (!e.visible) {
    out += "display:none;";
  } else if (std::holds_alternative<model::Layout::Free>(e.layout->value)) {
    out += "display:block;";
  } else {
    // Free was handled above, so a layout that is not a Row is read as a Stack. A Stack has no
    // wrap setting and keeps nowrap.
    const bool row = std::holds_alternative<model::Layout::Row>(e.layout->value);
    double gap = 0;
    model::Insets pad;
    model::Alignment align = model::Alignment::start;
    bool wrap = false;
    if (row) {
      const auto& r = std::get<model::Layout::Row>(e.layout->value);
      gap = r.gap;
      pad = r.padding;
      align = r.align;
      wrap = r.wrap;
    } else {
      const auto& s = std::get<model::Layout::Stack>(e.layout->value);
      gap = s.gap;
      pad = s.padding;
      align = s.align;
    }
    out += fmt::format(
        "display:flex;flex-direction:{};gap:{}px;padding:{}px {}px {}px {}px;align-items:{};"
        "flex-wrap:{};",
        row ? "row" : "column", number(gap), number(pad.top), number(pad.right), number(pad.bottom),
        number(pad.left), alignment(align), wrap ? "wrap" : "nowrap");
  }
  return out;
}

// Checks that the asset may be exported, notes its id in assets_ and returns its path in the page.
// The id is noted only after the checks, so a refused asset is not recorded.
Result<std::string> HtmlBuilder::asset_path(std::string_view asset_id) {
  auto it = document_.assets.find(asset_id);
  if (it == document_.assets.end()) return fail("Missing asset");
  const auto extension = extension_for(it->second.media_type);
  if (!extension) return fail("Unsupported asset");
  // Embedding needs an explicit true; a font that leaves the permission unset is refused as well.
  if (it->second.media_type.rfind("font/", 0) == 0 && it->second.embedding_allowed != true) {
    return std::unexpected(Error(fmt::format("Font {} does not permit embedding", asset_id)));
  }
  assets_.emplace(asset_id);
  std::string digest = it->second.digest;
  // The file name uses the digest in lower case, so whoever writes the asset files has to use the
  // same form.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("assets/{}.{}", digest, *extension);
}

Status HtmlBuilder::node(const vok_design::components::ResolvedNode& resolved,
                         const model::Node* parent, const InheritedText& inherited,
                         std::string& body) {
  const model::Node& n = resolved.node;
  if (counter_ == std::numeric_limits<std::size_t>::max()) return fail("Node count overflow");
  // This number names both the class and the gradient of the node, so it must not repeat within
  // the page.
  const std::size_t k = counter_++;
  const std::string cls = fmt::format("n{}", k);
  const auto* text = std::get_if<model::NodeKind::Text>(&n.kind.value);
  const auto* shape = std::get_if<model::NodeKind::Shape>(&n.kind.value);
  const auto* path = shape ? std::get_if<model::Shape::Path>(&shape->shape.value) : nullptr;
  const auto* image = std::get_if<model::NodeKind::Image>(&n.kind.value);
  const model::Appearance& a = n.appearance;

  // The base rule is the state at width 0. The declarations added below are not part of state_at
  // unless it repeats them, so they hold at the wider breakpoints too.
  std::string decl =
      fmt::format("{}opacity:{};z-index:2;", state_at(n, parent, 0), number(a.opacity));
  if (text) decl += "white-space:pre-wrap;";
  if (n.geometry.min_width) decl += fmt::format("min-width:{}px;", number(*n.geometry.min_width));
  if (n.geometry.max_width) decl += fmt::format("max-width:{}px;", number(*n.geometry.max_width));
  if (n.geometry.min_height)
    decl += fmt::format("min-height:{}px;", number(*n.geometry.min_height));
  if (n.geometry.max_height)
    decl += fmt::format("max-height:{}px;", number(*n.geometry.max_height));
  if (a.clip) decl += "overflow:hidden;";
  decl += fmt::format("border-radius:{}px;", number(a.radius));
  // This follows the radius in pixels on purpose: the later declaration wins and gives a true
  // ellipse.
  if (shape && std::holds_alternative<model::Shape::Ellipse>(shape->shape.value)) {
    decl += "border-radius:50%;";
  }
  auto css_color = [&](const model::ColorValue& c) { return color(document_.styles, c, dark_); };
  // A vector path is filled and stroked in its own svg element below; a background or border here
  // would paint its whole box.
  if (a.fill && !path) {
    if (const auto* solid = std::get_if<model::Paint::Solid>(&a.fill->value)) {
      decl += fmt::format("background:{};", VOK_TRY(css_color(solid->color)));
    } else {
      const auto& g = std::get<model::Paint::LinearGradient>(a.fill->value);
      std::string stops;
      for (const auto& s : g.stops) {
        if (!stops.empty()) stops += ",";
        // Stop positions are fractions, so 0.25 is written as 25%.
        stops += fmt::format("{} {}%", VOK_TRY(css_color(s.color)), number(s.position * 100));
      }
      decl += fmt::format("background:linear-gradient({}deg,{});", number(g.angle), stops);
    }
  }
  if (a.stroke && !path) {
    decl += fmt::format("border:{}px solid {};", number(a.stroke->width),
                        VOK_TRY(css_color(a.stroke->color)));
  }
  if (a.text_color) decl += fmt::format("color:{};", VOK_TRY(css_color(*a.text_color)));
  if (!a.shadows.empty()) {
    std::string list;
    for (const auto& s : a.shadows) {
      if (!list.empty()) list += ",";
      list += fmt::format("{}px {}px {}px {}px {}", number(s.x), number(s.y), number(s.blur),
                          number(s.spread), VOK_TRY(css_color(s.color)));
    }
    decl += fmt::format("box-shadow:{};", list);
  }
  // Without a text style of its own the node passes on what it received. With one, the children
  // inherit the new font and weight, which is what the browser does too and what the usage record
  // below relies on.
  InheritedText mine = inherited;
  if (a.text_style) {
    const model::Style* style = VOK_TRY(referenced_style(document_.styles, *a.text_style));
    const auto* ts = std::get_if<model::Style::Text>(&style->value);
    if (ts == nullptr) return fail("Text style has the wrong type");
    const std::string font_path = VOK_TRY(asset_path(ts->font_asset_id));
    style_sheet_ += fmt::format("@font-face{{font-family:'font-{}';src:url('{}');font-weight:{};}}",
                                ts->font_asset_id, font_path, ts->weight);
    decl += fmt::format("font-family:'font-{}';font-size:{}px;font-weight:{};line-height:{};",
                        ts->font_asset_id, number(ts->size), ts->weight, number(ts->line_height));
    mine = InheritedText{ts->font_asset_id, ts->weight};
  }
  style_sheet_ += fmt::format(".{}{{{}}}", cls, decl);

  // The parent is passed along because state_at also depends on the parent's layout, so a change
  // there can need a rule here.
  std::vector<std::uint32_t> widths = model::breakpoint_widths(n, parent);
  std::sort(widths.begin(), widths.end());
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  // Widths go up and duplicates are gone. The media rules have the same specificity as the base
  // rule, so order decides: at 1000 pixels both a 600 and a 900 rule match, and the later 900 rule
  // has to win.
  for (std::uint32_t w : widths) {
    style_sheet_ +=
        fmt::format("@media(min-width:{}px){{.{}{{{}}}}}", w, cls, state_at(n, parent, w));
  }

  if (text) {
    body += fmt::format("<div class=\"{}\">", cls);
    body += escaped(text->text);
    // Usage is filed under the font in force here, own or inherited. Characters are counted from
    // the raw text, since escaping would add ones that are not shown.
    auto& used = font_usage_[mine.font_asset_id][mine.weight];
    std::size_t i = 0;
    while (i < text->text.size()) {
      const char32_t c = vok_core::text::next_scalar(text->text, i);
      // Control characters, line breaks among them, have no glyph to look for.
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
      used.insert(c);
    }
  } else {
    body += fmt::format("<div class=\"{}\" aria-label=\"{}\">", cls, escaped(n.name));
    if (image) {
      const std::string src = VOK_TRY(asset_path(image->asset_id));
      body += fmt::format(
          "<img src=\"{}\" alt=\"{}\" style=\"width:100%;height:100%;object-fit:contain\">", src,
          escaped(n.name));
    } else if (path) {
      // The base width and height become the viewBox the path data is drawn in, so both must be
      // plain numbers. The svg then stretches to the size of the div.
      if (n.geometry.width.kind != model::Sizing::Kind::fixed ||
          n.geometry.height.kind != model::Sizing::Kind::fixed) {
        return fail("Vector path export requires fixed dimensions");
      }
      std::string defs, fill = "none";
      if (a.fill) {
        if (const auto* solid = std::get_if<model::Paint::Solid>(&a.fill->value)) {
          fill = VOK_TRY(css_color(solid->color));
        } else {
          const auto& g = std::get<model::Paint::LinearGradient>(a.fill->value);
          // The gradient line runs from bottom to top of the shape's box and is rotated about its
          // centre, so 0 degrees points up and 90 points right, like the CSS gradient used for
          // other nodes.
          defs = fmt::format(
              "<defs><linearGradient id=\"g{}\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\" "
              "gradientTransform=\"rotate({} .5 .5)\">",
              k, number(g.angle));
          for (const auto& s : g.stops) {
            defs += fmt::format("<stop offset=\"{}%\" stop-color=\"{}\"/>",
                                number(s.position * 100), VOK_TRY(css_color(s.color)));
          }
          defs += "</linearGradient></defs>";
          fill = fmt::format("url(#g{})", k);
        }
      }
      std::string stroke;
      if (a.stroke) {
        stroke = fmt::format(" stroke=\"{}\" stroke-width=\"{}\"",
                             VOK_TRY(css_color(a.stroke->color)), number(a.stroke->width));
      }
      body += fmt::format(
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"100%\" viewBox=\"0 0 "
          "{} "
          "{}\" preserveAspectRatio=\"none\">{}<path d=\"{}\" fill=\"{}\"{}/></svg>",
          number(n.geometry.width.value), number(n.geometry.height.value), defs,
          escaped(path->data), fill, stroke);
    }
  }
  for (const auto& child : resolved.children) {
    // Children are written before the closing tag, so they nest inside this div, and this node
    // serves as their layout parent.
    VOK_TRY(node(child, &n, mine, body));
  }
  body += "</div>";
  // Both texts are shared by the whole page, so the check after each subtree stops a growing
  // export early. Each text is held to the limit on its own.
  if (body.size() > kMostPageBytes || style_sheet_.size() > kMostPageBytes) {
    return fail("HTML export exceeds limits");
  }
  return {};
}

Result<std::string> build_page(const model::Document& document,
                               const vok_design::components::ResolvedNode& root, bool /*dark*/,
                               HtmlBuilder& builder) {
  std::string body;
  // The walk fills the builder's style sheet, so it has to finish before style_sheet is read
  // below.
  VOK_TRY(builder.node(root, nullptr, InheritedText{}, body));
  // The policy blocks scripts and outside sources. Inline styles must stay allowed, because the
  // page carries its rules in a style element and the images use a style attribute. The generated
  // rules come after the general ones, and the document name is escaped as it goes into the title.
  std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none';img-src 'self';font-src 'self';style-src 'unsafe-inline'\">"
      "<title>{}</title><style>@font-face{{font-family:Inter;src:url('assets/inter.woff2');"
      "font-weight:100 900}}*{{box-sizing:border-box}}body{{margin:0;font-family:Inter;"
      "font-synthesis:none}}{} </style></head><body>{}</body></html>",
      escaped(document.name), builder.style_sheet(), body);
  return page;
}

}  // namespace vok_design_export
