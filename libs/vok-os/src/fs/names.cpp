// Checking and cleaning file names: forbidden characters, trailing dots and blanks,
// reserved device names.
#include "vok_os/fs/names.hpp"

#include <array>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/fs/contained_path.hpp"

namespace vok_os::fs {

namespace {

bool is_control(char32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159);
}

bool is_forbidden(char32_t cp) {
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return is_control(cp);
  }
}

// Code points of `text`; an ill-formed sequence stands for itself as an ordinary character
// (U+FFFD), which is neither forbidden nor white space.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = vok_core::text::decode_at(text, i);
    f(cp.value, text.substr(i, cp.length));
    i += cp.length;
  }
}

bool reserved_stem(std::string_view name) {
  const std::string upper = vok_core::text::ascii_upper(
      vok_core::text::trim_end_white_space(name.substr(0, name.find('.'))));
  static constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN",    "AUX",
                                                            "NUL", "CONIN$", "CONOUT$"};
  for (auto r : fixed)
    if (upper == r) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9')
    return true;
  return false;
}

}  // namespace

std::optional<std::string> name_problem(std::string_view name) {
  if (const Piece piece = piece_of(name); piece == Piece::here || piece == Piece::parent)
    return "a name is needed";
  bool forbidden = false;
  each_code_point(name, [&](char32_t cp, std::string_view) { forbidden |= is_forbidden(cp); });
  if (forbidden) return "names cannot hold < > : \" / \\ | ? * or control characters";
  if (name.back() == ' ' || name.back() == '.') return "names cannot end with a dot or a space";
  if (reserved_stem(name)) return "that name is reserved by Windows";
  return std::nullopt;
}

std::string clean_name(std::string_view text) {
  std::string out;
  each_code_point(vok_core::text::trim_white_space(text), [&](char32_t cp, std::string_view bytes) {
    if (is_forbidden(cp))
      out += '-';
    else
      out.append(bytes);
  });
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "untitled";
  if (!name_problem(out)) return out;
  // Built forwards rather than with insert(0, …), which GCC 12 misreads as an overflow.
  std::string prefixed(1, '_');
  prefixed.append(out);
  return prefixed;
}

}  // namespace vok_os::fs
