// The pending archive state's records, staging a step's nodes and completing the archive.
#include "vok_design/pending_archive/pending_archive.hpp"

#include <limits>
#include <vector>

#include "model/read_forms.hpp"
#include "vok_core/json/record.hpp"

namespace vok_design::pending_archive {

namespace {

namespace json = vok_core::json;

// Pairs each JSON name with its member for the codec below: a changed string changes the stored
// form, a renamed member does not.
constexpr auto kVerificationTable =
    json::record<ArchiveVerification>("struct ArchiveVerification", model::detail::kClosedObject,
                                      json::field("epoch", &ArchiveVerification::epoch),
                                      json::field("checkpoint", &ArchiveVerification::checkpoint));

constexpr auto kPendingArchiveTable =
    json::record<PendingArchive>("struct PendingArchive", model::detail::kClosedObject,
                                 json::field("manifest_digest", &PendingArchive::manifest_digest),
                                 json::field("checkpoint", &PendingArchive::checkpoint),
                                 json::field("verification", &PendingArchive::verification));

constexpr std::string_view kInconsistent = "Pending archive state is inconsistent";

}  // namespace

VOK_JSON_CODEC_FROM(ArchiveVerification, kVerificationTable)
VOK_JSON_CODEC_FROM(PendingArchive, kPendingArchiveTable)

Status stage_archive_nodes(const core_source::CoreSource& source, const atomic::ProjectLock& lock,
                           std::string_view project, const ArchiveBatch& batch) {
  // The lock is verified before any work and again at the end, so success is reported only if the
  // guard still held after the nodes were put.
  VOK_TRY(source.verify_guard(project, lock));
  if (batch.size() > core_source::kMostArchiveRecords)
    return fail("Archive batch exceeds its record limit");
  std::uint64_t total = 0;
  // The whole batch is verified and sized before the archive is read or written, so one bad node
  // leaves nothing staged.
  for (const auto& [address, bytes] : batch) {
    VOK_TRY(auth_map::verify_node(address, bytes));
    total += bytes.size();
    if (total > core_source::kMostPointArchiveBytes)
      return fail("Archive batch exceeds its byte limit");
  }
  // Staging can be repeated: a node already stored with equal bytes is skipped, and one stored
  // with other bytes fails the batch before the put. With three nodes of which one is present, two
  // are written.
  core_source::ArchiveNodes writes;
  for (const auto& [address, bytes] : batch) {
    VOK_TRY(source.check_project(project));
    const auto stored = VOK_TRY(source.archive().read_in_scope(project, address));
    if (!stored)
      writes.emplace(address, bytes);
    else if (*stored != bytes)
      return fail("Archive node changed");
  }
  if (!writes.empty()) {
    auto put = source.archive().put(lock, project, writes);
    if (!put) return fail(put.error().message());
  }
  VOK_TRY(source.verify_guard(project, lock));
  return {};
}

// The outer level of `anchor` says whether there is an anchor at all, the inner one whether it
// holds a text. An anchor with an empty inner level still goes through every check below.
Result<std::optional<std::string>> completed_archive_root(
    const core_source::CoreSource& source, std::string_view project,
    const std::optional<std::optional<std::string>>& anchor,
    const std::optional<PendingArchive>& pending,
    const std::optional<archive::TransactionManifest>& manifest) {
  if (!anchor) {
    // Without an anchor there must be no manifest and no pending state either; the result is then
    // an empty optional, not an error.
    if (!manifest && !pending) return std::optional<std::string>();
    return fail(kInconsistent);
  }
  if (!manifest || !pending) return fail(kInconsistent);
  const archive::ArchivePlan plan = VOK_TRY(archive::ArchivePlan::of(*manifest));
  if (!VOK_TRY(plan.validate_checkpoint(pending->checkpoint, *anchor)))
    return fail("Archive preparation is incomplete");
  if (!pending->verification) return fail("Archive verification is incomplete");
  // A verification counts only for the exact checkpoint and archive epoch it recorded: made at
  // epoch 4, it is refused once the archive reports 5.
  if (pending->verification->checkpoint != pending->checkpoint ||
      VOK_TRY(source.archive().epoch(project)) != pending->verification->epoch)
    return fail("Archive verification changed");
  const auto& root = pending->checkpoint.staged_root;
  if (!root) return fail("Completed archive root is missing");
  // The root node is read and verified even after a matching verification, so the returned root
  // names a node that was just found with verified bytes.
  const auto node = VOK_TRY(source.archive().read(project, *root));
  if (!node) return fail("Completed archive root is unavailable");
  VOK_TRY(auth_map::verify_node(*root, *node));
  return root;
}

auth_map::NodeReader read_archive_for_verification(const core_source::CoreSource& source,
                                                   std::string_view project) {
  // The reader owns a copy of the project name but refers to `source`, which must outlive it.
  return [&source, scope = std::string(project)](
             std::string_view address) -> Result<std::optional<std::string>> {
    VOK_TRY(source.check_project(scope));
    return source.archive().read_in_scope(scope, address);
  };
}

Result<std::optional<std::string>> read_archive_with_budget(const auth_map::NodeReader& read,
                                                            std::string_view address,
                                                            std::uint64_t& budget) {
  auto node = VOK_TRY(read(address));
  // A missing node is returned uncharged.
  if (!node) return node;
  VOK_TRY(charge_archive_node(node->size(), budget));
  return node;
}

Status charge_archive_node(std::uint64_t bytes, std::uint64_t& budget) {
  const std::uint64_t charge = bytes + kChargePerNode;
  // The subtraction keeps the sum after it from wrapping. A refused node leaves the budget as it
  // was, and landing exactly on the limit is allowed.
  if (charge > std::numeric_limits<std::uint64_t>::max() - budget ||
      budget + charge > kMostVerificationBytes)
    return fail("Verification exceeds limits");
  budget += charge;
  return {};
}

}  // namespace vok_design::pending_archive
