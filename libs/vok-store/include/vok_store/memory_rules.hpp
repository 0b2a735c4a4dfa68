// The decision of a person's review of a project memory.
#pragma once

#include <cstdint>

namespace vok_store {

enum class MemoryReview : std::uint8_t { Accept, Reject, Forget };

}  // namespace vok_store
