// The byte classes of the query syntax, shared by the query checks and the query analyser.
#pragma once

#include "vok_core/text/ascii.hpp"

namespace vok_store::index {

// ASCII white space.
inline bool is_blank(char c) {
  return vok_core::text::is_ascii_white_space(c);
}
// The bytes of a field name in `name:value`.
inline bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_name_byte(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

}  // namespace vok_store::index
