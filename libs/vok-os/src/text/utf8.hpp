// The little UTF-8 handling this layer needs: stepping through code points, validity, and
// lossy decoding that replaces every invalid sequence with U+FFFD (one replacement per
// maximal invalid prefix, as the Unicode standard recommends).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vok_os::text {

// One step of decoding: the code point and its length in bytes. An invalid sequence gives
// `valid` false and the length of its maximal invalid prefix (at least 1).
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};

CodePoint decode_at(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);
std::string from_utf8_lossy(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);

}  // namespace vok_os::text
