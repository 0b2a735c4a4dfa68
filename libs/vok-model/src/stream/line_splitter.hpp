// Cuts a streamed response body into lines as the bytes arrive, whatever the chunk
// boundaries: each line is decoded as UTF-8 (invalid sequences replaced), stripped of
// trailing "\r" and "\n", and handed on; a last line without a line feed is handed on at
// the end with all trailing white space removed. Empty lines are handed on too.
//
// The handler is any callable taking the line and answering Result<void>: the splitter is a
// template over it, so that a fold's per-line code is compiled into the splitting loop rather
// than called through a type-erased function for each of the hundreds of thousands of lines
// of an answer.
//
// A handler may also read lines straight from the piece (`ReadsLines`): before it cuts a line
// out of a piece, the splitter offers the handler the piece from that line's start, and the
// handler answers how many bytes it has handled as whole lines (each through its '\n', each
// handled as the splitter would have handed it on), or 0 to have the line cut and handed on
// as usual. A fold that recognises its event where it starts this way reads the event's bytes
// once, instead of once for the line's end and again for the event.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vok_model/provider.hpp"
#include "vok_net/http/client.hpp"

namespace vok_model::stream {

using LineHandler = std::function<Result<void>(std::string_view line)>;

// A line handler that can also read whole lines from the start of `rest`, the rest of a piece
// from a line's start: it answers the bytes it handled, each line through its '\n', or 0.
template <class Handler>
concept ReadsLines = requires(Handler& h, std::string_view rest) {
  { h.read_lines(rest) } -> std::same_as<Result<std::size_t>>;
};

namespace detail {

static_assert(std::endian::native == std::endian::little, "the line-end search reads words");

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;

// The index of the first '\n' of s at or after `at`, s.size() if there is none; `high` tells
// whether a byte from `at` up to it (with it) is above ASCII. Lines are short: sixteen bytes or
// a word at a time, in the same pass, rather than a search for the end and a UTF-8 check after
// it.
inline std::size_t line_end(std::string_view s, std::size_t at, bool& high) {
  std::uint64_t seen = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step where the processor has the vector compare: a mask of the line feeds
  // and, free with it, a mask of the bytes above ASCII (their top bits).
  const __m128i feeds = _mm_set1_epi8('\n');
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    const auto marks = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feeds)));
    const auto tops = static_cast<std::uint32_t>(_mm_movemask_epi8(v));
    if (marks != 0) {
      const auto first = static_cast<unsigned>(std::countr_zero(marks));
      high = seen != 0 || (tops & ((2u << first) - 1)) != 0;  // through the '\n'
      return at + first;
    }
    if (tops != 0) seen = kByteHighs;
  }
#endif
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

// The line without its end ("\n" and any "\r" before it): two byte tests, where a trim by
// character set searches the set for every byte.
inline std::string_view strip_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A line without its '\n', without the "\r"s before it.
inline std::string_view strip_returns(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The line as valid UTF-8: the bytes themselves when they are, else a repaired copy.
std::string_view as_text(std::string_view bytes, std::string& scratch);
std::string_view trim_end(std::string_view s);
}  // namespace detail

class LineSplitter {
 public:
  // Feeds one chunk; stops at the handler's first error.
  template <class Handler>
  Result<void> feed(std::string_view chunk, Handler&& handler);
  // Hands on what is left after the last line feed.
  template <class Handler>
  Result<void> finish(Handler&& handler);

 private:
  std::string buffer_;   // the start of a line that spans pieces
  std::string line_;     // that line once whole
  std::string decoded_;  // a line repaired to valid UTF-8
};

template <class Handler>
Result<void> LineSplitter::feed(std::string_view chunk, Handler&& handler) {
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
    VOK_TRY(handler(detail::strip_line_end(detail::as_text(line_, decoded_))));
    start = nl + 1;
  }
  while (start < chunk.size()) {
    if constexpr (ReadsLines<std::remove_cvref_t<Handler>>) {
      if (const std::size_t read = VOK_TRY(handler.read_lines(chunk.substr(start))); read != 0) {
        start += read;
        continue;
      }
    }
    bool high = false;
    const std::size_t nl = detail::line_end(chunk, start, high);
    if (nl == chunk.size()) {
      buffer_.assign(chunk.substr(start));
      break;
    }
    // Without its '\n', the first of the piece from `start`: only "\r"s can end it.
    const std::string_view line = chunk.substr(start, nl - start);
    VOK_TRY(handler(detail::strip_returns(high ? detail::as_text(line, decoded_) : line)));
    start = nl + 1;
  }
  return {};
}

template <class Handler>
Result<void> LineSplitter::finish(Handler&& handler) {
  if (buffer_.empty()) return {};
  std::string line = std::move(buffer_);
  buffer_.clear();
  return handler(detail::trim_end(detail::as_text(line, decoded_)));
}

// Calls `piece` with each piece of the body of `response` as it arrives; a body read failure
// is an Http error, and `piece`'s first error ends the reading with that error. A body past
// resilience::kMaxReplyBytes in all is a body error ("the body is larger than {limit} bytes"),
// the piece that would pass the cap not handed on.
Result<void> for_each_piece(vok_net::http::Response& response,
                            const std::function<Result<void>(std::string_view piece)>& piece);

// Reads the whole body of `response` and calls `handler` once per line. A body read
// failure is an Http error.
template <class Handler>
Result<void> for_each_line(vok_net::http::Response& response, Handler&& handler) {
  LineSplitter splitter;
  VOK_TRY(for_each_piece(response,
                         [&](std::string_view piece) { return splitter.feed(piece, handler); }));
  return splitter.finish(handler);
}

}  // namespace vok_model::stream
