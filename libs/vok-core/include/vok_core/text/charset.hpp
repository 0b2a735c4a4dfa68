// Text in a named character set, made UTF-8. Answers from outside name their charset in a
// label ("windows-1252", "Shift_JIS", "koi8-r"); ICU's converters read it, matching labels
// as ICU matches converter names and aliases (letter case and punctuation aside).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vok_core::text {

// `bytes` decoded by the charset `label` names, as UTF-8: each sequence the charset cannot
// decode becomes one U+FFFD, and a label naming UTF-8 goes through `lossy_utf8`. None when
// no converter has that name (the empty label included): the caller chooses its fallback.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

}  // namespace vok_core::text
