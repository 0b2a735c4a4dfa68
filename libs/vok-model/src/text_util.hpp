// Text helpers shared by the adapters that the system's text toolkit (vok_core::text) does
// not hold.
#pragma once

#include <string>
#include <string_view>

namespace vok_model::text {

// Every occurrence of `needle` (not empty) replaced by `with`.
std::string replace_all(std::string_view s, std::string_view needle, std::string_view with);

}  // namespace vok_model::text
