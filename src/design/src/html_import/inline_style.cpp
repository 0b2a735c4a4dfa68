// Reading one `style` attribute: declarations separated by single semicolons, eight
// properties with narrow value forms, each declared at most once.
#include <cmath>
#include <set>

#include "html_import/css_tokenizer.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_design/html_import/html_import.hpp"

namespace vok_design::html_import {

namespace {

using detail::CssToken;
using Kind = CssToken::Kind;

// Upper bound of a px length, itself allowed: length() refuses only what lies above it.
constexpr double kMostLength = 1'000'000;

// The declaration tokens with white space left out (comments never become tokens).
class Declarations {
 public:
  // Tokenizes the whole value up front. The list has to finish with the end token: next() and
  // ended() index into it with no test for an empty list.
  explicit Declarations(std::string_view value) {
    for (CssToken& t : detail::tokenize_css(value))
      if (t.kind != Kind::whitespace) tokens_.push_back(std::move(t));
  }
  // Stops advancing at the last token, so reading on at the end yields that token again. The
  // reference stays valid while `in` lives, since the list doesn't change after construction.
  const CssToken& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool ended() const { return tokens_[pos_].kind == Kind::end; }
  std::size_t mark() const { return pos_; }
  void back_to(std::size_t mark) { pos_ = mark; }

 private:
  std::vector<CssToken> tokens_;
  std::size_t pos_ = 0;
};

// A number as the style keeps it: single precision, widened.
double narrowed(double v) {
  // Digits beyond single precision are lost: 0.1 comes back as about 0.100000001. The range tests
  // in length() therefore run on the narrowed value, the one that is stored.
  return static_cast<double>(static_cast<float>(v));
}

// A bare number passes only as zero, so "0" is a length and "12" is not. Zero is judged after
// narrowing, so 1e-60 counts as zero too.
std::optional<double> length(const CssToken& t) {
  if (t.kind == Kind::number) {
    if (narrowed(t.number) == 0) return 0.0;
    return std::nullopt;
  }
  // The unit is compared in lower case, so "12PX" passes; every other unit is refused.
  if (t.kind != Kind::dimension || vok_core::text::ascii_lower(t.text) != "px") return std::nullopt;
  const double v = narrowed(t.number);
  if (!std::isfinite(v) || v < 0 || v > kMostLength) return std::nullopt;
  return v;
}

// Takes six or eight digits, so "#fff" is refused. The digits keep their case, and the "#" that
// the token's text lacks is put back.
std::optional<std::string> hex_color(const CssToken& t) {
  if (t.kind != Kind::hash || (t.text.size() != 6 && t.text.size() != 8)) return std::nullopt;
  // A CSS hash token can hold any name characters: "#header" has the right size but is no color.
  for (const char c : t.text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return "#" + t.text;
}

std::optional<std::string> keyword(const CssToken& t) {
  if (t.kind != Kind::ident) return std::nullopt;
  return vok_core::text::ascii_lower(t.text);
}

// `value` is the token just taken from `in`. Only padding reads further, and it leaves the
// separator for read_declarations() to check.
Status apply_value(const std::string& name, const CssToken& value, Declarations& in, Style& style) {
  if (name == "width" || name == "height") {
    const auto v = length(value);
    if (!v) return fail(name == "width" ? "Unsupported CSS width" : "Unsupported CSS height");
    (name == "width" ? style.width : style.height) = model::Sizing::fixed(*v);
    (name == "width" ? style.width_set : style.height_set) = true;
    return {};
  }
  if (name == "gap") {
    const auto v = length(value);
    if (!v) return fail("Unsupported CSS gap");
    style.gap = *v;
    return {};
  }
  if (name == "padding") {
    const auto first = length(value);
    if (!first) return fail("Unsupported CSS padding");
    std::vector<double> v{*first};
    // Takes lengths until a token is not one, then steps back so that the caller still sees the
    // semicolon or the end.
    for (;;) {
      const std::size_t mark = in.mark();
      const auto more = length(in.next());
      if (!more) {
        in.back_to(mark);
        break;
      }
      if (v.size() == 4) return fail("Unsupported CSS padding");
      v.push_back(*more);
    }
    // Missing sides follow the CSS shorthand: "4px 8px" gives top and bottom 4, right and left 8;
    // with "1px 2px 3px" the left side copies the right, 2.
    const double top = v[0];
    const double right = v.size() > 1 ? v[1] : top;
    const double bottom = v.size() > 2 ? v[2] : top;
    const double left = v.size() > 3 ? v[3] : right;
    style.padding_top = top;
    style.padding_right = right;
    style.padding_bottom = bottom;
    style.padding_left = left;
    return {};
  }
  if (name == "color" || name == "background-color") {
    auto c = hex_color(value);
    if (!c) return fail(name == "color" ? "Unsupported CSS color" : "Unsupported CSS background");
    (name == "color" ? style.color : style.background) = std::move(*c);
    return {};
  }
  if (name == "display") {
    const auto k = keyword(value);
    if (k != "flex" && k != "block") return fail("Unsupported CSS display");
    style.flex = k == "flex";
    return {};
  }
  if (name == "flex-direction") {
    const auto k = keyword(value);
    if (k != "row" && k != "column") return fail("Unsupported CSS direction");
    style.row = k == "row";
    // Recorded even for "row", so that the closing check in read_declarations() can tell a
    // declared direction from none.
    style.direction_set = true;
    return {};
  }
  return fail("Unsupported CSS property: " + name);
}

}  // namespace

// Each pass reads a name, a colon, a value and a semicolon or the end. `style` is filled as it
// goes, so after a refusal it may hold the earlier declarations.
Status read_declarations(std::string_view value, Style& style) {
  Declarations in(value);
  std::set<std::string, std::less<>> seen;
  while (!in.ended()) {
    const CssToken& property = in.next();
    if (property.kind != Kind::ident) return fail("Unsupported CSS declaration");
    const std::string name = vok_core::text::ascii_lower(property.text);
    // The name is already in lower case, so "Gap" and "gap" count as the same property.
    if (!seen.insert(name).second) return fail("Duplicate CSS property");
    if (in.ended() || in.next().kind != Kind::colon) return fail("Invalid CSS declaration");
    if (in.ended()) return fail("CSS value is missing");
    const CssToken& v = in.next();
    VOK_TRY(apply_value(name, v, in, style));
    // Also catches surplus values, as in "width: 1px 2px". A trailing semicolon is fine, but a
    // second one in a row is read as a property name and refused.
    if (!in.ended() && in.next().kind != Kind::semicolon) return fail("Unsupported CSS value");
  }
  // Tested after the loop so that display may follow gap. A gap of 0 passes without flex.
  if (!style.flex && (style.gap != 0 || style.direction_set))
    return fail("CSS flex property requires flex display");
  return {};
}

}  // namespace vok_design::html_import
