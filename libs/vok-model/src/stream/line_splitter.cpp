// Line splitting of streamed bodies: lines wholly inside a received piece are handed on
// straight from it, valid UTF-8 as they are (a piece that is valid UTF-8 as a whole is
// checked once), and only a line that spans pieces is gathered in a buffer.
#include "stream/line_splitter.hpp"

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_model::stream {

namespace {

// The line without its end ("\n" and any "\r" before it). Run for every line of a stream:
// two byte tests here, where a trim by character set searches the set for every byte.
std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The line as valid UTF-8: the bytes themselves when they are, else a repaired copy.
std::string_view as_text(std::string_view bytes, std::string& scratch) {
  if (vok_core::text::valid_utf8(bytes)) return bytes;
  scratch = vok_core::text::lossy_utf8(bytes);
  return scratch;
}

}  // namespace

Result<void> LineSplitter::feed(std::string_view chunk, const LineHandler& handler) {
  // Lines cut at '\n' from valid UTF-8 are valid UTF-8 (the byte is never inside a
  // character); a piece that ends inside a character has its lines checked one by one.
  const bool valid = vok_core::text::valid_utf8(chunk);
  auto text_of = [&](std::string_view line) { return valid ? line : as_text(line, decoded_); };
  std::size_t start = 0;
  if (!buffer_.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      buffer_.append(chunk);
      return {};
    }
    buffer_.append(chunk.substr(0, nl + 1));
    line_.swap(buffer_);  // both keep their capacity from line to line
    buffer_.clear();
    VOK_TRY(handler(strip_line_end(as_text(line_, decoded_))));
    start = nl + 1;
  }
  while (start < chunk.size()) {
    const std::size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) {
      buffer_.assign(chunk.substr(start));
      break;
    }
    VOK_TRY(handler(strip_line_end(text_of(chunk.substr(start, nl + 1 - start)))));
    start = nl + 1;
  }
  return {};
}

Result<void> LineSplitter::finish(const LineHandler& handler) {
  if (buffer_.empty()) return {};
  std::string line = std::move(buffer_);
  buffer_.clear();
  return handler(vok_core::text::trim_end_white_space(as_text(line, decoded_)));
}

Result<void> for_each_line(vok_net::http::Response& response, const LineHandler& handler) {
  LineSplitter splitter;
  Result<void> fed;
  VOK_TRY(response.read_each([&](std::string_view piece) {
    fed = splitter.feed(piece, handler);
    return fed.has_value();
  }));
  VOK_TRY(fed);
  return splitter.finish(handler);
}

}  // namespace vok_model::stream
