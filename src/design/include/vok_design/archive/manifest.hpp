// What one publication adds to a design's authenticated archive, and how it is added in
// small, resumable steps. A publication's receipt and the identities it brings into
// existence (its claims) are bound into a `TransactionManifest` with one canonical byte form
// and a SHA-256 digest; its `ArchivePlan` lists the archive entries (the receipt first, then
// every claim, whose value is the manifest digest); an `ArchiveCheckpoint`, stored in the
// pending publication, says which entry comes next and which root the entries staged so far
// make, so that a crash between steps loses nothing. A step stages at most four entries and
// hands back the new nodes for the caller to store before it stores the checkpoint;
// repeating a step gives the same nodes and root, since a map's shape depends only on its
// keys.
//
// The manifest's bytes are never archived: the engine rebuilds the manifest from the journal
// and receipts and compares digests, so the byte form is fixed exactly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/error.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/history/journal.hpp"

namespace vok_design::history {
// A claim's stored form: {"kind": "<node|component|page|style|asset>", "id": "<id>"}.
VOK_JSON_CODEC(IdentityKind);
VOK_JSON_CODEC(IdentityClaim);
}  // namespace vok_design::history

namespace vok_design::archive {

using history::ClaimSet;
using history::IdentityClaim;
using history::Receipt;

inline constexpr std::size_t kMostClaims = 101'000;
inline constexpr std::uint64_t kMostManifestBytes = 33'554'432;
inline constexpr std::uint64_t kEntriesPerStep = 4;

struct TransactionManifest {
  std::uint32_t version = 1;
  std::string project_id;
  std::string document_id;
  Receipt receipt;
  std::vector<IdentityClaim> claims;  // strictly ascending in claim order
  friend bool operator==(const TransactionManifest&, const TransactionManifest&) = default;

  // A validated manifest of `claims` (already in claim order), or "Invalid transaction
  // manifest".
  static Result<TransactionManifest> create(std::string project_id, std::string document_id,
                                            Receipt receipt, const ClaimSet& claims);
  Status validate() const;
  // The canonical bytes (at most 32 MiB) and their digest.
  Result<std::pair<std::string, std::string>> bytes_and_digest() const;
  // Nothing when the manifest is valid and bound to this project, document and command.
  Status verify_binding(std::string_view project_id, std::string_view document_id,
                        std::string_view command_id) const;
};
VOK_JSON_CODEC(TransactionManifest);

struct ArchiveCheckpoint {
  std::uint32_t version = 1;
  std::string manifest_digest;
  std::optional<std::string> base_root;
  std::optional<std::string> staged_root;
  std::uint64_t next_entry = 0;
  friend bool operator==(const ArchiveCheckpoint&, const ArchiveCheckpoint&) = default;

  // The checkpoint's shape for `manifest_digest` and `expected_base`, where no plan is at
  // hand; "Invalid archive checkpoint" otherwise.
  Status validate_shape(std::string_view manifest_digest,
                        const std::optional<std::string>& expected_base) const;
  // Whether this checkpoint is not past `other`.
  bool no_later_than(const ArchiveCheckpoint& other) const;
};
VOK_JSON_CODEC(ArchiveCheckpoint);

// One step's result: the next checkpoint and the nodes it made, by address.
struct ArchiveStep {
  ArchiveCheckpoint checkpoint;
  std::map<std::string, std::string, std::less<>> nodes;
};

class ArchivePlan {
 public:
  // The plan of a manifest, which it refers to and which must outlive it.
  static Result<ArchivePlan> of(const TransactionManifest& manifest);

  const std::string& manifest_digest() const { return digest_; }
  const std::string& receipt_bytes() const { return receipt_; }
  // The number of entries: the receipt and every claim.
  std::uint64_t entries() const { return manifest_->claims.size() + 1; }

  // The first checkpoint from the current root ("Invalid archive root" for one that is not
  // digest text).
  Result<ArchiveCheckpoint> begin(const std::optional<std::string>& root) const;
  // Whether staging is complete; "Invalid archive checkpoint" for one that does not fit.
  Result<bool> validate_checkpoint(const ArchiveCheckpoint& checkpoint,
                                   const std::optional<std::string>& expected_base) const;
  // The next step from `checkpoint`, reading stored nodes through `read`; nothing when
  // staging is complete.
  Result<std::optional<ArchiveStep>> prepare_step(const ArchiveCheckpoint& checkpoint,
                                                  const auth_map::NodeReader& read) const;

 private:
  ArchivePlan(std::string digest, std::string receipt, const TransactionManifest& manifest)
      : digest_(std::move(digest)), receipt_(std::move(receipt)), manifest_(&manifest) {}
  // Entry `n`'s key and value.
  std::pair<auth_map::Key, std::string> entry(std::uint64_t n) const;

  std::string digest_;
  std::string receipt_;
  const TransactionManifest* manifest_;
};

// The archived receipt of `command_id` under `root`, nothing when absent, or a message.
Result<std::optional<Receipt>> read_receipt(std::string_view project_id,
                                            std::string_view document_id,
                                            const std::optional<std::string>& root,
                                            std::string_view command_id,
                                            const auth_map::NodeReader& read);
// The receipt a stored archive value holds, proved to be the one its key names.
Result<std::optional<Receipt>> parse_receipt(const std::optional<std::string>& value,
                                             std::string_view document_id,
                                             std::string_view command_id);

}  // namespace vok_design::archive
