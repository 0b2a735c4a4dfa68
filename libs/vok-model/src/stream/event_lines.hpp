// The lines of a streamed answer as a fold reads them, for the line splitter: server-sent
// events (a "data:" line's payload, trimmed, unless empty or "[DONE]"; other lines passed
// over) and newline-delimited JSON (every line not blank). Both read an event of the fold's
// last shape straight from the piece (`read_lines`), with the empty lines after it, so such an
// event's bytes are read once; any other line is cut by the splitter and handed on.
#pragma once

#include <cstddef>
#include <string_view>

#include "vok_core/text/unicode.hpp"
#include "vok_model/provider.hpp"

namespace vok_model::stream {

namespace detail {

// The end of the empty lines ("\r"s and a '\n' each) at the start of s from `at`.
inline std::size_t past_empty_lines(std::string_view s, std::size_t at) {
  for (std::size_t i = at; i < s.size(); ++i) {
    if (s[i] == '\n')
      at = i + 1;
    else if (s[i] != '\r')
      break;
  }
  return at;
}

}  // namespace detail

template <class Fold>
class SseEvents {
 public:
  SseEvents(Fold& fold, const OnText& on_text) : fold_(fold), on_text_(on_text) {}

  Result<void> operator()(std::string_view line) {
    if (!line.starts_with("data:")) return {};
    const std::string_view payload = vok_core::text::trim_white_space(line.substr(5));
    if (payload.empty() || payload == "[DONE]") return {};
    return fold_.feed_text(payload, on_text_);
  }

  Result<std::size_t> read_lines(std::string_view rest) {
    if (!rest.starts_with("data:")) return 0;
    std::size_t at = 5;
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
    const std::size_t event = VOK_TRY(fold_.fold_line(rest.substr(at), on_text_));
    if (event == 0) return 0;
    return detail::past_empty_lines(rest, at + event);
  }

 private:
  Fold& fold_;
  const OnText& on_text_;
};

template <class Fold>
class NdjsonLines {
 public:
  NdjsonLines(Fold& fold, const OnText& on_text) : fold_(fold), on_text_(on_text) {}

  Result<void> operator()(std::string_view line) {
    if (vok_core::text::trim_white_space(line).empty()) return {};
    return fold_.feed_text(line, on_text_);
  }

  Result<std::size_t> read_lines(std::string_view rest) {
    const std::size_t event = VOK_TRY(fold_.fold_line(rest, on_text_));
    if (event == 0) return 0;
    return detail::past_empty_lines(rest, event);
  }

 private:
  Fold& fold_;
  const OnText& on_text_;
};

}  // namespace vok_model::stream
