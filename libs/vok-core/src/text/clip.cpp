// The clip of bounded display texts; see clip.hpp.
#include "vok_core/text/clip.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::text {

namespace {

std::string flattened(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Splitting yields no empty words, so white space at the ends vanishes and each inner run
  // becomes one blank.
  for (const std::string_view word : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string with_line_feeds_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid)
      out += kReplacementUtf8;
    else if (d.value == U'\n')
      out += "\u23CE";
    else
      out += text.substr(i, d.length);
    i += d.length;
  }
  return out;
}

std::string cut_to(std::string_view text, std::size_t limit, const Clip& rule) {
  const std::string_view whole = first_chars(text, limit);
  // Text that fits is returned whole and without the mark.
  if (whole.size() == text.size()) return std::string(text);
  const std::size_t marks = rule.mark_counts ? scalar_count(rule.mark) : 0;
  // With a limit of 10 and a mark of one character, 9 characters are kept if the mark counts, 10
  // if not. A limit no larger than a counted mark keeps just the mark.
  std::string out(first_chars(text, limit > marks ? limit - marks : 0));
  out += rule.mark;
  return out;
}

}  // namespace

std::string Clip::operator()(std::string_view text, std::size_t at) const {
  switch (space) {
    case Space::keep:
      return cut_to(text, at, *this);
    case Space::trim:
      return cut_to(trim_white_space(text), at, *this);
    case Space::flatten:
      // Flattened before the cut, so long runs of white space do not use up the limit.
      return cut_to(flattened(text), at, *this);
    case Space::show_line_feeds:
      // Cut first; each line feed becomes one character, so showing them does not lengthen the
      // count.
      return with_line_feeds_shown(cut_to(text, at, *this));
  }
  return cut_to(text, at, *this);
}

}  // namespace vok_core::text
