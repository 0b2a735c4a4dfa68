// MobileError (error.hpp).
#include "vok_mobile/error.hpp"

#include <cerrno>

#include "server_error.hpp"

namespace vok_mobile {

// Turns a client server error into a MobileError that keeps its I/O error, from which
// address_in_use can recognise EADDRINUSE.
bool MobileError::address_in_use() const {
  return io_ && io_->os_error() == EADDRINUSE;
}

namespace detail {

MobileError from_server(const vok_server::ServerError& e) {
  if (e.io_error()) {
    MobileError out(*e.io_error());
    // The message is added only where it differs from the I/O error's own text.
    return e.message() == e.io_error()->message() ? out
                                                  : MobileError::io(e.message(), *e.io_error());
  }
  return MobileError(e.message());
}

}  // namespace detail

}  // namespace vok_mobile
