// The one-line text by which a person recognises a tool call in an approval request:
// the action name and its first arguments, each value cut short.
//
//   preview_call("a.b", {"path": "x.md", "text": "one\ntwo", "n": 5})
//     == R"(a.b(path="x.md", text="one⏎two", n=5))"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"
#include "vok_core/text/clip.hpp"

namespace vok_runtime::approval {

// `text` on one line and at most `max` characters (Unicode scalar values): every line feed
// shows as "⏎" (U+23CE), and a text longer than `max` keeps its first `max` characters
// followed by "…" (U+2026). An ill-formed UTF-8 sequence counts as one character and shows
// as U+FFFD, so the result is always valid UTF-8. Costs at most `max` characters of work.
inline constexpr vok_core::text::Clip clip{.space = vok_core::text::Clip::Space::show_line_feeds};

// The action name, "(", the call's arguments, ")". The arguments are the first four members
// of an object input in the order the model wrote them, each as key=value: a string between
// double quotes (clipped to 48 characters, not escaped), any other value as its compact JSON
// text clipped to 48 characters; joined by ", ", followed by ", …" when the object has more
// members. An input that is not an object, or an empty one, gives "()".
std::string preview_call(std::string_view action, const vok_core::json::Value& input);

struct ApprovalRequest;

// `request` as it may be stored or leave the runtime (a stored trace, a kept grant's preview,
// a notice on the person's phones): credentials scrubbed from its input, summary, class and
// target, and its preview made again from the scrubbed input. The preview is clipped, so
// scrubbing it afterwards could miss a key the clip cut short of its shape. The person's own
// card keeps the request as asked.
ApprovalRequest scrubbed(const ApprovalRequest& request);

}  // namespace vok_runtime::approval
