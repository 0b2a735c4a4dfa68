// The one gate every step of a legacy publication passes: the pending publication is derived
// again from first principles and accepted only if the records read now are the ones it names
// (by digest), replaying its action on the published journal and control gives exactly the
// candidates, every kept proposal of both control records is still backed by its journal and
// archive, and, for a design with an archive, the manifest rebuilt from the replay has the
// recorded digest and fits the recorded checkpoint. It writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/error.hpp"
#include "vok_design/project/index.hpp"

namespace vok_design::project {

// The bytes of a design's "design.journal" record of the same project.
using JournalReader = std::function<Result<std::string>(const std::string& document_id)>;

// What swapping the design files and staging the archive need, from validated records only.
struct ValidatedPublication {
  std::optional<archive::TransactionManifest> manifest;  // present exactly with an archive
  std::string published_name;
  std::string staged_name;
  std::string old_file_digest;
  std::string new_file_digest;

  // Swaps the staged candidate with the published file (the swap checks the candidate).
  vok_core::Expected<atomic::ExchangeResult, atomic::ExchangeError> exchange(
      const vok_os::fs::File& project_dir) &&;
};

// Validates the loaded project's pending publication with the pending design's journal, the
// candidate journal and control records as read now, other designs' journals through
// `journals` and archive nodes through `nodes` (every read within one 256 MiB budget). Nodes
// held in `known` (read by earlier runs of the same store binding) are walked and checked
// without being read again, and charged to the budget as their reads would be.
Result<ValidatedPublication> validate_pending_with_archive(const LoadedProject& project,
                                                           std::string_view journal_bytes,
                                                           std::string_view candidate_journal_bytes,
                                                           std::string_view candidate_control_bytes,
                                                           const JournalReader& journals,
                                                           const auth_map::NodeReader& nodes,
                                                           const auth_map::KnownNodes& known = {});

}  // namespace vok_design::project
