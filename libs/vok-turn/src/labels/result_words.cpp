// The result lines of the system's own tools in a person's words (see result_words.hpp).
#include "vok_turn/labels/result_words.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "words.hpp"

namespace vok_turn::labels {

namespace {

// Whether `line` is a compact record of two or more facts: "name=value" pairs joined by ", ",
// each name lower-case letters, digits and underscores.
bool compact_record(std::string_view line) {
  std::size_t pairs = 0;
  while (!line.empty()) {
    const auto eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    for (const char c : line.substr(0, eq))
      if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    ++pairs;
    const auto next = line.find(", ", eq);
    if (next == std::string_view::npos) break;
    line.remove_prefix(next + 2);
  }
  return pairs >= 2;
}

// The line without the tool layer's code words; none when it has none of their forms.
std::optional<std::string> without_code_words(std::string_view line) {
  constexpr std::string_view kInvalid = "invalid input for `";
  if (line.starts_with(kInvalid)) {
    const auto close = line.find("`: ", kInvalid.size());
    if (close != std::string_view::npos) {
      std::string rest(line.substr(close + 3));
      // A hint naming a tool between brackets ("(computer.look)") is the model's.
      for (auto open = rest.find(" ("); open != std::string::npos; open = rest.find(" (", open)) {
        const auto end = rest.find(')', open);
        if (end == std::string::npos) break;
        const std::string_view inside = std::string_view(rest).substr(open + 2, end - open - 2);
        const bool tool = !inside.empty() && inside.find('.') != std::string_view::npos &&
                          std::ranges::all_of(inside, [](char c) {
                            return c == '.' || c == '_' || (c >= 'a' && c <= 'z');
                          });
        if (tool)
          rest.erase(open, end - open + 1);
        else
          open = end;
      }
      return ::fmt::format("Not done: {}", rest);
    }
  }
  constexpr std::string_view kNothing = "nothing matches `";
  if (line.starts_with(kNothing) && line.ends_with("`.") && line.size() > kNothing.size() + 2)
    return ::fmt::format("Nothing offers {} yet",
                         line.substr(kNothing.size(), line.size() - kNothing.size() - 2));
  // The desktop's word for a focus it cannot tell apart: which window the person means.
  if (line.starts_with("No unique focused native window"))
    return std::string(
        "Not done: more than one window could be meant; say which window to use first");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ResultWords::call(std::string_view, const Value&) const {
  return std::nullopt;
}

std::optional<std::string> ResultWords::approval(const ApprovalRequest&) const {
  return std::nullopt;
}

std::optional<std::string> ResultWords::result(std::string_view action, bool ok,
                                               std::string_view text) const {
  const auto lines = words::lines_of(text);
  const std::string_view first = lines.empty() ? std::string_view() : lines[0];
  if (action == "memory.suggest" && ok && first.starts_with("id=")) {
    // The tool's answer in its compact form ("id=…, state=…, review=…"), said in words: the
    // note's id stays in the step's details.
    if (first.find(", state=active") != std::string_view::npos)
      return std::string("Remembered it for this project");
    return std::string("Suggested a note to remember; it waits for your review");
  }
  if (action == "files.list" && ok && lines.size() > 1) {
    constexpr std::size_t kNamed = 8;
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < kNamed; ++i)
      out += (i == 0 ? "" : ", ") + std::string(lines[i]);
    if (lines.size() > kNamed) out += ::fmt::format(" and {} more", lines.size() - kNamed);
    return out;
  }
  if (action == "code.run" || action.starts_with("process.") || action.starts_with("files."))
    return std::nullopt;
  if (ok && compact_record(first)) return std::string("Done");
  return without_code_words(first);
}

}  // namespace vok_turn::labels
