// Reading the SVG subset into a fragment, and the fragment's insert operations and command.
#include "vok_design/svg_import/svg_import.hpp"

#include <cmath>
#include <cstdlib>

#include "svg_import/xml_reader.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/model/path_data.hpp"
#include "vok_design/model/text_rules.hpp"

namespace vok_design::svg_import {

namespace {

using detail::XmlEvent;
using Attributes = std::map<std::string, std::string, std::less<>>;

// Both byte limits here count bytes as given, not characters. An input of exactly 1,048,576 bytes
// still passes.
constexpr std::size_t kMostSvgBytes = 1'048'576;
constexpr std::size_t kMostShapes = 512;
constexpr std::size_t kMostAttributes = 16;
// Holds for the whole document, not for each path: parse_svg adds up the path data of all shapes
// against it.
constexpr std::size_t kMostSvgPath = 65'536;
constexpr double kMostMagnitude = 1'000'000;
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

bool svg_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The number syntax of the subset (with the words inf, infinity and nan accepted here and
// refused by the range test after).
bool number_syntax(std::string_view s) {
  // The scan goes once over sign, digits, fraction and exponent, and succeeds only if it ends
  // exactly at the end of the text. So "10px", " 5" and "0x10" are refused here, although strtod,
  // which the callers run next, would take a prefix or a hexadecimal form.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The word must be all that follows the sign. "-inf" passes here and then fails in bounded.
  const std::string word = vok_core::text::ascii_lower(s.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  // Digits may be missing on one side of the point but not on both: "5." and ".5" pass, "." does
  // not.
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fraction = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fraction;
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  // An exponent mark needs at least one digit after its optional sign, so "1e+3" passes and "1e"
  // or "1e+" fails.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

// Returns a copy, and tells a missing attribute from an empty one. number can default the first,
// while the second fails the syntax test.
std::optional<std::string> find(const Attributes& a, std::string_view name) {
  const auto it = a.find(name);
  if (it == a.end()) return std::nullopt;
  return it->second;
}

// The limit is inclusive on both sides. Infinities and NaN, which number_syntax lets through, stop
// here.
bool bounded(double v) {
  return std::isfinite(v) && std::fabs(v) <= kMostMagnitude;
}

Status declaration(std::string_view text) {
  // This pass refuses malformed or repeated attributes first, so the second pass below can leave
  // its fault text unread.
  const Attributes a = VOK_TRY(attributes(text));
  // The names in the order written.
  std::vector<std::string_view> names;
  // The map sorts its keys, which would put encoding before version. The text is walked again
  // because the order of the names is part of the rule.
  detail::AttributeReader reader(text);
  detail::XmlAttribute attribute;
  std::string fault;
  while (reader.next(attribute, fault)) names.push_back(attribute.name);
  using V = std::vector<std::string_view>;
  // These four lists are the accepted forms. Version comes first, and standalone follows encoding
  // when both are there.
  if (names != V{"version"} && names != V{"version", "encoding"} &&
      names != V{"version", "standalone"} && names != V{"version", "encoding", "standalone"})
    return fail("Unsupported XML declaration");
  const auto version = find(a, "version");
  if (!version) return fail("Invalid XML declaration");
  const auto encoding = find(a, "encoding");
  const auto standalone = find(a, "standalone");
  // The encoding matches in either letter case, so "UTF-8" passes; the version and standalone
  // values must match exactly.
  if (*version != "1.0" ||
      (encoding && !vok_core::text::equals_ignore_ascii_case(*encoding, "utf-8")) ||
      (standalone && *standalone != "yes" && *standalone != "no"))
    return fail("Unsupported XML declaration");
  return {};
}

// The canvas size in SVG units. Both sides are above zero once root has succeeded, and a path
// shape takes them as its box.
struct Root {
  double width = 0;
  double height = 0;
};

Result<Root> root(std::string_view name, std::string_view text) {
  if (name != "svg") return fail("SVG root is required");
  const Attributes a = VOK_TRY(attributes(text));
  // The namespace may be left out, but if it is written it must be the SVG one. Any name outside
  // these four fails the import instead of being dropped.
  for (const auto& [key, value] : a) {
    if (key != "xmlns" && key != "width" && key != "height" && key != "viewBox")
      return fail("Unsupported SVG root attribute");
    if (key == "xmlns" && value != kSvgNamespace) return fail("Unsupported SVG root attribute");
  }
  Root r;
  // Width and height are required, above zero and without a unit: "24" passes, while "24px",
  // "100%" and "0" fail.
  r.width = VOK_TRY(number(find(a, "width"), false, true));
  r.height = VOK_TRY(number(find(a, "height"), false, true));
  // Only a viewBox that changes nothing is accepted, so shape coordinates can be used without
  // scaling or shifting. For width 24 and height 24, "0 0 24 24.0" passes. "0 0 48 48" fails, and
  // so does "0,0,24,24", because only white space splits the pieces.
  if (const auto box = find(a, "viewBox")) {
    std::vector<std::string_view> pieces;
    std::string_view s = *box;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && svg_space(s[i])) ++i;
      const std::size_t start = i;
      while (i < s.size() && !svg_space(s[i])) ++i;
      if (i > start) pieces.push_back(s.substr(start, i - start));
    }
    // Width and height are compared as numbers, so their spelling may differ from the root's. The
    // two origin pieces are compared as text and must be written "0".
    const auto equals = [](std::string_view piece, double expected) {
      if (!number_syntax(piece)) return false;
      return std::strtod(std::string(piece).c_str(), nullptr) == expected;
    };
    if (pieces.size() != 4 || pieces[0] != "0" || pieces[1] != "0" || !equals(pieces[2], r.width) ||
        !equals(pieces[3], r.height))
      return fail("Unsupported SVG viewBox");
  }
  return r;
}

Result<SvgShape> shape(std::string_view name, const Attributes& a, const Root& canvas) {
  // True if every attribute present is in the list. An attribute such as stroke or transform
  // therefore fails the import, and the result never silently differs from the source.
  const auto allowed = [&](std::initializer_list<std::string_view> names) {
    for (const auto& [key, _] : a)
      if (std::find(names.begin(), names.end(), key) == names.end()) return false;
    return true;
  };
  SvgShape out;
  double x = 0, y = 0, w = 0, h = 0;
  if (name == "rect") {
    if (!allowed({"x", "y", "width", "height", "fill"})) return fail("Unsupported SVG attribute");
    // A missing position counts as 0, but a missing size is an error. The other shapes follow the
    // same split.
    x = VOK_TRY(number(find(a, "x"), true, false));
    y = VOK_TRY(number(find(a, "y"), true, false));
    w = VOK_TRY(number(find(a, "width"), false, true));
    h = VOK_TRY(number(find(a, "height"), false, true));
    out.shape.value = model::Shape::Rectangle{};
  } else if (name == "circle") {
    if (!allowed({"cx", "cy", "r", "fill"})) return fail("Unsupported SVG attribute");
    const double cx = VOK_TRY(number(find(a, "cx"), true, false));
    const double cy = VOK_TRY(number(find(a, "cy"), true, false));
    const double r = VOK_TRY(number(find(a, "r"), false, true));
    // The centre and radius become a bounding box: cx 50, cy 40, r 10 gives x 40, y 30 and a width
    // and height of 20.
    x = cx - r, y = cy - r, w = 2 * r, h = 2 * r;
    out.shape.value = model::Shape::Ellipse{};
  } else if (name == "ellipse") {
    if (!allowed({"cx", "cy", "rx", "ry", "fill"})) return fail("Unsupported SVG attribute");
    const double cx = VOK_TRY(number(find(a, "cx"), true, false));
    const double cy = VOK_TRY(number(find(a, "cy"), true, false));
    const double rx = VOK_TRY(number(find(a, "rx"), false, true));
    const double ry = VOK_TRY(number(find(a, "ry"), false, true));
    x = cx - rx, y = cy - ry, w = 2 * rx, h = 2 * ry;
    out.shape.value = model::Shape::Ellipse{};
  } else if (name == "path") {
    if (!allowed({"d", "fill"})) return fail("Unsupported SVG attribute");
    const auto d = find(a, "d");
    if (!d) return fail("SVG path is missing");
    if (!model::valid_path(*d)) return fail("Unsupported SVG path");
    // Path data keeps its own coordinates, so the box is the whole canvas at 0, 0 and not the
    // bounds of the path.
    w = canvas.width, h = canvas.height;
    out.shape.value = model::Shape::Path{*d};
  } else {
    return fail("Unsupported SVG element");
  }
  // number has checked each input, but the derived values can still go over: cx -900000 with r
  // 200000 gives x -1100000, which is refused here.
  if (!bounded(x) || !bounded(y) || !bounded(w) || !bounded(h))
    return fail("SVG geometry exceeds limits");
  out.geometry.x = x;
  out.geometry.y = y;
  out.geometry.width = model::Sizing::fixed(w);
  out.geometry.height = model::Sizing::fixed(h);
  // Without a fill the shape is black, as SVG defines. With "none" out.fill stays unset, and
  // into_operations then sets no paint.
  const auto fill = find(a, "fill");
  if (!fill) {
    out.fill = "#000000";
  } else if (*fill != "none") {
    if (!model::color(*fill)) return fail("Unsupported SVG fill");
    out.fill = *fill;
  }
  return out;
}

}  // namespace

// Turns the text of one tag into a map and is used for the XML declaration, the root and the
// shapes alike. The first bad attribute ends the work, so a caller never sees a partial map.
Result<Attributes> attributes(std::string_view text) {
  Attributes out;
  detail::AttributeReader reader(text);
  detail::XmlAttribute a;
  std::string fault;
  while (reader.next(a, fault)) {
    // The reader expands no entities, so a reference would otherwise stay in the value as raw
    // text.
    if (a.value.find('&') != std::string_view::npos) return fail("Unsupported SVG attribute");
    std::size_t i = 0;
    while (i < a.value.size()) {
      // Control characters are looked for by code point, not by byte. U+0080 to U+009F take two
      // bytes in UTF-8, and their second byte also occurs inside ordinary letters. Tabs and line
      // breaks within a value are refused too.
      const auto d = vok_core::text::decode_at(a.value, i);
      if (d.value < 0x20 || (d.value >= 0x7f && d.value <= 0x9f))
        return fail("Unsupported SVG attribute");
      i += d.length;
    }
    if (out.size() == kMostAttributes) return fail("Unsupported SVG attribute");
    if (!out.emplace(std::string(a.name), std::string(a.value)).second)
      return fail("Duplicate SVG attribute");
  }
  // next returns false both at the end and on a fault; only the fault text tells them apart.
  if (!fault.empty()) return fail("Invalid SVG attribute: " + fault);
  return out;
}

// Converts an optional attribute value. With may_default a missing value is 0, and with positive
// the result must be above 0, so asking for both would still refuse a missing value.
Result<double> number(const std::optional<std::string>& value, bool may_default, bool positive) {
  double v = 0;
  if (!value) {
    if (!may_default) return fail("Required SVG dimension is missing");
  } else {
    if (!number_syntax(*value)) return fail("Unsupported SVG number");
    v = std::strtod(value->c_str(), nullptr);
    if (!bounded(v)) return fail("SVG number exceeds limits");
  }
  // Negative zero compares equal to 0, so only the sign bit reveals it; "-0" is refused even where
  // 0 is allowed.
  if ((v == 0 && std::signbit(v)) || (positive && !(v > 0)))
    return fail("SVG number exceeds limits");
  return v;
}

// Pulls tokens in one loop and tracks the nesting with a few flags, since the subset has only two
// levels: the root and the shapes directly inside it. Nothing is returned until the end of input
// has confirmed that both levels are closed.
Result<SvgFragment> parse_svg(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMostSvgBytes) return fail("SVG exceeds its size limit");
  if (!vok_core::text::valid_utf8(bytes)) return fail("SVG must be UTF-8");
  detail::XmlReader reader(bytes);
  bool root_seen = false, root_closed = false, declared = false, declaration_allowed = true;
  std::optional<std::string> open_shape;
  Root canvas;
  SvgFragment out;
  std::size_t path_bytes = 0;
  while (true) {
    const detail::XmlToken t = reader.next();
    switch (t.event) {
      case XmlEvent::fault:
        return fail("Invalid SVG: " + t.fault);
      case XmlEvent::declaration:
        // The declaration must come once and before everything else. Even white space in front of
        // it clears declaration_allowed, but a byte-order mark does not, because the reader skips
        // it.
        if (root_seen || declared || !declaration_allowed) return fail("Unsupported SVG content");
        VOK_TRY(declaration(t.attributes));
        declared = true;
        break;
      case XmlEvent::start:
      case XmlEvent::empty:
        if (!root_seen) {
          canvas = VOK_TRY(root(t.name, t.attributes));
          root_seen = true;
          // A root written as an empty tag is complete at once and gives a fragment without
          // shapes.
          root_closed = t.event == XmlEvent::empty;
          break;
        }
        // Refuses an element after the root has closed, an element inside a shape, and the 513th
        // shape.
        if (root_closed || open_shape || out.shapes.size() == kMostShapes)
          return fail("SVG nesting or shape count exceeds limits");
        {
          const Attributes a = VOK_TRY(attributes(t.attributes));
          SvgShape s = VOK_TRY(shape(t.name, a, canvas));
          // The budget is shared: two paths of 40,000 bytes each are valid alone but fail
          // together, as 80,000 is above 65,536.
          if (const auto* p = std::get_if<model::Shape::Path>(&s.shape.value)) {
            path_bytes += p->data.size();
            if (path_bytes > kMostSvgPath) return fail("SVG path budget exceeded");
          }
          out.shapes.push_back(std::move(s));
        }
        // An empty tag gets no end event, so only a start tag may leave a shape open.
        if (t.event == XmlEvent::start) open_shape = std::string(t.name);
        break;
      case XmlEvent::end:
        if (open_shape) {
          if (t.name != *open_shape) return fail("Invalid SVG nesting");
          open_shape.reset();
        } else {
          if (t.name != "svg" || !root_seen || root_closed) return fail("Invalid SVG nesting");
          root_closed = true;
        }
        break;
      case XmlEvent::text:
        for (const char c : t.text)
          if (!svg_space(c)) return fail("Unsupported SVG content");
        if (!root_seen) declaration_allowed = false;
        break;
      case XmlEvent::cdata:
      case XmlEvent::comment:
      case XmlEvent::instruction:
      case XmlEvent::doctype:
      case XmlEvent::reference:
        return fail("Unsupported SVG content");
      // The reader reports the end of input even with elements still open, so completeness has to
      // be tested here.
      case XmlEvent::eof:
        if (!root_seen) return fail("SVG root is required");
        if (!root_closed || open_shape) return fail("SVG is incomplete");
        // The hash covers the input exactly as given, including any byte-order mark, and the same
        // bytes are kept as text so the two agree.
        out.sha256 = vok_core::hash::sha256_hex(bytes);
        out.text = std::string(bytes);
        out.width = canvas.width;
        out.height = canvas.height;
        return out;
    }
  }
}

// Callable only on an expiring fragment, because the source text and the shapes are moved out. The
// group's insert comes first, since every shape names the group as its parent.
Result<std::vector<model::Operation>> SvgFragment::into_operations(std::string_view parent_id,
                                                                   std::uint64_t index,
                                                                   std::string_view prefix) && {
  namespace op = model::operations;
  // The prefix limit bounds the ids built below. With 58 bytes the group id has 58 + 1 + 64 = 123,
  // and the longest shape id adds "_511" for 127.
  if (parent_id.empty() || prefix.size() > 58 || !model::id(prefix))
    return fail("Invalid SVG import identity");
  // The id depends only on the prefix and the source bytes, so the same input with the same prefix
  // gives the same ids.
  const std::string group_id = std::string(prefix) + "-" + sha256;
  model::Node group;
  group.name = "Imported SVG";
  group.kind.value = model::NodeKind::Container{};
  group.parent_id = std::string(parent_id);
  group.geometry.width = model::Sizing::fixed(width);
  group.geometry.height = model::Sizing::fixed(height);
  group.layout.value = model::Layout::Free{};
  group.appearance.clip = true;
  group.original_svg = model::SvgSource{sha256, std::move(text)};
  std::vector<model::Operation> ops;
  ops.push_back(
      model::Operation{op::InsertNode{group_id, std::move(group), std::string(parent_id), index}});
  // The position i is both the id suffix and the sibling index. It keeps the shapes in document
  // order, which in SVG is also the paint order.
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SvgShape& s = shapes[i];
    model::Node n;
    n.name = "SVG shape";
    n.kind.value = model::NodeKind::Shape{std::move(s.shape)};
    n.parent_id = group_id;
    n.geometry = s.geometry;
    n.layout.value = model::Layout::Free{};
    if (s.fill)
      n.appearance.fill = model::Paint{model::Paint::Solid{model::ColorValue::literal(*s.fill)}};
    ops.push_back(model::Operation{
        op::InsertNode{group_id + "_" + std::to_string(i), std::move(n), group_id, i}});
  }
  return ops;
}

// Builds the command and tries it on the given document before handing it out. The document itself
// is left unchanged.
Result<model::Command> SvgFragment::command_for_document(const model::Document& d,
                                                         std::string_view command_id,
                                                         std::string_view parent_id,
                                                         std::uint64_t index,
                                                         std::string_view prefix) && {
  auto ops = VOK_TRY(std::move(*this).into_operations(parent_id, index, prefix));
  model::Command command{std::string(command_id), d.document_id, d.revision, std::move(ops)};
  // The result of this trial run is used only for the check below. If applying or resolving fails,
  // the caller gets that error and no command.
  const model::Document next = VOK_TRY(model::apply(d, command));
  (void)VOK_TRY(components::resolve_all_screens(next));
  return command;
}

}  // namespace vok_design::svg_import
