// Where the scene reader stopped, as the line and column of the request text: the text is
// walked again, numbering its values in the order the JSON reader numbers its nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok_blender::scene::detail {

// A member of an object named by its key as written, and which of the members so named it is
// (0 the first, 1 the second).
struct Member {
  std::string_view key;
  int nth = 0;
};

// " at line {} column {}" just after the value numbered `node` (0 the whole text, then each
// value before the values inside it) of a text the JSON reader accepted; with `member`, just
// after that member's key when the value is an object holding it.
std::string after_value(std::string_view text, std::uint32_t node,
                        std::optional<Member> member = std::nullopt);

// " at line {} column {}" of the byte at `offset` (the text's size: just past its end).
std::string at_byte(std::string_view text, std::size_t offset);

}  // namespace vok_blender::scene::detail
