/*
 * Turns a single read into `more`, `ended` or an error; the caller loops until `ended`.
 */
#include "render/output.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace vok_design_render {

vok_design::Result<OutputRead> read_output_piece(int fd, std::string& into, std::size_t limit) {
  char piece[kOutputPiece];
  const ssize_t r = ::read(fd, piece, sizeof piece);
  if (r < 0) {
    if (errno == EINTR || errno == EAGAIN) return OutputRead::more;
    return std::unexpected(
        vok_design::Error(fmt::format("Cannot read renderer output: {}", std::strerror(errno))));
  }
  if (r == 0) return OutputRead::ended;
  // Checked before appending: with a limit of 100 and 90 bytes held, 10 more fit, while 11 fail
  // and leave `into` unchanged.
  if (into.size() + static_cast<std::size_t>(r) > limit)
    return vok_design::fail("Renderer output exceeds limits");
  into.append(piece, static_cast<std::size_t>(r));
  return OutputRead::more;
}

}  // namespace vok_design_render
