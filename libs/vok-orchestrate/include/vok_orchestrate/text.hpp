// The small text helpers every part of the orchestrator uses for bounded display texts and
// for names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"
#include "vok_core/text/clip.hpp"

namespace vok_orchestrate {

// `text` trimmed of white space at both ends and, when more than `limit` characters remain,
// its first `limit` characters followed by "…". The orchestrator's clip of briefs, summaries,
// goals and titles.
inline constexpr vok_core::text::Clip clip{.space = vok_core::text::Clip::Space::trim};

// A copy of `value` at every depth with its strings clipped to 200 characters and its arrays
// cut to their first 20 elements; object members, numbers, flags and null kept. A call's
// input as a step shows it.
vok_core::json::Value clip_strings(const vok_core::json::Value& value);

// Whether `name` may name an agent or a group: 1 to 64 bytes of ASCII letters, digits, "-",
// "." and "_".
bool valid_name(std::string_view name);

// At most `max_bytes` bytes, not blank (Unicode White_Space only), and no control character
// (U+0000 to U+001F, U+007F to U+009F).
bool bounded(std::string_view text, std::size_t max_bytes);

// The identifying texts of what starts an execution (a run's origin, a schedule's manual run):
// each `bounded` to 256 bytes, else refused with this text.
inline constexpr std::size_t kMaxTriggerText = 256;
inline constexpr std::string_view kUnboundedTrigger =
    "an execution needs a bounded trigger identity";

}  // namespace vok_orchestrate
