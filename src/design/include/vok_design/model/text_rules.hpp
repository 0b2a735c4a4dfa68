// The three text rules every design record uses for its identities and labels. They are
// yes-or-no predicates: the caller chooses the message ("Invalid page name", "Invalid asset
// metadata" ...).
//   id:   1 to 128 bytes, each an ASCII letter, digit, '-' or '_'; compared byte for byte.
//   name: at most 512 bytes as stored, not blank after trimming Unicode white space, no code
//         point below U+0020 nor from U+007F to U+009F (stored untrimmed).
//   path: a project-relative path of 1 to 240 bytes without NUL, ':' or '\', whose
//         '/'-separated segments are all non-empty and neither "." nor "..".
#pragma once

#include <cstddef>
#include <string_view>

namespace vok_design::model {

bool id(std::string_view text);
bool name(std::string_view text);
bool path(std::string_view text);

// "#" and exactly 6 or 8 hexadecimal digits of either case.
bool color(std::string_view text);

// Exactly 64 hexadecimal digits of either case.
bool hex_digest(std::string_view text);

// 1 to `most` bytes with no code point below U+0020 nor from U+007F to U+009F (an artifact id).
bool label(std::string_view text, std::size_t most);

}  // namespace vok_design::model
