// Upper-casing the first character of a text, for words shown to people ("Python ",
// "Web on port 3000").
#pragma once

#include <string>
#include <string_view>

namespace vok_core::text {

// `s` with its first character upper-cased by the full Unicode mapping of that one character
// (which may give several: "ß" becomes "SS"), independent of any locale; the rest unchanged.
std::string upper_first(std::string_view s);

}  // namespace vok_core::text
