// Mermaid line helpers of the diagram model. All searches are plain substring searches in a
// fixed order, so the results are predictable for a model reading the resulting messages.
#include "vok_tools/diagram/text.hpp"

#include <algorithm>
#include <array>

#include "diagram/scan.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_tools::diagram::model {

namespace {

bool is_ident_char(char32_t c) {
  switch (c) {
    case '$':
    case '*':
    case '-':
    case '.':
    case '/':
    case ':':
    case '_':
    case '~':
      return true;
    default:
      break;
  }
  return scan::is_alphanumeric(c);
}

// Appends the pieces of `text` split at every occurrence of `token` (empty pieces kept).
void split_into(std::string_view text, std::string_view token, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos;
       at = text.find(token, start)) {
    out.emplace_back(text.substr(start, at - start));
    start = at + token.size();
  }
  out.emplace_back(text.substr(start));
}

// The edge tokens of a flowchart, in the order they split a line: longer forms that contain
// a shorter token come before it, so `A ---> B` splits once.
constexpr std::array<std::string_view, 15> kEdgeTokens = {
    "<-->", "<-.->", "<==>", "-.->", "-.-",  "--->", "-->", "---",
    "==>",  "===",   "--o",  "--x",  "o--o", "x--x", "~~~",
};

}  // namespace

bool is_er_relation(std::string_view token) {
  std::size_t at = token.find("--");
  if (at == std::string_view::npos) at = token.find("..");
  if (at != 2 || token.size() != 6) return false;
  return scan::is_one_of(token.substr(0, 2), {"|o", "||", "}o", "}|"}) &&
         scan::is_one_of(token.substr(4, 2), {"o|", "||", "o{", "|{"});
}

std::string_view strip_edge_text(std::string_view text) {
  std::size_t at = text.find(" -- ");
  if (at == std::string_view::npos) at = text.find(" == ");
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::string_view node_id(std::string_view text) {
  std::string_view id = scan::trim(text);
  id = id.substr(0, std::min(id.size(), id.find_first_of("([{> \"")));
  if (const std::size_t at = id.find(":::"); at != std::string_view::npos) id = id.substr(0, at);
  return id;
}

bool is_ident(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  while (i < text.size())
    if (!is_ident_char(vok_core::text::next_scalar(text, i))) return false;
  return true;
}

std::string class_side(std::string_view side) {
  std::string outside;
  bool quoted = false;
  for (char c : side) {
    if (c == '"')
      quoted = !quoted;
    else if (!quoted)
      outside.push_back(c);
  }
  return std::string(scan::trim(outside));
}

std::string without_shapes_and_labels(std::string_view line) {
  std::string shapes;
  shapes.reserve(line.size());
  bool quoted = false;
  int depth = 0;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    switch (c) {
      case '(':
      case '[':
      case '{':
        if (depth == 0) shapes.push_back(c);
        ++depth;
        break;
      case ')':
      case ']':
      case '}':
        if (depth >= 2) {
          --depth;
        } else {
          shapes.push_back(c);
          depth = 0;
        }
        break;
      default:
        if (depth == 0) shapes.push_back(c);
    }
  }
  std::string out;
  out.reserve(shapes.size());
  bool in_label = false;
  for (char c : shapes) {
    if (c == '|')
      in_label = !in_label;
    else if (!in_label)
      out.push_back(c);
  }
  return out;
}

std::vector<std::string> flowchart_line(std::string_view line) {
  std::vector<std::string> parts;
  parts.push_back(without_shapes_and_labels(line));
  std::vector<std::string> next;
  for (std::string_view token : kEdgeTokens) {
    next.clear();
    for (const std::string& part : parts) split_into(part, token, next);
    parts.swap(next);
  }
  for (std::string& part : parts) part = std::string(scan::trim(strip_edge_text(part)));
  return parts;
}

}  // namespace vok_tools::diagram::model
