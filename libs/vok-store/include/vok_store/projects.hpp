// The statistics of one project that the store sums from stored lengths, without reading
// any record JSON.
#pragma once

#include <cstdint>

namespace vok_store {

struct ProjectStats {
  std::int64_t invocations = 0;        // number of the project's invocations
  std::int64_t invocation_output = 0;  // sum of their output lengths (bytes)
  std::int64_t evidence_cards = 0;     // number of its evidence cards
  std::int64_t evidence_text = 0;      // sum of their text lengths
  std::int64_t artifacts = 0;          // number of its artifacts
  friend bool operator==(const ProjectStats&, const ProjectStats&) = default;
};

}  // namespace vok_store
