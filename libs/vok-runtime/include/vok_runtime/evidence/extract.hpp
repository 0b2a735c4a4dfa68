// Reading exact parts of one stored call output back for the model (the reader behind the
// `get_evidence` meta-tool). `extract` walks a dotted path, filters by a text, pages by
// offset and limit, and always answers with a text small enough for the prompt:
//   - a numbered listing holds at most 6000 bytes (header and item lines together);
//   - a JSON rendering or a list of matching members is clipped to 6000 characters;
//   - one item or member is shown on one line of at most 400 characters;
//   - arrays in a JSON rendering keep at most `limit` elements.
// Nothing here fails: a path that does not resolve and a filter that matches nothing are
// answered with texts that tell the model what to try instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"
#include "vok_core/text/clip.hpp"

namespace vok_runtime::evidence {

inline constexpr std::size_t kAnswerClipChars = 6000;
inline constexpr std::size_t kListingBudgetBytes = 6000;
inline constexpr std::size_t kItemLineChars = 400;
inline constexpr std::uint64_t kDefaultLimit = 40;

// What to read of one output.
struct EvidenceQuery {
  std::optional<std::string> path;   // dotted; none or empty: the whole output
  std::optional<std::string> match;  // none or blank: no filter
  std::uint64_t offset = 0;
  std::uint64_t limit = kDefaultLimit;

  // From a call input's "path", "match" (texts), "offset" and "limit" (unsigned integers);
  // a missing or mistyped member takes its default.
  static EvidenceQuery from_input(const vok_core::json::Value& input);
};

// The requested part of `output` as text for the model.
std::string extract(const vok_core::json::Value& output, const EvidenceQuery& query);

// A numbered listing of the items that contain `needle` (lower-case; none: every item),
// paged by offset and limit, each item shown by its position in the whole list.
std::string window(std::span<const vok_core::json::Value> items,
                   std::optional<std::string_view> needle, std::uint64_t offset,
                   std::uint64_t limit);

// A copy of `value` whose arrays keep their first `limit` elements, followed by a text
// element that says how many were dropped.
vok_core::json::Value cap_arrays(const vok_core::json::Value& value, std::uint64_t limit);

// The text cut to the answer clip, with a note on how to narrow the read when it was cut.
inline constexpr vok_core::text::Clip clip{
    .limit = kAnswerClipChars, .mark = "\n\u2026 (truncated; narrow with `path` or `match`)"};

// A JSON string's own text; any other value's compact JSON.
std::string text_of(const vok_core::json::Value& value);

// `text_of` on one line (line feeds become blanks), cut to 400 characters with "…".
std::string one_line(const vok_core::json::Value& value);

}  // namespace vok_runtime::evidence
