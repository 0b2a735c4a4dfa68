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
#include <vector>

#include "vok_design/auth_map/maps.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/index.hpp"
#include "vok_design/project/transitions.hpp"
#include "vok_design/project/write_errors.hpp"

namespace vok_design::project {

inline constexpr std::uint64_t kLookupsPerBudget = 64;
inline constexpr std::uint64_t kMostListed = 100;

// One committed state of a point design: its current document and the newest undo and redo
// entries' transaction ids.
struct V2Snapshot {
  model::Document document;
  std::optional<std::string> undo_target;
  std::optional<std::string> redo_target;
};

// Whether the design tool is offered to agents in a point project, and the authority's
// generation.
struct V2Availability {
  bool available = false;
  std::uint64_t generation = 0;
};

// What one transition of a point design gives: the stored receipt of the very same request
// applied before, or the change to publish.
struct V2Replayed {
  history::Receipt receipt;
};
struct V2Applied {
  history::Receipt receipt;
  V2Journal journal;
  history::ClaimSet claims;  // the object identities the change uses for the first time
};
using V2JournalTransition = std::variant<V2Replayed, V2Applied>;

struct GuardedProject {
  using Written = vok_core::Expected<bool, RecordWriteError>;
  template <class T>
  using Outcome = vok_core::Expected<T, RecordWriteError>;

  // A snapshot read in two locked phases around the unlocked journal and file reads, so that
  // it belongs to one committed state ("Design changed; retry" otherwise).
  static Outcome<V2Snapshot> read_v2_snapshot(const core_source::CoreSource& source,
                                              std::string_view project_id,
                                              std::string_view document_id, bool require_enabled);
  static Outcome<model::Document> read_v2_document(const core_source::CoreSource& source,
                                                   std::string_view project_id,
                                                   std::string_view document_id,
                                                   bool require_enabled);
  // At most `limit` (1 to 100) designs whose ids come after `after`, in id order.
  static Outcome<std::vector<vok_core::json::Value>> list_v2_designs(
      const core_source::CoreSource& source, std::string_view project_id,
      const std::optional<std::string>& after, std::uint64_t limit, bool require_enabled);
  static Outcome<V2Availability> v2_enabled_snapshot(const core_source::CoreSource& source,
                                                     std::string_view project_id);
  // The `terminal` flag of a stored point index.
  static Result<bool> v2_index_terminal(std::string_view index_bytes, std::string_view project_id);
  // Writes the disabled authority and empty index a point project starts with: true when
  // written, false when one of them existed.
  static Written initialize_v2_disabled(const core_source::CoreSource& source,
                                        std::string_view project_id);

  // The next journal of a design after `transition`, or the receipt of the same transition
  // applied before; reads only the design's archive.
  static Result<V2JournalTransition> apply_v2_transition(const core_source::CoreSource& source,
                                                         std::string_view project_id,
                                                         const DocumentAnchor& anchor,
                                                         const V2Journal& journal,
                                                         const V2Transition& transition);

  // The raw bytes of the record closing `transaction_id` of the design (recovered or
  // abandoned), checked, or nothing. The caller holds the guard.
  static Outcome<std::optional<std::string>> read_v2_recovery_identity(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view document_id, std::string_view transaction_id);
  // "This command was revoked" for a closed transaction identity.
  static vok_core::Expected<void, RecordWriteError> reject_v2_recovery(
      const core_source::CoreSource& source, std::string_view project_id,
      std::string_view document_id, std::string_view transaction_id);

  // Adds the empty design `document` durably in one step (genesis, empty archived journal,
  // published file, index entry); a repeat for an existing design of that genesis succeeds
  // without writing.
  static vok_core::Expected<void, PublicationError> create_v2_empty_compact_document(
      const core_source::CoreSource& source, std::string_view project_id,
      const model::Document& document);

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
