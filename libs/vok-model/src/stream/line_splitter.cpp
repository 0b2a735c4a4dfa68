// Line splitting of streamed bodies: lines wholly inside a received piece are handed on
// straight from it, and only a line that spans pieces is gathered in a buffer. The search
// for a line's end also notes whether the line has a byte above ASCII: a line without one
// is valid UTF-8 as it is, and only the others are checked.
#include "stream/line_splitter.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_model::stream {

namespace {

static_assert(std::endian::native == std::endian::little, "the line-end search reads words");

constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;

// The index of the first '\n' of s at or after `at`, s.size() if there is none; `high` tells
// whether a byte from `at` up to it (with it) is above ASCII. Lines are short: a word at a
// time, in the same pass, rather than a search for the end and a UTF-8 check after it.
std::size_t line_end(std::string_view s, std::size_t at, bool& high) {
  std::uint64_t seen = 0;
  for (; at + 8 <= s.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + at, 8);
    const std::uint64_t x = w ^ (kByteOnes * '\n');
    // A mark on each '\n' byte; marks above a marked byte can be wrong, the lowest never is.
    if (const std::uint64_t marks = (x - kByteOnes) & ~x & kByteHighs) {
      const auto bits = static_cast<unsigned>(std::countr_zero(marks)) + 1;  // through the '\n'
      const std::uint64_t upto = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
      high = ((seen | (w & upto)) & kByteHighs) != 0;
      return at + (bits - 1) / 8;
    }
    seen |= w;
  }
  for (; at < s.size() && s[at] != '\n'; ++at) seen |= static_cast<unsigned char>(s[at]);
  high = (seen & kByteHighs) != 0;
  return at;
}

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
    bool high = false;
    const std::size_t nl = line_end(chunk, start, high);
    if (nl == chunk.size()) {
      buffer_.assign(chunk.substr(start));
      break;
    }
    const std::string_view line = chunk.substr(start, nl + 1 - start);
    VOK_TRY(handler(strip_line_end(high ? as_text(line, decoded_) : line)));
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
