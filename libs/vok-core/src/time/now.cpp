// The wall clock; see now.hpp.
#include "vok_core/time/now.hpp"

#include <chrono>

namespace vok_core::time {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vok_core::time
