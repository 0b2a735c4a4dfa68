// The checks of a design's shared resources and the look of its objects: assets (images and
// fonts), shared styles with their reference chains, appearances, and the binding of scalar
// styles to a node. Each returns the first broken rule's message, in the order written here.
#include <set>

#include "vok_design/model/document.hpp"
#include "vok_design/model/geometry.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::model {

namespace {

// 20 MiB for one asset; the next limit, 200 MiB for all of them together, is reached by ten assets
// of this size.
constexpr std::uint64_t kMostAssetBytes = 20'971'520;
constexpr std::uint64_t kMostAssetsBytes = 209'715'200;
constexpr std::uint64_t kMostPixels = 100'000'000;
// Shared by validate_style and resolved_style, so that a chain the check accepts is also one that
// resolves.
constexpr std::size_t kMostReferences = 64;
constexpr std::size_t kMostShadows = 8;

// Whole texts are compared, so another letter case or an added parameter makes the type
// unsupported.
bool image_type(std::string_view t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/webp";
}
bool font_type(std::string_view t) {
  return t == "font/ttf" || t == "font/otf" || t == "font/woff2";
}

// A literal color text, or a style id that resolves to a color style.
bool valid_color(const StyleMap& styles, const ColorValue& c) {
  if (c.kind == ColorValue::Kind::literal) return color(c.value);
  const Style* s = Document::resolved_style(styles, c.value);
  return s != nullptr && std::holds_alternative<Style::Color>(s->value);
}

// Tests only the front of the media type, such as "font/". The exact list of types is enforced by
// validate_asset on the asset itself. An unknown id gives false.
bool asset_of_type(const Document& d, std::string_view id, std::string_view prefix) {
  const auto it = d.assets.find(std::string(id));
  return it != d.assets.end() && it->second.media_type.starts_with(prefix);
}

// total is the running sum over the assets seen so far; the caller passes the same variable for
// each asset.
Status validate_asset(const std::string& id, const Asset& a, std::uint64_t& total) {
  if (!model::id(id) || !path(a.path) || a.byte_count > kMostAssetBytes || !hex_digest(a.digest))
    return fail("Invalid asset metadata");
  // Tested by subtraction before the sum is formed, because an unsigned addition would wrap round
  // and pass the limit below.
  if (a.byte_count > UINT64_MAX - total) return fail("Asset size overflow");
  total += a.byte_count;
  if (total > kMostAssetsBytes) return fail("Assets exceed 200 MiB");
  if (image_type(a.media_type)) {
    if (!a.width || !a.height) return fail("Missing image dimensions");
    // The width is widened before the multiplication: 100,000 by 100,000 is 10,000,000,000 pixels,
    // which a 32-bit product could not hold. A square of 10,000 by 10,000 is exactly at the limit
    // and passes.
    if (*a.width == 0 || *a.height == 0 ||
        static_cast<std::uint64_t>(*a.width) * *a.height > kMostPixels)
      return fail("Invalid image dimensions");
    return {};
  }
  if (font_type(a.media_type)) {
    // Dimensions are refused on a font, just as they are required on an image. Source and license
    // must be both present and non-empty.
    if (a.width || a.height || !a.source || a.source->empty() || !a.license || a.license->empty() ||
        !a.embedding_allowed)
      return fail("Font requires source, license and embedding permission");
    return {};
  }
  return fail("Unsupported asset type");
}

// Checks the style's own values first, then its chain. A Style::Reference matches none of the
// value branches and is judged by the chain alone; any other style has no chain, so the loop does
// not run.
Status validate_style(const Document& d, const std::string& id, const Style& style) {
  if (!model::id(id)) return fail("Invalid style id");
  if (const auto* c = std::get_if<Style::Color>(&style.value)) {
    if (!color(c->light) || (c->dark && !color(*c->dark))) return fail("Invalid color");
  } else if (const auto* s = std::get_if<Style::Spacing>(&style.value)) {
    if (!length(s->value)) return fail("Invalid style value");
  } else if (const auto* r = std::get_if<Style::Radius>(&style.value)) {
    if (!length(r->value)) return fail("Invalid style value");
  } else if (const auto* t = std::get_if<Style::Text>(&style.value)) {
    if (!asset_of_type(d, t->font_asset_id, "font/") || !length(t->size) ||
        !length(t->line_height) || t->weight < 1 || t->weight > 1'000)
      return fail("Invalid text style");
  }
  // The reference chain from this style: a missing target, a return to a style met before or
  // a 65th reference ends it badly.
  std::set<std::string_view> met{id};
  // The set starts with this style's own id, so a style that refers to itself fails at the first
  // step. Its views point into id and the keys of d.styles, which stay in place during the call.
  const Style* at = &style;
  std::size_t references = 0;
  while (const auto* ref = std::get_if<Style::Reference>(&at->value)) {
    if (++references > kMostReferences) return fail("Missing or cyclic style reference");
    const auto next = d.styles.find(ref->style_id);
    // For a chain a, b, a the set holds a, takes b, then refuses the second a.
    if (next == d.styles.end() || !met.insert(next->first).second)
      return fail("Missing or cyclic style reference");
    at = &next->second;
  }
  return {};
}

}  // namespace

// The result points into the given map and lasts only as long as that entry does. Null stands for
// an unknown id, a missing target or a chain that is too long. No set of met styles is kept: a
// cycle simply runs until the count stops it.
const Style* Document::resolved_style(const StyleMap& styles, std::string_view id) {
  auto it = styles.find(std::string(id));
  if (it == styles.end()) return nullptr;
  for (std::size_t followed = 0;; ++followed) {
    const auto* ref = std::get_if<Style::Reference>(&it->second.value);
    if (ref == nullptr) return &it->second;
    // followed is the number of references already taken, so 64 of them still resolve and a 65th
    // gives null, the same bound as in validate_style.
    if (followed == kMostReferences) return nullptr;
    it = styles.find(ref->style_id);
    if (it == styles.end()) return nullptr;
  }
}

// Assets go first, so by the time a text style looks up its font, the metadata of every asset has
// passed.
Status Document::validate_assets_and_styles() const {
  std::uint64_t total = 0;
  for (const auto& [id, asset] : assets) VOK_TRY(validate_asset(id, asset, total));
  for (const auto& [id, style] : styles) VOK_TRY(validate_style(*this, id, style));
  return {};
}

Status Document::validate_appearance(const Appearance& a) const {
  if (!length(a.radius) || !length(a.opacity) || a.opacity > 1 || a.shadows.size() > kMostShadows)
    return fail("Invalid appearance");
  if (a.text_color && !valid_color(styles, *a.text_color)) return fail("Invalid text appearance");
  if (a.text_style) {
    const Style* s = resolved_style(styles, *a.text_style);
    if (s == nullptr || !std::holds_alternative<Style::Text>(s->value))
      return fail("Invalid text appearance");
  }
  if (a.stroke && (!valid_color(styles, a.stroke->color) || !length(a.stroke->width)))
    return fail("Invalid stroke");
  for (const Shadow& sh : a.shadows)
    if (!valid_color(styles, sh.color) || !coordinate(sh.x) || !coordinate(sh.y) ||
        !coordinate(sh.spread) || !length(sh.blur))
      return fail("Invalid shadow");
  if (a.fill) {
    if (const auto* solid = std::get_if<Paint::Solid>(&a.fill->value)) {
      if (!valid_color(styles, solid->color)) return fail("Invalid fill");
    } else {
      // std::get throws if the paint is neither solid nor a linear gradient, so a further kind of
      // paint needs its own branch before this one.
      const auto& g = std::get<Paint::LinearGradient>(a.fill->value);
      if (!coordinate(g.angle) || g.stops.size() < 2 || g.stops.size() > 16)
        return fail("Invalid gradient");
      double previous = 0;
      for (std::size_t i = 0; i < g.stops.size(); ++i) {
        const GradientStop& stop = g.stops[i];
        // Positions may repeat but not fall: 0, 0.5, 0.5, 1 passes, while 0, 0.6, 0.4 fails at the
        // third stop. The first stop has nothing before it to be compared with.
        if (!length(stop.position) || stop.position > 1 || (i > 0 && stop.position < previous) ||
            !valid_color(styles, stop.color))
          return fail("Invalid gradient stop");
        previous = stop.position;
      }
    }
  }
  return {};
}

namespace {

// Writes a spacing value into the slot's field of a row or stack layout; false for free.
bool set_spacing(Layout& l, ScalarStyleSlot slot, double value) {
  // Row and Stack are separate types with the same two fields, so the slot is chosen once here and
  // applied to either.
  const auto apply = [&](double& gap, Insets& padding) {
    switch (slot) {
      case ScalarStyleSlot::gap:
        gap = value;
        break;
      case ScalarStyleSlot::padding_top:
        padding.top = value;
        break;
      case ScalarStyleSlot::padding_right:
        padding.right = value;
        break;
      case ScalarStyleSlot::padding_bottom:
        padding.bottom = value;
        break;
      case ScalarStyleSlot::padding_left:
        padding.left = value;
        break;
      // Does nothing, as apply_scalar_styles handles the radius slot before it gets here.
      case ScalarStyleSlot::radius:
        break;
    }
  };
  if (auto* row = std::get_if<Layout::Row>(&l.value)) {
    apply(row->gap, row->padding);
    return true;
  }
  if (auto* stack = std::get_if<Layout::Stack>(&l.value)) {
    apply(stack->gap, stack->padding);
    return true;
  }
  return false;
}

}  // namespace

// Works on a copy, so given is unchanged and a failure leaves no half-styled node behind. The
// check of the whole document calls this only for its errors and drops the node.
Result<Node> Document::apply_scalar_styles(const Node& given) const {
  Node node = given;
  for (const auto& [slot, style_id] : node.scalar_styles.entries) {
    if (!id(style_id)) return fail("Invalid scalar style reference");
    const Style* style = resolved_style(styles, style_id);
    if (slot == ScalarStyleSlot::radius) {
      // A style that does not resolve and one of the wrong kind both end as a null pointer here
      // and share one message.
      const auto* radius = style ? std::get_if<Style::Radius>(&style->value) : nullptr;
      if (radius == nullptr) return fail("Choose a radius style");
      node.appearance.radius = radius->value;
      // A radius belongs to the appearance, so it needs no row or stack layout and skips the test
      // below.
      continue;
    }
    const auto* spacing = style ? std::get_if<Style::Spacing>(&style->value) : nullptr;
    if (spacing == nullptr) return fail("Choose a spacing style");
    // The value goes into the base layout and into each breakpoint's own layout. One place that
    // takes it is enough: a free base layout with one row breakpoint passes, while free layouts
    // throughout fail.
    bool written = set_spacing(node.layout, slot, spacing->value);
    for (Breakpoint& b : node.breakpoints)
      if (b.layout && set_spacing(*b.layout, slot, spacing->value)) written = true;
    if (!written) return fail("Spacing styles require row or stack layout");
  }
  return node;
}

}  // namespace vok_design::model
