// The conversation text helpers: one-line texts, clipped lines and blocks, labelled blocks.
#include "vok_runtime/session/text.hpp"

#include <fmt/format.h>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"

namespace vok_runtime::session {

// Shapes free text for one-line, clipped and labelled output. flat and clip_block return new
// strings, while write_block appends to the caller's.
std::string flat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::string_view word : vok_core::text::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::string clip_block(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = vok_core::text::trim_white_space(text);
  const std::uint64_t count = vok_model::count_chars(trimmed);
  // Only the trimmed text is counted, so surrounding white space never causes a clip.
  if (count <= limit) return std::string(trimmed);
  const std::string_view head =
      vok_core::text::trim_end_white_space(vok_core::text::first_chars(trimmed, limit));
  // The note gives the limit, not the length of head, which can be shorter after trimming: "hello
  // world" with limit 6 gives "hello…" and "6 of 11 characters".
  return fmt::format("{}…\n(clipped: {} of {} characters)", head, limit, count);
}

void write_block(std::string& out, std::string_view label, std::string_view block) {
  if (block.find('\n') == std::string_view::npos) {
    fmt::format_to(std::back_inserter(out), "  {} {}\n", label, block);
    return;
  }
  fmt::format_to(std::back_inserter(out), "  {}\n", label);
  std::size_t start = 0;
  // A final newline adds no empty line, since start then equals the size: "a\r\nb\n" writes just
  // "a" and "b". An empty line inside the block is kept as bare indentation.
  while (start < block.size()) {
    const std::size_t end = block.find('\n', start);
    std::string_view line = block.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fmt::format_to(std::back_inserter(out), "    {}\n", line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace vok_runtime::session
