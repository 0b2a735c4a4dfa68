// The wall clock in the unit the records keep.
#pragma once

#include <cstdint>

namespace vok_core::time {

// Milliseconds since the Unix epoch by the system clock; 0 for a clock set before 1970.
std::uint64_t now_ms();

}  // namespace vok_core::time
