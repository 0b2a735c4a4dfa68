// One read of a render helper's output: a piece of at most `kOutputPiece` bytes appended to
// what came before, within a hard limit on the whole.
#pragma once

#include <cstddef>
#include <string>

#include "vok_design/error.hpp"

namespace vok_design_render {

inline constexpr std::size_t kOutputPiece = 16 * 1024;

enum class OutputRead { more, ended };

// Reads once from `fd` into `into`: `ended` at end of file, `more` otherwise (also when the
// read was interrupted or nothing was ready). More than `limit` bytes in all is "Renderer
// output exceeds limits"; a failed read is "Cannot read renderer output: {}".
vok_design::Result<OutputRead> read_output_piece(int fd, std::string& into, std::size_t limit);

}  // namespace vok_design_render
