// CompactReport: what compacting a conversation did, shown to the person who asked for it.
// Sizes are estimated tokens (characters / 4, rounded up) of the conversation digest and of
// the research state's digest (6 items per section), before and after.
//
// JSON form, written only: all seven keys, always, in declaration order, as integers.
#pragma once

#include <cstdint>

#include "vok_core/json/declare.hpp"

namespace vok_runtime::session {

struct CompactReport {
  std::uint32_t conversation_before = 0;  // 0 when there was no digest
  std::uint32_t conversation_after = 0;   // 0 when there is none
  std::uint32_t state_before = 0;
  std::uint32_t state_after = 0;
  std::uint64_t turns_folded = 0;         // live turns moved into gists
  std::uint64_t gists_dropped = 0;        // gists removed by the gist limit
  std::uint64_t state_items_removed = 0;  // entries the research state's compaction removed

  friend bool operator==(const CompactReport&, const CompactReport&) = default;
};

VOK_JSON_CODEC(CompactReport);

}  // namespace vok_runtime::session
