// Bounded display texts: a text cut to a number of characters with a mark where it was cut.
// Each place that clips names its rule once (a `Clip` constant: how white space is treated,
// the mark, whether the mark counts toward the limit) and calls it with a text, or with a
// text and a limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok_core::text {

struct Clip {
  enum class Space {
    keep,             // the text as it is
    trim,             // white space at both ends removed
    flatten,          // runs of white space one space, none at the ends
    show_line_feeds,  // "\n" written as "⏎", an ill-formed sequence as U+FFFD
  };

  std::size_t limit = 0;  // the characters kept when called with a text alone
  std::string_view mark = "\u2026";
  Space space = Space::keep;
  bool mark_counts = false;  // the mark is one of the `limit` characters

  // The text after `space` when it has at most `chars` characters (an ill-formed sequence
  // counts one); otherwise its first `chars` characters (less the mark's characters
  // when `mark_counts`, never below none) followed by `mark`.
  std::string operator()(std::string_view text, std::size_t chars) const;
  std::string operator()(std::string_view text) const { return (*this)(text, limit); }
};

}  // namespace vok_core::text
