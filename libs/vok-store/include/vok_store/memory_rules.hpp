// Project memory: `MemoryRecords` (store.memories()), and the decision of a person's review
// of a project memory.
//
// A topic is one line of 1 to 128 bytes without "|", a correction 1 to 2000 bytes; the
// source belongs to the project; at most one memory is in force per topic (topics compared
// without regard to ASCII case); a memory is replaced only by naming it; a project holds at
// most 512 pending or active memories. A record or a review is one immediate transaction,
// so two callers cannot break the rules between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vok_core/memory.hpp"
#include "vok_store/error.hpp"

namespace vok_store {

class Store;

enum class MemoryReview : std::uint8_t { Accept, Reject, Forget };

// The project memories of a store, a facet of its Store: valid while the store lives and
// stays where it is. Every operation is a blocking call under the store's connection lock.
class MemoryRecords {
 public:
  explicit MemoryRecords(const Store& store) : store_(&store) {}

  // Records a correction under `topic`, replacing the memory `replaces` names when given.
  StoreResult<vok_core::memory::ProjectMemory> record(
      std::string_view project_id, std::string_view topic, std::string_view correction,
      const vok_core::memory::MemorySource& source, std::optional<std::string_view> replaces) const;
  StoreResult<vok_core::memory::ProjectMemory> review(std::string_view project_id,
                                                      std::string_view memory_id,
                                                      MemoryReview decision,
                                                      std::string_view chat_id) const;
  StoreResult<vok_core::memory::ProjectMemory> get(std::string_view project_id,
                                                   std::string_view memory_id) const;
  StoreResult<std::vector<vok_core::memory::ProjectMemory>> list(std::string_view project_id) const;

 private:
  const Store* store_;
};

}  // namespace vok_store
