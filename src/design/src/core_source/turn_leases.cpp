// Turn leases: the lock file that marks an agent turn's owner as alive, taken, probed and
// described as the turn's owner.
#include "vok_core/hash.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_runtime/process/writer.hpp"

#include <unistd.h>

namespace vok_design::core_source {

// The zero byte keeps the two parts apart: owner "ab" with turn "c" would otherwise hash like
// owner "a" with turn "bc". Hashing also gives a name of fixed length, "turn-" and 64 hex digits,
// whatever the ids contain.
std::string turn_lease_identity(std::string_view owner, std::string_view turn_id) {
  std::string data(owner);
  data += '\0';
  data += turn_id;
  return "turn-" + vok_core::hash::sha256_hex(data);
}

// Takes the turn's lock file without waiting and without a workspace fence. The project is checked
// again once the lock is held, and the lock then confirms its own state.
vok_core::Expected<atomic::ProjectLock, atomic::LockError> SourceTurns::lease(
    std::string_view turn_id) const {
  const std::string& owner = source_->owner();
  auto invalid = [](const Error& e) {
    return std::unexpected(atomic::LockError::invalid(e.message()));
  };
  if (auto ok = source_->check_project(owner); !ok) return invalid(ok.error());
  auto lease =
      atomic::try_project_lock(source_->lock_directory(), turn_lease_identity(owner, turn_id));
  if (!lease) return std::unexpected(lease.error());
  if (auto ok = source_->check_project(owner); !ok) return invalid(ok.error());
  if (auto ok = lease->verify(); !ok) return invalid(ok.error());
  return std::move(*lease);
}

// Finds out whether a turn's owner lives by trying to take its lease. Failing because it is busy
// is the proof of life; success means the owner let go.
TurnProbe SourceTurns::probe(std::string_view turn_id, const core_source::TurnOwner& owner) const {
  if (owner.lease) {
    auto lease = this->lease(turn_id);
    if (!lease) {
      if (lease.error().is_busy()) return probe::Alive{};
      return probe::Failed{lease.error().message};
    }
    auto held = lease->identity();
    if (!held) return probe::Failed{held.error().message()};
    const core_source::LeaseIdentity now{static_cast<std::uint64_t>(held->device), held->inode};
    // The lock must be on the very file the owner recorded. A file deleted and recreated under the
    // same name has another identity and proves nothing about the old holder, so that case, like a
    // missing identity, fails. On a match the lease moves to the caller and stays held.
    if (owner.lease_identity && *owner.lease_identity == now)
      return probe::Reclaimed{std::move(*lease)};
    return probe::Failed{"Turn lease changed; recovery needs review"};
  }
  // Owners recorded without a lease are judged by process. The start value goes with the pid
  // because systems reuse process numbers.
  if (vok_runtime::process::writer_alive(owner.pid, owner.start)) return probe::Alive{};
  return probe::Gone{};
}

Result<std::optional<std::string>> SourceTurns::read_v2(std::string_view project,
                                                        std::string_view turn_id) const {
  const std::string key = VOK_TRY(turn_record_key(turn_id));
  return source_->records().read_optional(project, kTurnKind, {std::string(project), key});
}

TurnProbe SourceTurns::probe_v2(std::string_view project, std::string_view turn_id,
                                const core_source::TurnOwner& owner) const {
  if (auto ok = source_->check_project(project); !ok) return probe::Failed{ok.error().message()};
  return probe(turn_id, owner);
}

// Describes the current process as owner, for a caller that already holds this turn's lease. The
// device and inode stored here are what probe later compares.
Result<core_source::TurnOwner> SourceTurns::v2_owner(std::string_view project,
                                                     std::string_view turn_id,
                                                     const atomic::ProjectLock& lease) const {
  VOK_TRY(source_->check_project(project));
  (void)VOK_TRY(turn_record_key(turn_id));
  if (lease.identity_text() != turn_lease_identity(project, turn_id))
    return fail("Turn lease does not match");
  const FileIdentity held = VOK_TRY(lease.identity());
  VOK_TRY(source_->check_project(project));
  return core_source::TurnOwner{
      static_cast<std::uint32_t>(::getpid()), vok_runtime::process::own_start(), true,
      core_source::LeaseIdentity{static_cast<std::uint64_t>(held.device), held.inode}};
}

}  // namespace vok_design::core_source
