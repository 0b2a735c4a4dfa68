/*
 * Builds a server error from an I/O failure, reading its message before moving it.
 */
#include "vok_server/error.hpp"

namespace vok_server {

ServerError ServerError::io(const std::string& context, vok_os::IoError e) {
  ServerError out(Kind::io, context + ": " + e.message());
  out.io_ = std::move(e);
  return out;
}

}  // namespace vok_server
