// Line splitting of streamed bodies: lines wholly inside a received piece are handed on
// straight from it, valid UTF-8 as they are (a piece of plain ASCII is checked once), and
// only a line that spans pieces is gathered in a buffer.
#include "stream/line_splitter.hpp"

#include <cstdint>
#include <cstring>

#include "text_util.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_model::stream {

namespace {

std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  std::uint64_t high = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; p != end; ++p) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

// The line as valid UTF-8: the bytes themselves when they are, else a repaired copy.
std::string_view as_text(std::string_view bytes, std::string& scratch) {
  if (all_ascii(bytes) || vok_core::text::valid_utf8(bytes)) return bytes;
  scratch = vok_core::text::lossy_utf8(bytes);
  return scratch;
}

}  // namespace

Result<void> LineSplitter::feed(std::string_view chunk, const LineHandler& handler) {
  const bool ascii = all_ascii(chunk);
  auto text_of = [&](std::string_view line) { return ascii ? line : as_text(line, decoded_); };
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
  return handler(text::trim_end(as_text(line, decoded_)));
}

Result<void> for_each_line(http::Exchange& response, const LineHandler& handler) {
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
