// The archive work of a publication in flight, carried by its pending record: which
// transaction manifest is being archived, how far its entries are staged, and whether the
// staged result was verified (and at which archive epoch). Beside it, the operations that move
// archive data between the transaction engine and the record source: storing a step's nodes
// (checked, bounded, idempotent), deciding at finalization whether the archive work is
// complete and verified, and the node reader of verified reads with its byte budget.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/declare.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_design/error.hpp"

namespace vok_design::pending_archive {

inline constexpr std::uint64_t kMostVerificationBytes = 268'435'456;
inline constexpr std::uint64_t kChargePerNode = 512;

struct ArchiveVerification {
  std::uint64_t epoch = 0;
  archive::ArchiveCheckpoint checkpoint;
  friend bool operator==(const ArchiveVerification&, const ArchiveVerification&) = default;
};
VOK_JSON_CODEC(ArchiveVerification);

struct PendingArchive {
  std::string manifest_digest;
  archive::ArchiveCheckpoint checkpoint;
  std::optional<ArchiveVerification> verification;  // written as null while there is none
  friend bool operator==(const PendingArchive&, const PendingArchive&) = default;
};
VOK_JSON_CODEC(PendingArchive);

// A step's nodes, by address.
using ArchiveBatch = std::map<std::string, std::string, std::less<>>;

// Stores the nodes of `batch` not stored yet (at most 512 nodes and 4 MiB, each held to its
// address; one stored with other bytes is "Archive node changed"), under the guard.
Status stage_archive_nodes(const core_source::CoreSource& source, const atomic::ProjectLock& lock,
                           std::string_view project, const ArchiveBatch& batch);

// The root the finished archive work gives a design, nothing when the design has no archive.
// `anchor` is the design's archive anchor (absent: no archive; present: its root, none for an
// empty archive), `pending` the pending publication's archive state, `manifest` the
// manifest the engine rebuilt.
Result<std::optional<std::string>> completed_archive_root(
    const core_source::CoreSource& source, std::string_view project,
    const std::optional<std::optional<std::string>>& anchor,
    const std::optional<PendingArchive>& pending,
    const std::optional<archive::TransactionManifest>& manifest);

// The reader of verified reads: each read proves the binding again, then reads the node.
auth_map::NodeReader read_archive_for_verification(const core_source::CoreSource& source,
                                                   std::string_view project);
// Charges a node of `bytes` bytes, and 512 bytes for it, to `budget` (at most 256 MiB).
Status charge_archive_node(std::uint64_t bytes, std::uint64_t& budget);
// `read`, charging each node read as `charge_archive_node` does.
Result<std::optional<std::string>> read_archive_with_budget(const auth_map::NodeReader& read,
                                                            std::string_view address,
                                                            std::uint64_t& budget);

}  // namespace vok_design::pending_archive
