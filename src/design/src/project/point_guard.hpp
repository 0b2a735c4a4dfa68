// The steps every operation of the point transaction engine is made of: taking the project's
// guard, reading the index and authority it works on, and turning the messages of readers and
// checks into refusals.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vok_design/archive/manifest.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/core_source/write_errors.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/index.hpp"

namespace vok_design::project::point {

using Refusal = std::unexpected<core_source::RecordWriteError>;

inline Refusal refused(const Error& e) {
  return std::unexpected(core_source::RecordWriteError(e.message()));
}
inline Refusal refused(std::string message) {
  return std::unexpected(core_source::RecordWriteError::rejected(std::move(message)));
}
inline Refusal unsure(std::string message) {
  return std::unexpected(core_source::RecordWriteError::indeterminate(std::move(message)));
}

// The project's guard, busy or refused as a write error.
inline vok_core::Expected<atomic::ProjectLock, core_source::RecordWriteError> guard(
    const core_source::CoreSource& source, std::string_view project) {
  auto lock = source.lock_project(project);
  if (!lock) return std::unexpected(core_source::RecordWriteError(lock.error()));
  return std::move(*lock);
}

// The guard with the point format proved under it.
inline vok_core::Expected<atomic::ProjectLock, core_source::RecordWriteError> point_guard(
    const core_source::CoreSource& source, std::string_view project) {
  auto lock = guard(source, project);
  if (!lock) return lock;
  if (auto ok = source.verify_v2_format(project, *lock); !ok) return refused(ok.error());
  return lock;
}

// The index and authority of a point project, as read under the guard.
struct PointRecords {
  std::string index_bytes;
  std::string authority_bytes;
  ProjectIndexV2 index;
  control::v2::Authority authority;

  bool available() const { return authority.active() && !index.terminal; }
};

inline Result<PointRecords> point_records(const core_source::CoreSource& source,
                                          std::string_view project) {
  const std::string owner(project);
  PointRecords r;
  r.index_bytes = VOK_TRY(source.records().read(project, core_source::kIndexKind, {owner}));
  r.index = VOK_TRY(ProjectIndexV2::from_bytes(r.index_bytes, project));
  auto authority =
      VOK_TRY(source.records().read_optional(project, core_source::kAuthorityKind, {owner}));
  if (!authority) return fail("Point authority is missing");
  r.authority_bytes = std::move(*authority);
  r.authority = VOK_TRY(control::v2::Authority::from_bytes(r.authority_bytes, project));
  return r;
}

// Whether the index and authority still hold the bytes `r` was read from.
inline Result<bool> records_unchanged(const core_source::CoreSource& source,
                                      std::string_view project, const PointRecords& r) {
  const std::string owner(project);
  const auto index = VOK_TRY(source.records().read(project, core_source::kIndexKind, {owner}));
  const auto authority =
      VOK_TRY(source.records().read_optional(project, core_source::kAuthorityKind, {owner}));
  return index == r.index_bytes && authority && *authority == r.authority_bytes;
}

// The digest of the published file `name`, nothing when it cannot be read.
inline std::optional<std::string> file_digest(const vok_os::fs::File& workspace,
                                              std::string_view name) {
  auto bytes = atomic::read_at(workspace, name);
  if (!bytes) return std::nullopt;
  return atomic::hash(*bytes);
}

// The archive reads of one operation: a cache of verified nodes shared by every lookup, and a
// byte budget per run of 64 lookups. With `known` (the nodes the reader's own source holds as
// read before, see `SourceArchive::known_nodes`) a node held there is taken in place of its
// read, charged to the run's budget as the read would be; every walk still goes from the root
// and makes each check on the way.
class ReadContext {
 public:
  explicit ReadContext(auth_map::NodeReader read, std::optional<auth_map::KnownNodes> known = {})
      : read_(std::move(read)) {
    if (known)
      map_.share(*known, [this](std::uint64_t bytes) {
        return pending_archive::charge_archive_node(bytes, budget_);
      });
  }
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

