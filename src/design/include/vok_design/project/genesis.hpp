// A design's genesis in the point form: an immutable copy of the (empty) document the design
// started with ("design.genesis_v2"), which fixes once where its history begins. It is
// written only by one of two batches, checked here as a whole before the batch is applied:
// a creation (the genesis, the design's first journal and the index with its new anchor)
// and a genesis recovery (the genesis of an existing design and the index, whose journal
// must begin at exactly that document).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"
#include "vok_design/model/document.hpp"

namespace vok_design::project {

inline constexpr std::size_t kMostGenesisBytes = 4096;

struct GenesisRecordV2 {
  std::uint8_t version = 1;
  std::string project_id;
  model::Document document;

  // Reads a stored genesis of `design_id` in `project_id`: its canonical bytes only, an
  // empty document.
  static Result<GenesisRecordV2> from_bytes(std::string_view bytes, std::string_view project_id,
                                            std::string_view design_id);
};
VOK_JSON_CODEC(GenesisRecordV2);

// Nothing when the batch is a sound creation (3 writes, 1 check) or, with `recovery`, a
// sound genesis recovery (2 writes, 2 checks) of `project_id`.
Status validate_genesis_batch(std::string_view project_id,
                              const std::vector<core_source::RecordWrite>& writes,
                              const std::vector<core_source::RecordCheck>& checks, bool recovery);

}  // namespace vok_design::project
