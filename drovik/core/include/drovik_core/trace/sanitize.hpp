// What a trace keeps of an event's fields. Traces are written to disk and may be read by
// someone other than the person whose desktop was automated, so the value of every field
// whose name marks it as carrying screen or typed content (names, titles, values, labels,
// texts, URLs, queries, secrets...) is replaced by {"redacted": true}; null stays null. The
// decision is made by the key alone, never by content. Trace messages (the "message" fields
// of errors) carry such content inside their text too ("Multiple windows have the exact title
// 'Report'"): their quoted segments are redacted as well.
#pragma once

#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"

namespace drovik_core::trace {

vok_core::json::Value sanitize_trace_value(vok_core::json::Value value);
bool is_sensitive_trace_key(std::string_view key);
vok_core::json::Value redacted_value(vok_core::json::Value value);
// The text with everything between its first opening quote and its last closing quote
// replaced by "[redacted]" (the two quotes kept), so a quoted title that holds quotes of its
// own leaks nothing (text between two quoted segments is hidden with them). A quote (single
// or double) opens where no letter or digit precedes it and closes where none follows it; an
// apostrophe inside a word is text. An opening quote with no closing quote after it hides the
// rest of the text.
std::string redact_quoted(std::string_view text);

}  // namespace drovik_core::trace
