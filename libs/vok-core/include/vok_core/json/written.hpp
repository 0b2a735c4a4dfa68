// JSON text already written, held in a value where one element goes: a view that shows a
// stored document whole (a task's logged events) copies the document's bytes into its answer
// instead of reading them into a value and writing the value out again.
//
// The compact writer (every text writer: json::dump, to_text, the byte-limited and counting
// sinks) copies a written element's bytes as they are, with the separators around it; the
// value writer keeps the element as it is. The text must be one JSON document in the
// writer's own form (compact, its escaping and number layout) and valid UTF-8: the writer
// neither checks nor repairs it, so it comes from the system's own writer (a stored row the
// caller has just read strictly) and never straight from outside. Anything else that reads
// a value (the codecs, equality, the library's own dump) sees no JSON in it: hold written
// elements only in an answer on its way to be written.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vok_core/json/value_decl.hpp"

namespace vok_core::json {

// A value holding `text` as written.
Value written(std::string_view text);
// The same for text already made as the value's bytes, taken without a copy: a view that
// writes a long text straight into them spares copying megabytes once more.
Value written(std::vector<std::uint8_t>&& bytes);
// The text a written value holds; none for any other value.
std::optional<std::string_view> written_text(const Value& v);

}  // namespace vok_core::json
