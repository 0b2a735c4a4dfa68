// The point design's transaction engine, `GuardedProject`: the operations that bind a
// design's stored journal to the evidence its index entry pins (the journal's digest, the
// published file's digest and the archive root), and that prove an identity new or a receipt
// archived. They take no lock and write nothing; the engine's locked steps call them between
// their phases.
//
// Every archive lookup of one call shares one read context: a cache of verified nodes (8,192
// nodes, 8 MiB) and a byte budget of 256 MiB per run of 64 lookups.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vok_design/auth_map/maps.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/transitions.hpp"

namespace vok_design::project {

inline constexpr std::uint64_t kLookupsPerBudget = 64;

struct GuardedProject {
  // The archive node reader of a project: the binding proved, then the node read.
  static auth_map::NodeReader load_v2_journal(const core_source::CoreSource& source,
                                              std::string_view project_id);
  // Parses a design's stored journal and proves it the journal its anchor and archive
  // describe.
  static Result<V2Journal> load_v2_journal_with_reader(const core_source::CoreSource& source,
                                                       std::string_view project_id,
                                                       std::string_view document_id,
                                                       const DocumentAnchor& anchor,
                                                       std::string_view journal_bytes,
                                                       const auth_map::NodeReader& read);
  // Nothing when none of `claims` was ever claimed in the design's archive.
  static Status verify_v2_new_claims(const core_source::CoreSource& source,
                                     std::string_view project_id, std::string_view document_id,
                                     const DocumentAnchor& anchor, const history::ClaimSet& claims);
  // Nothing when the design's archive holds exactly `expected` under `transaction_id`.
  static Status verify_v2_archived_receipt(const core_source::CoreSource& source,
                                           std::string_view project_id, const Documents& documents,
                                           std::string_view document_id,
                                           std::string_view transaction_id,
                                           const history::Receipt& expected);
};

}  // namespace vok_design::project
