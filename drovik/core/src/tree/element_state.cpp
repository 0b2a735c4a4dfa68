// ElementState's JSON form and the read-back comparison.
#include "drovik_core/tree/element_state.hpp"

#include <charconv>
#include <cmath>

#include "vok_core/json/record.hpp"

namespace drovik_core {

namespace json = vok_core::json;

std::optional<bool> ElementState::visible_without_bounds() const {
  if (offscreen != std::optional<bool>(false)) return std::nullopt;
  if (hidden) return !*hidden;
  return !has_state(states, "hidden");
}

namespace {

constexpr auto kElementState =
    json::record<ElementState>("struct ElementState", json::field("role", &ElementState::role),
                               json::field("states", &ElementState::states).optional(),
                               json::field("value", &ElementState::value).optional(),
                               json::field("enabled", &ElementState::enabled).optional(),
                               json::field("hidden", &ElementState::hidden).optional(),
                               json::field("offscreen", &ElementState::offscreen).optional());

// GCC's 128-bit integers (an extension of the language).
__extension__ typedef __int128 I128;
__extension__ typedef unsigned __int128 U128;

// A signed 128-bit decimal: an optional single sign and one or more ASCII digits.
std::optional<I128> read_i128(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  constexpr I128 kMin = static_cast<I128>(static_cast<U128>(1) << 127);
  I128 v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

std::optional<double> read_f64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool numeric_role(std::string_view role) {
  return role == "incrementor" || role == "scrollbar" || role == "slider" || role == "handle";
}

}  // namespace

VOK_JSON_CODEC_FROM(ElementState, kElementState)

bool has_state(const std::vector<std::string>& states, std::string_view word) {
  for (const auto& s : states)
    if (s == word) return true;
  return false;
}

NormalizedText normalize_text(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return NormalizedText(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return NormalizedText(std::move(out));
}

bool value_matches(std::string_view role, std::string_view requested,
                   const std::optional<std::string>& observed) {
  if (!observed) return false;
  if (*observed == requested) return true;
  if (normalize_text(*observed) == normalize_text(requested)) return true;
  if (!numeric_role(role)) return false;
  const auto a = read_i128(requested);
  const auto b = read_i128(*observed);
  if (a && b) return *a == *b;
  const auto x = read_f64(requested);
  const auto y = read_f64(*observed);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return false;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (std::max(std::fabs(*x), std::fabs(*y)) >= kExact) return false;
  return std::fabs(*x - *y) <= 0.000001;
}

std::optional<std::strong_ordering> compare_integer_texts(std::string_view a, std::string_view b) {
  const auto x = read_i128(a);
  const auto y = read_i128(b);
  if (!x || !y) return std::nullopt;
  return *x <=> *y;
}

}  // namespace drovik_core
