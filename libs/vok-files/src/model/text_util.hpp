// Small text helpers the model's sources share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vok_files::model::detail {

// Replaces every non-overlapping occurrence of `find` (not empty), left to right; answers how
// many there were.
inline std::size_t replace_every(std::string& text, std::string_view find,
                                 std::string_view replace) {
  std::size_t count = 0, at = 0;
  std::string out;
  while (true) {
    const std::size_t hit = text.find(find, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out += replace;
    at = hit + find.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, at);
  text = std::move(out);
  return count;
}

// The lines of a text as a line reader gives them: split at "\n", a "\r" before it removed,
// no empty last line after a final "\n".
inline std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace vok_files::model::detail
