// Text helpers shared by the adapters: trimming Unicode white space (the White_Space
// property, as vendors' texts may carry any of it) and cutting to a number of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok_model::text {

std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim_start(std::string_view s);
// The first `n` Unicode scalar values of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n);
// Every occurrence of `needle` (not empty) replaced by `with`.
std::string replace_all(std::string_view s, std::string_view needle, std::string_view with);

}  // namespace vok_model::text
