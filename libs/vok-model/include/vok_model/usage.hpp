// Token counts of one model call. Travels in turn events and stored turn records as an
// object with all five keys in declared order; on reading, the cache counts default to 0.
// All counts zero and `measured` false means that no usage is known.
#pragma once

#include <cstdint>

#include "vok_core/json/declare.hpp"

namespace vok_model {

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  bool measured = false;  // the provider reported the counts
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;

  bool unknown() const {
    return !measured && prompt_tokens == 0 && completion_tokens == 0 && cached_tokens == 0 &&
           cache_write_tokens == 0;
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};
VOK_JSON_CODEC(Usage);

}  // namespace vok_model
