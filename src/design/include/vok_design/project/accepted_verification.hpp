// The checks of kept proposals made before a changed legacy control record is persisted: each
// design's journal read through the record source and held to its anchor (at most 256 MiB of
// journals per verification), and, where the design has an archive, the archived receipt of
// the proposal read back and compared with the journal's.
#pragma once

#include <cstdint>
#include <string>

#include "vok_design/auth_map/maps.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/project/index.hpp"

namespace vok_design::project {

inline constexpr std::uint64_t kMostVerifiedJournalBytes = 268'435'456;

// The two hooks of `Control::verify_all_accepted_with` when a control record is persisted.
// They refer to the source, the index, the reader, the map and the byte total, which must
// outlive them; `total` starts at 0 for each verification.
struct PersistHooks {
  control::JournalLoader load;
  control::ReceiptCheck check;
};
PersistHooks persist_hooks(const core_source::CoreSource& source, const ProjectIndex& index,
                           const auth_map::NodeReader& read, auth_map::VerifiedReadMap& map,
                           std::uint64_t& total);

}  // namespace vok_design::project
