// The byte classes of the query syntax, shared by the query checks and the query analyser.
#pragma once

namespace vok_store::index {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// The bytes of a field name in `name:value`.
inline bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace vok_store::index
