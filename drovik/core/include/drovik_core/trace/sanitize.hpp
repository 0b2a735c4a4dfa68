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
// The text with every segment between a pair of single or double quotes replaced by
// "[redacted]" (the quotes kept); a quote without its pair leaves the rest as it is.
std::string redact_quoted(std::string_view text);

}  // namespace drovik_core::trace
