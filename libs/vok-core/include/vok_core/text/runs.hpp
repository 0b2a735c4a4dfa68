// Scanning a text's runs of letters and digits without building a list of them, for scans
// over long texts that look at each word once (split_alphanumeric lists the same runs).
#pragma once

#include <cstddef>
#include <string_view>

#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_core::text {

// Calls `visit(run)` for each run split_alphanumeric lists, in order: the runs of
// alphanumeric characters of `s`, without empty runs. ASCII is told apart inline, the common
// case of every scan; an ill-formed sequence counts as U+FFFD, which splits.
template <class F>
void for_each_alphanumeric_run(std::string_view s, F&& visit) {
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const auto byte = static_cast<unsigned char>(s[i]);
    bool alphanumeric;
    if (byte < 0x80) {
      ++i;
      alphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                     (byte >= 'a' && byte <= 'z');
    } else {
      alphanumeric = is_alphanumeric(next_scalar(s, i));
    }
    if (!alphanumeric) {
      if (in_word) visit(s.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = at;
    }
  }
  if (in_word) visit(s.substr(start));
}

}  // namespace vok_core::text
