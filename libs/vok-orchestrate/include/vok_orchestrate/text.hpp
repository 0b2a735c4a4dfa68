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

}  // namespace vok_orchestrate
