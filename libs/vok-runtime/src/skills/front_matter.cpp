// The SKILL.md front matter reader: the "---" block's plain, quoted and block values, and
// the body after it.
#include "vok_runtime/skills/front_matter.hpp"

#include <vector>

#include "vok_core/text/unicode.hpp"

namespace vok_runtime::skills {

namespace {

using vok_core::text::trim_white_space;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool blank(std::string_view line) {
  return trim_white_space(line).empty();
}

// `s` with every non-overlapping `from`, left to right, replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty match would leave `at` in place and the loop would not end.
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit = s.find(from); hit != std::string_view::npos; hit = s.find(from, at)) {
    out.append(s.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

std::string unquoted(std::string_view value) {
  // The length test keeps a lone quote mark from counting as both ends. With the outer marks gone,
  // 'it''s' becomes it's.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return replace_all(replace_all(value.substr(1, value.size() - 2), "\\\"", "\""), "''", "'");
  return std::string(value);
}

std::vector<std::string_view> lines_of(std::string_view header) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = header.find('\n', start);
    // On the last line `end` is npos, and substr cuts the huge count to what is left. The views
    // point into the text behind `header`, which must outlive them.
    lines.push_back(header.substr(start, end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

SplitText split_front_matter(std::string_view text) {
  std::string_view rest = text;
  while (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
  if (!rest.starts_with("---")) return {{}, std::string(rest)};
  // Searching from 3 lets the line feed right after the opening dashes begin the closing mark, so
  // an empty block is accepted. In "---\nname: a\n---\nBody" `close` is 11, the header is "\nname:
  // a" and the body starts at 16.
  const std::size_t close = rest.find("\n---", 3);
  if (close == std::string_view::npos) return {{}, std::string(rest)};

  std::size_t body = close + 4;
  while (body < rest.size() && rest[body] == '-') ++body;
  while (body < rest.size() && (rest[body] == '\r' || rest[body] == '\n')) ++body;
  SplitText out{{}, std::string(rest.substr(body))};

  const std::vector<std::string_view> lines = lines_of(rest.substr(3, close - 3));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The blank test comes first, as front() needs a non-empty line. Indented lines outside a
    // block value are skipped, so nested keys do not pass for top-level ones.
    if (blank(line) || line.front() == ' ' || line.front() == '\t') continue;
    // Only the first colon splits, so "description: Use when: asked" keeps "Use when: asked"
    // whole.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(trim_white_space(line.substr(0, colon)));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (value == "|" || value == "|-" || value == ">" || value == ">-") {
      const std::string_view joint = value.front() == '|' ? "\n" : " ";
      std::string joined;
      bool first = true;
      // Taking lines with ++i moves the outer loop past the block too. Lines "  a" and "  b" give
      // "a\nb" under "|" and "a b" under ">".
      while (i + 1 < lines.size() && (blank(lines[i + 1]) || lines[i + 1].front() == ' ')) {
        if (!first) joined.append(joint);
        joined.append(trim_white_space(lines[++i]));
        first = false;
      }
      // A repeated key keeps its last value.
      out.front_matter.insert_or_assign(std::move(key), std::string(trim_white_space(joined)));
    } else {
      out.front_matter.insert_or_assign(std::move(key), unquoted(value));
    }
  }
  return out;
}

}  // namespace vok_runtime::skills
