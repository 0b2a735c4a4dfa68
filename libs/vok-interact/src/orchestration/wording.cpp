// Small wordings the orchestration views share (see wording.hpp).
#include "vok_interact/orchestration/wording.hpp"

#include "vok_turn/fmt.hpp"

namespace vok_interact::orchestration {

std::string duration(std::uint64_t ms) {
  return vok_turn::fmt::millis(ms);
}

}  // namespace vok_interact::orchestration
