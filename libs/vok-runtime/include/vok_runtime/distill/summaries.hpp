// The summaries the turn loop makes itself when no tool's distiller answers: the common
// result shapes recognised by the verb of the action name, the generic summary of any
// output, and the shortening of texts they share. The model reads these texts, so they are
// fixed strings; each reads the output leniently (a missing or mistyped member reads as
// empty text or a default) and none fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"
#include "vok_runtime/distill/distiller.hpp"

namespace vok_runtime::distill {

// The common result shapes, by the verb of the action (its name after the first "."):
// read; list, ls; grep, search; edit, write, apply; exec, run; diff. None for any other
// verb, for an output that is not an object, or when the shape's members are missing.
std::optional<Distilled> distill_common(std::string_view action,
                                        const vok_core::json::Value& output);

// Whether the generic summary shows small arrays inline: VOK_INLINE_ROWS, on unless it is
// exactly "0".
bool inline_rows_from(const vok_os::env::Vars& vars);

// The fallback summary of any output; its identifiers are always empty. Null gives "output
// recorded"; a value that is not an object its compact JSON shortened to 200 characters; an
// object up to six of its first members ("key=value", arrays inline up to 400 bytes when
// `inline_rows`, else "key=N items" with a note on how to read the rows).
Distilled generic_summary(const vok_core::json::Value& output, bool inline_rows);

// The text's first n characters (Unicode scalar values) followed by "…" when it has more
// than n; otherwise the text unchanged.
std::string shorten(std::string_view text, std::size_t n);

}  // namespace vok_runtime::distill