  Result<std::optional<std::string>> get(const std::optional<std::string>& root,
                                         const auth_map::Key& key) {
    if (lookups_ == kLookupsPerBudget) {
      lookups_ = 0;
      budget_ = 0;
    }
    ++lookups_;
    const auth_map::NodeReader charged = [this](std::string_view address) {
      return pending_archive::read_archive_with_budget(read_, address, budget_);
    };
    return map_.get(root, key, charged);
  }

 private:
  auth_map::NodeReader read_;
  auth_map::VerifiedReadMap map_;
  std::uint64_t lookups_ = 0;
  std::uint64_t budget_ = 0;
};

// The archived receipts of one design under one root.
class ReceiptReads {
 public:
  ReceiptReads(auth_map::NodeReader read, std::string project, std::string document,
               std::optional<std::string> root, std::optional<auth_map::KnownNodes> known = {})
      : context_(std::move(read), std::move(known)),
        project_(std::move(project)),
        document_(std::move(document)),
        root_(std::move(root)) {}

  Result<std::optional<std::string>> value(auth_map::Namespace space, std::string_view id) {
    return context_.get(root_, auth_map::Key{project_, document_, space, std::string(id)});
  }
  Result<std::optional<history::Receipt>> receipt(std::string_view command_id) {
    const auto v = VOK_TRY(value(auth_map::Namespace::receipt, command_id));
    return archive::parse_receipt(v, document_, command_id);
  }
  const std::string& document() const { return document_; }

