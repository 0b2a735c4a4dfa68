// MobileError (error.hpp).
#include "vok_mobile/error.hpp"

#include <cerrno>

namespace vok_mobile {

bool MobileError::address_in_use() const {
  return io_ && io_->os_error() == EADDRINUSE;
}

}  // namespace vok_mobile
