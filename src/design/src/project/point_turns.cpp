// The design tool's availability and the agent turns of a point project on their records:
// switching the tool on or off and stopping a turn as idempotent actions with stored
// receipts, registering a turn bound to the process that holds its lease, admitting its
// invocations, finishing it; and the sweep that puts back a revoked publication whose driver
// is gone, so that no revocation leaves the project stuck.
#include <fcntl.h>

#include <limits>
#include <map>
#include <memory>

#include "lease_registry.hpp"
#include "point_guard.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"

namespace vok_design::project {

namespace {

using point::refused;

// The batch of an action: its record write, its receipt, and the index (written when the
// action revoked its pending publication, checked unchanged otherwise).
GuardedProject::Outcome<ControlActionReceipt> commit_action(
    const core_source::CoreSource& source, const atomic::ProjectLock& lock,
    std::string_view project, core_source::RecordWrite change, const ControlActionReceipt& receipt,
    std::vector<core_source::RecordCheck> checks, const point::PointRecords& records,
    const std::optional<ProjectIndexV2>& revoked, std::string_view changed) {
  auto receipt_bytes = encoding::encode(receipt);
  if (!receipt_bytes) return refused(receipt_bytes.error());
  // The receipt is written on the condition that none exists under this action id, so two runs of
  // the same action cannot both commit.
  std::vector<core_source::RecordWrite> writes{
      std::move(change),
      {core_source::keys::ActionReceipt{receipt.action_id}, *receipt_bytes, std::nullopt}};
  // Either way the index bytes read under this lock must still be stored, so the action and the
  // index state it was judged by go together.
  if (revoked) {
    auto index_bytes = encoding::encode(*revoked);
    if (!index_bytes) return refused(index_bytes.error());
    writes.push_back({core_source::keys::Index{}, *index_bytes, records.index_bytes});
  } else {
    checks.push_back({core_source::keys::Index{}, records.index_bytes});
  }
  const bool written = VOK_TRY(project::compare_put_inner(source, lock, project, writes, checks,
                                                          {std::nullopt, std::nullopt, true}));
  if (!written) return refused(std::string(changed));
  return receipt;
}

}  // namespace

// Returns false when there is nothing to put back and true after a recovery. Failures of the
// recovery itself are passed on, and the callers here differ in what they do with them: enabling
// stops, while `v2_enabled_snapshot` goes on.
GuardedProject::Written sweep_v2_revoked(const core_source::CoreSource& source,
                                         std::string_view project) {
  std::optional<PendingV2> revoked;
  {
    // The lock is held only for the look at the index and released at the end of this block,
    // because `recover_v2_revoked_bound` takes it itself. A copy of the publication is kept so the
    // recovery can notice that it changed in between.
    auto lock = VOK_TRY(point::point_guard(source, project));
    auto bytes = source.records().read(project, core_source::kIndexKind, {std::string(project)});
    if (!bytes) return refused(bytes.error());
    auto index = ProjectIndexV2::from_bytes(*bytes, project);
    if (!index) return refused(index.error());
    if (!index->pending || !index->pending->revoked) return false;
    revoked = index->pending;
  }
  PendingV2 expected = *revoked;
  // The publication is passed in its form before the revocation; the recovery tests the stored
  // `revoked` flag separately.
  expected.revoked = false;
  VOK_TRY(recover_v2_revoked_bound(source, project, revoked->document_id, revoked->transaction_id,
                                   revoked->new_file_digest, expected));
  return true;
}

GuardedProject::Outcome<ControlActionReceipt> set_v2_enabled_at(
    const core_source::CoreSource& source, std::string_view project, std::string_view action_id,
    bool enabled, std::optional<std::uint64_t> expected_generation) {
  if (!control::v2::id(action_id)) return refused("Invalid action identity");
  // A revocation whose driver is gone would refuse enabling for good: put it back first. A
  // repeated action is answered from its receipt below either way.
  if (enabled) VOK_TRY(sweep_v2_revoked(source, project));
  auto lock = VOK_TRY(point::point_guard(source, project));
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  const control_actions::SetEnabled action{enabled};
  // The receipt is looked for before the generation is compared. If the first run moved the
  // authority from 4 to 5 and its answer was lost, a retry that still expects 4 gets the stored
  // receipt; the other order would refuse it.
  if (auto stored = VOK_TRY(point::repeated_action(source, project, lock, action_id,
                                                   ControlAction{action}, expected_generation)))
    return std::move(*stored);
  if (expected_generation && *expected_generation != records->authority.generation)
    return refused("Design Studio availability changed; review it before retrying");
  ProjectIndexV2 index = records->index;
  PendingDisposition disposition{dispositions::None{}};
  bool revoked = false;
  control::v2::Authority next;
  if (enabled) {
    if (index.terminal || index.pending)
      return refused("Pending publication or terminal project needs recovery");
    auto on = records->authority.enable();
    if (!on) return refused(on.error());
    next = std::move(*on);
  } else {
    // Disabling does not wait for a pending publication: it marks it as revoked and says so in the
    // receipt. The files are left alone here; a later sweep restores them.
    if (index.pending) {
      point::revoke(index);
      revoked = true;
      disposition = PendingDisposition{dispositions::Revoked{"Design Studio was disabled"}};
    }
    auto off = records->authority.disable();
    if (!off) return refused(off.error());
    next = std::move(*off);
  }
  const ControlActionReceipt receipt{
      std::string(project), std::string(action_id), ControlAction{action},
      expected_generation,  next.generation,        next.terminal || index.terminal,
      disposition};
  auto authority_bytes = encoding::encode(next);
  if (!authority_bytes) return refused(authority_bytes.error());
  return commit_action(source, lock, project,
                       {core_source::keys::Authority{}, *authority_bytes, records->authority_bytes},
                       receipt, {}, *records,
                       revoked ? std::optional<ProjectIndexV2>(index) : std::nullopt,
                       "Project changed; retry the same action");
}

// Registers a turn once and hands out its session. A repeat gets a session again only if it
// encodes to the stored bytes and brings the very lease object that the registry holds; other
// repeats are refused.
GuardedProject::Outcome<std::shared_ptr<TurnSession>> register_v2_turn(
    const core_source::CoreSource& source, std::string_view project, std::string_view turn_id,
    std::string_view nonce, const std::shared_ptr<atomic::ProjectLock>& lease) {
  if (!lease) return refused("Turn lease does not match");
  // The owner is read before the project lock is taken and read again before a session is handed
  // out, so a lease that changed in between is noticed.
  auto owner = source.turns().v2_owner(project, turn_id, *lease);
  if (!owner) return refused(owner.error());
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  if (records->index.terminal) return refused("Project generation is exhausted");
  auto turn = control::v2::Turn::register_turn(records->authority, turn_id, nonce, *owner);
  if (!turn) return refused(turn.error());
  auto turn_bytes = encoding::encode(*turn);
  if (!turn_bytes) return refused(turn_bytes.error());
  auto stored = source.turns().read_v2(project, turn_id);
  if (!stored) return refused(stored.error());
  const auto& identity = owner->lease_identity;
  if (!identity) return refused("Turn lease does not match");
  // The device and inode tie the entry to the lease file itself, so the same turn id with a
  // different lease file has a different key.
  const lease_registry::Key key{std::string(project), std::string(turn_id),
                                static_cast<std::int64_t>(identity->device),
                                static_cast<std::int64_t>(identity->inode)};
  const auto session = [&]() -> Outcome<std::shared_ptr<TurnSession>> {
    auto made = TurnSession::create(*turn, lease);
    if (!made) return refused(made.error());
    return std::make_shared<TurnSession>(std::move(*made));
  };

  if (*stored) {
    if (**stored != *turn_bytes) return refused("Turn identity was already used");
    // The stored record alone does not prove that this process holds the turn. The registry lives
    // in memory and refers to leases weakly, so after a restart it is empty and the turn cannot be
    // taken up again, even with matching bytes.
    const auto mine = lease_registry::held([&](lease_registry::Entries& entries) {
      const auto found = entries.find(key);
      return found != entries.end() && found->second.lock() == lease;
    });
    if (!mine) return refused("Turn lease registry is unavailable");
    if (!*mine) return refused("Turn session cannot be reconstructed");
    if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
    auto again = source.turns().v2_owner(project, turn_id, *lease);
    if (!again) return refused(again.error());
    if (!(*again == *owner)) return refused("Turn lease changed");
    return session();
  }
  // The entry is made before the record is written. If the write then fails, the entry stays, but
  // a retry with the same lease finds its own lease there and passes. Dead entries are cleared
  // first, so a lease that was let go does not block the key.
  const auto taken = lease_registry::held([&](lease_registry::Entries& entries) {
    std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
    const auto found = entries.find(key);
    if (found != entries.end() && found->second.lock() != lease) return false;
    if (found == entries.end()) entries.emplace(key, lease);
    return true;
  });
  if (!taken) return refused("Turn lease registry is unavailable");
  if (!*taken) return refused("Turn session already exists");
  // The turn must not exist yet, and index and authority must be as read, so a turn is not
  // registered against an availability that has just changed.
  const bool written = VOK_TRY(project::compare_put_inner(
      source, lock, project,
      {{core_source::keys::Turn{std::string(turn_id)}, *turn_bytes, std::nullopt}},
      {{core_source::keys::Index{}, records->index_bytes},
       {core_source::keys::Authority{}, records->authority_bytes}},
      {std::nullopt, std::nullopt, true}));
  if (!written) return refused("Turn changed; retry with the same identity");
  // From here on the turn record exists, so failures of the lease check are `unsure` and no longer
  // `refused`.
  auto again = source.turns().v2_owner(project, turn_id, *lease);
  if (!again) return point::unsure(again.error().message());
  if (!(*again == *owner)) return point::unsure("Turn lease changed after registration");
  return session();
}

// Writes no record: it checks the turn, the session and the lease against each other and returns a
// permit bound to the session.
GuardedProject::Outcome<control::v2::InvocationPermit> begin_v2_invocation(
    const core_source::CoreSource& source, std::string_view project, std::string_view turn_id,
    std::string_view invocation_id, const std::shared_ptr<TurnSession>& session) {
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  if (records->index.terminal) return refused("Project generation is exhausted");
  auto [stored, turn] = VOK_TRY(point::stored_turn(source, project, turn_id, records->authority));
  // The null test comes first, because the next tests dereference the session, and the lease is
  // dereferenced just below.
  if (!session || !session->matches(project, turn) || !session->lease)
    return refused("Turn session changed");
  // The lease is looked at afresh, since a session made earlier only carries the owner as it was
  // then.
  auto owner = source.turns().v2_owner(project, turn_id, *session->lease);
  if (!owner || !(*owner == session->owner)) return refused("Turn session changed");
  auto permit = turn.begin_invocation(records->authority, turn_id, invocation_id);
  if (!permit) return refused(permit.error());
  permit->attach_session(session);
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  return std::move(*permit);
}

// Has no test for a terminal index, unlike registering a turn and beginning an invocation, so an
// exhausted index does not by itself keep a turn from being closed.
vok_core::Expected<void, core_source::RecordWriteError> finish_v2_turn(
    const core_source::CoreSource& source, std::string_view project, std::string_view turn_id) {
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  auto [stored, turn] = VOK_TRY(point::stored_turn(source, project, turn_id, records->authority));
  auto finished = turn.finish(records->authority, turn_id);
  if (!finished) return refused(finished.error());
  auto bytes = encoding::encode(*finished);
  if (!bytes) return refused(bytes.error());
  const bool written = VOK_TRY(project::compare_put_inner(
      source, lock, project, {{core_source::keys::Turn{std::string(turn_id)}, *bytes, stored}},
      {{core_source::keys::Index{}, records->index_bytes},
       {core_source::keys::Authority{}, records->authority_bytes}},
      {std::nullopt, std::nullopt, true}));
  if (!written) return refused("Turn changed; retry finish");
  return {};
}

GuardedProject::Outcome<ControlActionReceipt> stop_v2_turn(const core_source::CoreSource& source,
                                                           std::string_view project,
                                                           std::string_view action_id,
                                                           std::string_view turn_id) {
  if (!control::v2::id(action_id)) return refused("Invalid action identity");
  auto lock = VOK_TRY(point::point_guard(source, project));
  auto records = point::point_records(source, project);
  if (!records) return refused(records.error());
  const control_actions::Stop action{std::string(turn_id)};
  if (auto stored = VOK_TRY(point::repeated_action(source, project, lock, action_id,
                                                   ControlAction{action}, std::nullopt)))
    return std::move(*stored);
  auto stored = source.turns().read_v2(project, turn_id);
  if (!stored) return refused(stored.error());
  control::v2::Turn next;
  // A turn that was not registered is stopped all the same, by a record of its own. A later
  // registration under that id then finds a stored record and is refused unless its bytes are
  // equal.
  if (!*stored) {
    auto missing = control::v2::Turn::stop_missing(records->authority, turn_id);
    if (!missing) return refused(missing.error());
    next = std::move(*missing);
  } else {
    auto turn = control::v2::Turn::from_bytes(**stored, records->authority, turn_id);
    if (!turn) return refused(turn.error());
    auto stopped = turn->stop(records->authority, turn_id);
    if (!stopped) return refused(stopped.error());
    next = std::move(*stopped);
  }
  ProjectIndexV2 index = records->index;
  PendingDisposition disposition{dispositions::None{}};
  bool revoked = false;
  // Only a publication that this turn started is revoked: the pending action must be a KeepV2 with
  // the same turn id. A publication from another turn or of another kind is left as it is, and the
  // receipt then carries the `None` disposition.
  if (index.pending) {
    const auto* keep = std::get_if<pending_actions::KeepV2>(&index.pending->action.value);
    if (keep && keep->turn_id == turn_id) {
      point::revoke(index);
      revoked = true;
      disposition = PendingDisposition{dispositions::Revoked{"The originating turn stopped"}};
    }
  }
  // A stop leaves the authority as it is, so the receipt repeats its current generation, and the
  // batch checks its bytes instead of writing them.
  const ControlActionReceipt receipt{std::string(project),
                                     std::string(action_id),
                                     ControlAction{action},
                                     std::nullopt,
                                     records->authority.generation,
                                     records->authority.terminal || index.terminal,
                                     disposition};
  auto turn_bytes = encoding::encode(next);
  if (!turn_bytes) return refused(turn_bytes.error());
  // `*stored` is empty for a missing turn, which makes absence the condition: a registration that
  // comes in between makes this batch fail.
  return commit_action(source, lock, project,
                       {core_source::keys::Turn{std::string(turn_id)}, *turn_bytes, *stored},
                       receipt, {{core_source::keys::Authority{}, records->authority_bytes}},
                       *records, revoked ? std::optional<ProjectIndexV2>(index) : std::nullopt,
                       "Turn changed; retry the same action");
}

}  // namespace vok_design::project