 private:
  ReadContext context_;
  std::string project_;
  std::string document_;
  std::optional<std::string> root_;
};

// A design of the index with its workspace open and proved, and the archive epoch, read under
// the guard.
struct DesignAt {
  DocumentAnchor anchor;
  vok_os::fs::File workspace;
  std::uint64_t epoch = 0;
};

inline vok_core::Expected<DesignAt, core_source::RecordWriteError> design_at(
    const core_source::CoreSource& source, std::string_view project, const ProjectIndexV2& index,
    const std::string& design) {
  const auto found = index.documents.find(design);
  if (found == index.documents.end()) return refused("Design is missing");
  DesignAt at{found->second, {}, 0};
  auto opened = source.workspace().open(project);
  if (!opened) return refused(opened.error());
  at.workspace = std::move(*opened);
  if (auto ok = source.workspace().verify(project, at.workspace); !ok) return refused(ok.error());
  auto e = source.archive().epoch(project);
  if (!e) return refused(e.error());
  at.epoch = *e;
  return at;
}

// Revokes the index's pending publication in `index`: the flag set and the generation moved
// on, the index terminal at the generation's last value.
inline void revoke(ProjectIndexV2& index) {
  index.pending->revoked = true;
  if (index.generation == std::numeric_limits<std::uint64_t>::max()) {
    index.terminal = true;
    return;
  }
  index.generation += 1;
  if (index.generation == std::numeric_limits<std::uint64_t>::max()) index.terminal = true;
}

// The stored receipt of `action_id`, read strictly; nothing when there is none.
inline vok_core::Expected<std::optional<ControlActionReceipt>, core_source::RecordWriteError>
stored_receipt(const core_source::CoreSource& source, std::string_view project,
               std::string_view action_id) {
  auto bytes = source.records().read_optional(project, core_source::kActionReceiptKind,
                                              {std::string(project), std::string(action_id)});
  if (!bytes) return refused(bytes.error());
  if (!*bytes) return std::optional<ControlActionReceipt>();
  auto doc = model::unique_json(**bytes);
  if (!doc) return refused(doc.error());
  auto receipt = model::read_parsed<ControlActionReceipt>(*doc);
  if (!receipt) return refused("Invalid action receipt: " + receipt.error().message());
  return std::optional<ControlActionReceipt>(std::move(*receipt));
}

// The stored receipt of the action `action_id` when it is the one asked again (same action and
// expected generation), under the guard; nothing when the identity is new; "Action identity
// was already used" for a receipt of other work.
inline vok_core::Expected<std::optional<ControlActionReceipt>, core_source::RecordWriteError>
repeated_action(const core_source::CoreSource& source, std::string_view project,
                const atomic::ProjectLock& lock, std::string_view action_id,
                const ControlAction& action, std::optional<std::uint64_t> expected_generation) {
  auto stored = VOK_TRY(stored_receipt(source, project, action_id));
  if (!stored) return stored;
  if (stored->project_id != project || stored->action_id != action_id ||
      !(stored->action == action) || stored->expected_generation != expected_generation)
    return refused("Action identity was already used");
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return stored;
}

// A turn's stored record, read against the authority: the bytes and the turn.
struct StoredTurn {
  std::string bytes;
  control::v2::Turn turn;
};

inline vok_core::Expected<StoredTurn, core_source::RecordWriteError> stored_turn(
    const core_source::CoreSource& source, std::string_view project, std::string_view turn_id,
    const control::v2::Authority& authority) {
  auto bytes = source.turns().read_v2(project, turn_id);
  if (!bytes) return refused(bytes.error());
  if (!*bytes) return refused("Turn is missing");
  auto turn = control::v2::Turn::from_bytes(**bytes, authority, turn_id);
  if (!turn) return refused(turn.error());
  return StoredTurn{std::move(**bytes), std::move(*turn)};
}

// A design's stored journal, loaded against its anchor and archive: the bytes and the journal.
struct StoredJournal {
  std::string bytes;
  V2Journal journal;
};

inline vok_core::Expected<StoredJournal, core_source::RecordWriteError> stored_journal(
    const core_source::CoreSource& source, std::string_view project, const std::string& design,
    const DocumentAnchor& anchor) {
  auto bytes =
      source.records().read(project, core_source::kJournalKind, {std::string(project), design});
  if (!bytes) return refused(bytes.error());
  auto journal = load_v2_journal_with_reader(source, project, design, anchor, *bytes,
                                             load_v2_journal(source, project));
  if (!journal) return refused(journal.error());
  return StoredJournal{std::move(*bytes), std::move(*journal)};
}

// `apply_v2_transition` of a journal that `load_v2_journal_with_reader` answered for `anchor`
// (which proved it): an archived journal is not proved again, and the next one is proved from
// it by the change alone.
Result<V2JournalTransition> apply_loaded_transition(const core_source::CoreSource& source,
                                                    std::string_view project,
                                                    const DocumentAnchor& anchor,
                                                    const V2Journal& journal,
                                                    const V2Transition& transition);

// The stored nodes of one staging step: the absent ones that fit one batch (at most 512 nodes
// and 4 MiB), and whether any was absent at all; a node stored with other bytes is "Archive
// node changed".
struct StepNodes {
  pending_archive::ArchiveBatch batch;
  bool any_absent = false;
};

inline constexpr std::size_t kMostStepBatchNodes = 512;
inline constexpr std::uint64_t kMostStepBatchBytes = 4'194'304;

inline Result<StepNodes> absent_nodes(const core_source::CoreSource& source,
                                      std::string_view project, const archive::ArchiveStep& step) {
  StepNodes out;
  std::uint64_t bytes = 0;
  bool full = false;
  for (const auto& [address, node] : step.nodes) {
    const auto stored = VOK_TRY(source.archive().read(project, address));
    if (stored) {
      if (*stored != node) return fail("Archive node changed");
      continue;
    }
    out.any_absent = true;
    if (full) continue;
    if (out.batch.size() == kMostStepBatchNodes || bytes + node.size() > kMostStepBatchBytes) {
      full = true;
      continue;
    }
    bytes += node.size();
    out.batch.emplace(address, node);
  }
  return out;
}

}  // namespace vok_design::project::point
