// The wording of numbers and texts wherever a person reads them: how long ago something
// happened, a text cut to a width on one line, a duration and a token count. Pure functions
// of their arguments (`ago` without a `now` reads the clock); none fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vok_core/text/clip.hpp"
#include "vok_core/time/date_time.hpp"

namespace vok_turn::fmt {

// The time from `then` to now, as instants: "just now" under a minute or in the future, then
// "{}m ago", "{}h ago" or "{}d ago" in whole units.
std::string ago(const vok_core::time::DateTime& then);
std::string ago(const vok_core::time::DateTime& then, const vok_core::time::DateTime& now);

// The words of `text` (split at runs of Unicode white space) joined with single blanks; when
// that has more than `max` characters (Unicode scalar values), its first max - 1 characters
// and "…", so the result never has more than `max` characters ("…" alone for a max of 0 or
// 1 when the text is longer).
inline constexpr vok_core::text::Clip clip{.space = vok_core::text::Clip::Space::flatten,
                                           .mark_counts = true};

// "{}ms" below 1000, else the seconds with one decimal and "s" (2500 gives "2.5s").
std::string millis(std::uint64_t ms);

// The count in digits below 1000; "{:.1f}k" of the thousands below 10,000; "{:.0f}k" from
// there on (1234 gives "1.2k", 12345 "12k"). Ties round to the even digit.
std::string tokens(std::uint64_t count);

}  // namespace vok_turn::fmt
