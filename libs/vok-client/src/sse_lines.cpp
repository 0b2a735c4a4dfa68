// The event stream's line splitter (sse_lines.hpp).
#include "vok_client/sse_lines.hpp"

#include "vok_core/json/doc.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_client {

// Bytes arrive in pieces of any size. push cuts them at line feeds, keeps an unfinished tail in
// partial_ for the next call and passes completed lines to line, which adds a parsed JSON value or
// sets the comment flag in the shared Pushed. Pieces must come in stream order, since partial_ and
// skipping_ carry over between calls.
void SseLines::line(std::string_view raw, Pushed& out) const {
  const std::string text = vok_core::text::lossy_utf8(raw);
  std::string_view l = text;
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
  if (l.empty()) return;
  if (l.front() == ':') {
    out.comment_seen = true;
    return;
  }
  if (l.size() < 5 || !l.starts_with("data:")) return;
  const std::string_view rest = vok_core::text::trim_start_white_space(l.substr(5));
  if (auto value = vok_core::json::parse(rest)) out.values.push_back(std::move(*value));
}

SseLines::Pushed SseLines::push(std::string_view bytes) {
  Pushed out;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (skipping_) return out;
      if (partial_.size() + bytes.size() > kLineLimit) {
        partial_.clear();
        // The start of the line is gone, so its rest could not be parsed; bytes are dropped across
        // calls until a line feed clears the flag.
        skipping_ = true;
        return out;
      }
      partial_.append(bytes);
      return out;
    }
    const std::string_view piece = bytes.substr(0, lf + 1);
    bytes.remove_prefix(lf + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (partial_.empty()) {
      line(piece, out);
    } else if (partial_.size() + piece.size() > kLineLimit) {
      partial_.clear();
    } else {
      partial_.append(piece);
      line(partial_, out);
      partial_.clear();
    }
  }
  return out;
}

}  // namespace vok_client
