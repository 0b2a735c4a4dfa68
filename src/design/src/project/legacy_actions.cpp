// The control actions of a legacy project: registering and finishing agent turns, discarding a
// proposal, stopping a turn and switching the design tool, each an idempotent action with a
// stored receipt that also settles what becomes of a pending publication (left alone, its
// candidate control record changed the same way, or revoked); the waiting forms, which ask a
// busy project again every `kBusyPause`, without limit, until it answers otherwise (a project
// held for good keeps the caller waiting); and the stop of every live turn whose owner is gone.
#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "point_guard.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/text_rules.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_design/project/guarded_project.hpp"

namespace vok_design::project {

namespace {

using point::refused;

// An index at this generation is terminal. The value is 18446744073709551615, so adding one more
// would wrap to zero; the code that raises a generation therefore tests against this or the
// constant below first.
constexpr std::uint64_t kTopGeneration = std::numeric_limits<std::uint64_t>::max();
// The last generation from which a turn or discard action can still move: at 18446744073709551614
// a registration or an enabling is refused, while a finish, discard, stop or disabling takes the
// project to the top and makes it terminal.
constexpr std::uint64_t kLastOpenGeneration = kTopGeneration - 1;
constexpr std::size_t kMostActionTurnBytes = 512;
constexpr std::size_t kMostReasonChars = 512;
// Bounds how many turns, and how many reclaimed leases, one pass of `reconcile_interrupted` holds
// at a time; it does not bound the total, since passes repeat until one finds nothing.
constexpr std::size_t kMostInterruptedPerPass = 64;
constexpr std::string_view kRevokedForRecovery = "Pending publication needs recovery: ";

namespace ca = control_actions;

// What an action makes of the project: the new control record and index, what became of the
// pending publication, and the rewritten candidate control record when it was rebased.
struct ActionPlan {
  // The planners leave `index.control_digest` at its old value; `run_action` sets it once this
  // record is encoded.
  control::Control control;
  ProjectIndex index;
  PendingDisposition disposition{dispositions::None{}};
  // Set only together with the pending publication's new candidate digest. Its presence makes
  // `run_action` add a fourth write, so clearing it without restoring that digest would leave the
  // index naming bytes that are not stored.
  std::optional<std::string> rebased;
  // The candidate's bytes before the rebase: the value the batch compares against, and the source
  // of the old digest when `advance_generation` takes the rebase back.
  std::string rebased_from;
};

// The legacy records an action works on, read under its lock.
struct ActionRecords {
  // Owns the project lock from here on, so the lock lasts as long as these records do.
  LoadedProject loaded;
  // Both records are kept byte for byte as read, because the final compare-and-put matches against
  // these bytes and not against a fresh encoding of the parsed values.
  std::string index_bytes;
  std::string control_bytes;
};

// Takes the lock by value and hands it to the loaded project. The two records are passed to the
// parser without being moved, as their bytes are returned as well.
Result<ActionRecords> action_records(const core_source::CoreSource& source,
                                     std::string_view project, atomic::ProjectLock lock) {
  const std::string owner(project);
  auto index = VOK_TRY(source.records().read(project, core_source::kIndexKind, {owner}));
  auto control = VOK_TRY(source.records().read(project, core_source::kControlKind, {owner}));
  auto loaded = VOK_TRY(LoadedProject::from_records(std::move(lock), index, control, project));
  return ActionRecords{std::move(loaded), std::move(index), std::move(control)};
}

bool pending_proposal(const control::Entry& e) {
  return std::holds_alternative<model::states::Pending>(e.proposal.state.value);
}

// An owner the control record's reader takes back.
bool readable_owner(const std::optional<core_source::TurnOwner>& owner) {
  // Having no owner is acceptable. An owner needs a nonzero pid, and one that names a lease must
  // also carry the lease's identity: pid 40 without a lease passes, pid 40 with a lease but no
  // identity does not.
  return !owner || (owner->pid != 0 && (!owner->lease || owner->lease_identity));
}

// A register, finish or discard applied to a copy of `c`.
Result<control::Control> with_lifecycle(const control::Control& c, const ControlAction& action) {
  // All edits go to the copy, so a refusal part way leaves the caller's record as it was. The same
  // function runs on the current control record and again on a pending publication's candidate,
  // and must therefore depend on nothing but its two arguments.
  control::Control next = c;
  if (const auto* r = std::get_if<ca::RegisterTurn>(&action.value)) {
    if (!c.enabled || c.terminal) return fail("Design Studio is disabled");
    // A turn identity is usable once: a finished turn stays in `turn_epochs`, so registering it
    // again is refused just like a live duplicate. The entry limit is tested before the insertion,
    // so a full record takes no further turn.
    if (!model::label(r->turn_id, kMostActionTurnBytes) || c.turn_epochs.contains(r->turn_id) ||
        c.generations.contains(r->turn_id) ||
        c.turn_epochs.size() >= control::kMostControlEntries || !readable_owner(r->owner))
      return fail("Turn cannot be registered");
    next.turn_epochs.emplace(r->turn_id, control::Turn{c.capability_generation, true, r->owner});
    VOK_TRY(next.ensure_grown_size());
    return next;
  }
  if (const auto* f = std::get_if<ca::FinishTurn>(&action.value)) {
    if (!model::label(f->turn_id, kMostActionTurnBytes)) return fail("Invalid turn identity");
    // A known turn is only marked as no longer live; its owner and generation stay, and finishing
    // it twice does no harm. No entry is added, so this works even when the registry is full.
    if (auto t = next.turn_epochs.find(f->turn_id); t != next.turn_epochs.end()) {
      t->second.live = false;
    } else {
      if (c.turn_epochs.size() >= control::kMostControlEntries)
        return fail("Turn registry is full");
      // Finishing a turn that was never registered still records it, as not live and without an
      // owner. A registration that arrives late under the same identity then finds the entry and
      // is refused, instead of bringing a finished turn to life.
      next.turn_epochs.emplace(f->turn_id,
                               control::Turn{c.capability_generation, false, std::nullopt});
    }
    VOK_TRY(next.ensure_grown_size());
    return next;
  }
  if (const auto* d = std::get_if<ca::Discard>(&action.value)) {
    const auto found = next.proposals.find(d->proposal_id);
    if (found == next.proposals.end()) return fail("Proposal not found");
    // Only a pending proposal can be discarded, so a second discard under a new action identity
    // fails here. A repeat under the same identity is answered from its receipt before planning
    // starts.
    if (!pending_proposal(found->second)) return fail("Proposal is no longer pending");
    found->second.proposal.state = model::ProposalState{model::states::Discarded{}};
    VOK_TRY(next.ensure_revocation_reserve());
    return next;
  }
  // Reached by the action kinds that have planners of their own, stopping a turn and setting the
  // availability.
  return fail("Invalid lifecycle action");
}

using ControlChange = std::function<Result<control::Control>(const control::Control&)>;

// The pending publication's candidate control record with `change` applied, encoded.
Result<std::pair<std::string, std::string>> rebased_candidate(const core_source::CoreSource& source,
                                                              std::string_view project,
                                                              const PendingPublication& pending,
                                                              const ControlChange& change) {
  // The candidate is stored per project, document and transaction, so it is found through the
  // pending publication's own identities.
  const std::string candidate = VOK_TRY(
      source.records().read(project, core_source::kPendingControlKind,
                            {std::string(project), pending.document_id, pending.transaction_id}));
  // The index must name exactly these bytes. Changing a candidate with another digest would give
  // unknown content a fresh digest and make it look like the one that was staged.
  if (encoding::hash(candidate) != pending.candidate_control_digest)
    return fail("Pending control changed");
  const auto stored = VOK_TRY(control::Control::read_shared(candidate, project));
  const control::Control next = VOK_TRY(change(*stored));
  std::string bytes = VOK_TRY(encoding::encode(next));
  // The new bytes come first and the bytes they replace second; `settle_pending` relies on that
  // order.
  return std::pair(std::move(bytes), candidate);
}

// The pending publication rebased by `change`, or revoked when that fails.
Status settle_pending(const core_source::CoreSource& source, std::string_view project,
                      ActionPlan& plan, const ControlChange& change) {
  auto& pending = plan.index.pending;
  // A publication that is already revoked is left alone, and the disposition stays `None`.
  if (!pending || pending->revoked) return {};
  auto rebased = rebased_candidate(source, project, *pending, change);
  // A failed rebase does not fail the action: the turn or discard still goes through and the
  // publication is given up instead. The receipt keeps the reason, cut to `kMostReasonChars`
  // characters after the fixed prefix.
  if (!rebased) {
    pending->revoked = true;
    plan.disposition = PendingDisposition{dispositions::Revoked{
        std::string(kRevokedForRecovery) +
        std::string(vok_core::text::first_chars(rebased.error().message(), kMostReasonChars))}};
    return {};
  }
  // The digest is taken before the bytes are moved into the plan. Index digest and rewritten
  // record change together, in the same batch.
  pending->candidate_control_digest = encoding::hash(rebased->first);
  plan.rebased = std::move(rebased->first);
  plan.rebased_from = std::move(rebased->second);
  plan.disposition = PendingDisposition{dispositions::Rebased{}};
  return {};
}

// The generation after a turn or discard action; at its end the project becomes terminal,
// the tool disabled and a pending publication revoked.
Status advance_generation(ActionPlan& plan) {
  // From 18446744073709551613 this gives 18446744073709551614, which is still open; the next call
  // takes the branch below. At the top the value stays where it is rather than wrapping.
  if (plan.index.generation < kLastOpenGeneration) {
    plan.index.generation += 1;
    return {};
  }
  plan.index.generation = kTopGeneration;
  plan.index.terminal = true;
  // Disabling works on the control record the action has already changed, so the stop, finish or
  // discard is kept in the final record.
  plan.control = VOK_TRY(plan.control.disable());
  if (plan.index.pending) {
    plan.index.pending->revoked = true;
    // Undoes a rebase made by `settle_pending`: the rewritten candidate will not be written, so
    // the index has to name the digest of the bytes that remain stored. This is why settling must
    // come before advancing.
    if (plan.rebased) {
      plan.index.pending->candidate_control_digest = encoding::hash(plan.rebased_from);
      plan.rebased.reset();
    }
    plan.disposition = PendingDisposition{dispositions::Revoked{"Project generation is exhausted"}};
  }
  return {};
}

using Planner = std::function<Result<ActionPlan>(const ActionRecords&)>;

// The steps every action shares: the identity, the lock and guard, the receipt of an earlier
// run, the records, the plan, and the one batch of control record, index, receipt and
// rebased candidate.
GuardedProject::Outcome<ControlActionReceipt> run_action(
    const core_source::CoreSource& source, std::string_view project, std::string_view action_id,
    const ControlAction& action, std::optional<std::uint64_t> expected, const Planner& plan_of) {
  if (!model::id(action_id)) return refused("Invalid action identity");
  // The guard's error is passed on as it came, not reworded through `refused`, because
  // `while_busy` decides by the error's kind whether to ask again.
  auto lock = VOK_TRY(point::guard(source, project));
  if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
  // Looked up before any planning. After a discard has succeeded, for example, planning it again
  // would fail with "Proposal is no longer pending", while the receipt gives the caller the first
  // run's answer.
  if (auto stored =
          VOK_TRY(point::repeated_action(source, project, lock, action_id, action, expected)))
    return std::move(*stored);
  // The lock moves into the records here; `lock` must not be used below, and the batch takes it
  // from `records->loaded`.
  auto records = action_records(source, project, std::move(lock));
  if (!records) return refused(records.error());
  auto plan = plan_of(*records);
  if (!plan) return refused(plan.error());

  auto control_bytes = encoding::encode(plan->control);
  if (!control_bytes) return refused(control_bytes.error());
  // The order matters: the control record is encoded first, its digest goes into the index, and
  // only then is the index encoded. Encoding the index earlier would store the digest of the
  // previous control record.
  plan->index.control_digest = encoding::hash(*control_bytes);
  // Carries the generation and terminal flag after the action, not those it started from.
  const ControlActionReceipt receipt{
      std::string(project),   std::string(action_id), action,           expected,
      plan->index.generation, plan->index.terminal,   plan->disposition};
  auto index_bytes = encoding::encode(plan->index);
  if (!index_bytes) return refused(index_bytes.error());
  auto receipt_bytes = encoding::encode(receipt);
  if (!receipt_bytes) return refused(receipt_bytes.error());
  // Index and control record are each written against the bytes read under the lock. The receipt
  // has no earlier bytes, as no receipt was found above.
  std::vector<core_source::RecordWrite> writes{
      {core_source::keys::Index{}, *index_bytes, records->index_bytes},
      {core_source::keys::LegacyControl{}, *control_bytes, records->control_bytes},
      {core_source::keys::ActionReceipt{std::string(action_id)}, *receipt_bytes, std::nullopt}};
  if (plan->rebased) {
    // A rebased plan still has its pending publication, since the planners set `rebased` only
    // through `settle_pending`, which needs one.
    const auto& pending = *plan->index.pending;
    writes.push_back(
        {core_source::keys::PendingControl{pending.document_id, pending.transaction_id},
         *plan->rebased, plan->rebased_from});
  }
  const bool written = VOK_TRY(project::compare_put_inner(
      source, records->loaded.lock, project, writes, {}, {std::nullopt, std::nullopt, false}));
  // Some record no longer matched. Retrying with the same action identity reads everything anew,
  // and finds the receipt if the action did get stored.
  if (!written) return refused("Project changed; retry the same action");
  return receipt;
}

// `call` asked again every `kBusyPause` while the project is busy, with no limit on the number
// of attempts; the first other result is the answer.
template <class Call>
auto while_busy(Call call) {
  // Each attempt runs the whole call from the start, so nothing read in a busy attempt is carried
  // over. The sleep blocks the calling thread.
  for (;;) {
    auto result = call();
    if (result || result.error().kind() != core_source::RecordWriteError::Kind::busy) return result;
    std::this_thread::sleep_for(GuardedProject::kBusyPause);
  }
}

}  // namespace

GuardedProject::Outcome<ControlActionReceipt> lifecycle_action(
    const core_source::CoreSource& source, std::string_view project, std::string_view action_id,
    const ControlAction& action) {
  return run_action(
      source, project, action_id, action, std::nullopt,
      [&](const ActionRecords& r) -> Result<ActionPlan> {
        const LoadedProject& p = r.loaded;
        // Only registration is refused near the end of the generations. Finishing and discarding
        // stay possible, so work already open can be closed; at 18446744073709551614 such an
        // action also makes the project terminal.
        if (std::holds_alternative<ca::RegisterTurn>(action.value) &&
            (p.index.terminal || p.index.generation >= kLastOpenGeneration))
          return fail("Project generation is exhausted");
        const ControlChange change = [&](const control::Control& c) {
          return with_lifecycle(c, action);
        };
        // The change must succeed on the current control record, or the action is refused; on the
        // pending candidate, tried next, a failure only revokes the publication.
        ActionPlan plan{VOK_TRY(change(p.control)), p.index, {dispositions::None{}}, {}, {}};
        VOK_TRY(settle_pending(source, project, plan, change));
        VOK_TRY(advance_generation(plan));
        return plan;
      });
}

GuardedProject::Outcome<ControlActionReceipt> stop_turn(const core_source::CoreSource& source,
                                                        std::string_view project,
                                                        std::string_view action_id,
                                                        std::string_view turn_id) {
  const ControlAction action{ca::Stop{std::string(turn_id)}};
  return run_action(
      source, project, action_id, action, std::nullopt,
      [&](const ActionRecords& r) -> Result<ActionPlan> {
        const LoadedProject& p = r.loaded;
        const ControlChange change = [&](const control::Control& c) { return c.stop(turn_id); };
        ActionPlan plan{VOK_TRY(change(p.control)), p.index, {dispositions::None{}}, {}, {}};
        auto& pending = plan.index.pending;
        // Only a pending publication that keeps a proposal can be tied to the stopped turn in this
        // way; for other pending actions `keep` is null and the candidate is rebased.
        const auto* keep =
            pending ? std::get_if<pending_actions::Keep>(&pending->action.value) : nullptr;
        const auto kept =
            keep ? plan.control.proposals.find(keep->proposal_id) : plan.control.proposals.end();
        // Looks at the control record after the stop. If the proposal being kept is gone or was
        // cancelled, publishing it would bring back what the stop ended, so the publication is
        // revoked without trying a rebase.
        if (keep &&
            (kept == plan.control.proposals.end() ||
             std::holds_alternative<model::states::Cancelled>(kept->second.proposal.state.value))) {
          pending->revoked = true;
          plan.disposition =
              PendingDisposition{dispositions::Revoked{"The originating turn stopped"}};
        } else {
          VOK_TRY(settle_pending(source, project, plan, change));
        }
        VOK_TRY(advance_generation(plan));
        return plan;
      });
}

GuardedProject::Outcome<ControlActionReceipt> set_enabled_at(
    const core_source::CoreSource& source, std::string_view project, std::string_view action_id,
    bool enabled, std::optional<std::uint64_t> expected) {
  const ControlAction action{ca::SetEnabled{enabled}};
  return run_action(
      source, project, action_id, action, expected,
      [&](const ActionRecords& r) -> Result<ActionPlan> {
        const LoadedProject& p = r.loaded;
        // A caller that saw generation 7 is refused once the index is at 8. Without an expected
        // generation the change applies to whatever state is current.
        if (expected && *expected != p.index.generation)
          return fail("Design Studio availability changed; review it before retrying");
        ActionPlan plan{p.control, p.index, {dispositions::None{}}, {}, {}};
        if (enabled) {
          // Even a revoked publication blocks enabling while it remains in the index.
          if (p.index.pending) return fail("Pending publication needs recovery");
          if (p.index.terminal || p.index.generation >= kLastOpenGeneration)
            return fail("Project generation is exhausted");
          plan.control = VOK_TRY(p.control.enable());
        } else {
          if (plan.index.pending) {
            // Disabling never rebases: the stored candidate and its digest are left as they are,
            // and only the index marks the publication as revoked.
            plan.index.pending->revoked = true;
            plan.disposition =
                PendingDisposition{dispositions::Revoked{"Design Studio was disabled"}};
          }
          plan.control = VOK_TRY(p.control.disable());
        }
        // Enabling starts at 18446744073709551613 at most and so ends at an open generation.
        // Disabling is allowed at any generation: from 18446744073709551614 it reaches the top and
        // turns terminal, and at the top the number no longer moves.
        if (plan.index.generation < kTopGeneration) plan.index.generation += 1;
        if (plan.index.generation == kTopGeneration) plan.index.terminal = true;
        return plan;
      });
}

GuardedProject::Outcome<ControlActionReceipt> discard_wait(const core_source::CoreSource& source,
                                                           std::string_view project,
                                                           std::string_view action_id,
                                                           std::string_view proposal_id) {
  const ControlAction action{ca::Discard{std::string(proposal_id)}};
  return while_busy([&] { return lifecycle_action(source, project, action_id, action); });
}

GuardedProject::Outcome<ControlActionReceipt> set_enabled_wait_at(
    const core_source::CoreSource& source, std::string_view project, std::string_view action_id,
    bool enabled, std::optional<std::uint64_t> expected) {
  // The same `expected` goes into each attempt, so if the generation moves while the caller waits,
  // the answer is a refusal and not a change based on an outdated view.
  return while_busy([&] { return set_enabled_at(source, project, action_id, enabled, expected); });
}

GuardedProject::Outcome<std::uint64_t> reconcile_interrupted(const core_source::CoreSource& source,
                                                             std::string_view project) {
  // Counts over all passes. With 150 interrupted turns the passes take 64, 64 and 22, and a
  // fourth, empty one returns 150. A stop that fails ends the call with its error, though turns
  // stopped before it stay stopped.
  std::uint64_t total = 0;
  for (;;) {
    // A turn found interrupted, with the lease the probe took back when its owner held one.
    std::vector<std::pair<std::string, std::optional<atomic::ProjectLock>>> interrupted;
    {
      // This lock lives only to the end of the inner block, because `stop_turn` goes through the
      // guard again for each turn and `while_busy` would wait for it without limit.
      auto lock = VOK_TRY(point::guard(source, project));
      if (auto ok = source.verify_guard(project, lock); !ok) return refused(ok.error());
      auto records = action_records(source, project, std::move(lock));
      if (!records) return refused(records.error());
      for (const auto& [turn_id, turn] : records->loaded.control.turn_epochs) {
        if (interrupted.size() >= kMostInterruptedPerPass) break;
        if (!turn.live) continue;
        // Without a recorded owner there is nothing to probe, so a live turn of this kind counts
        // as interrupted.
        if (!turn.owner) {
          interrupted.emplace_back(turn_id, std::nullopt);
          continue;
        }
        auto probed = source.turns().probe(turn_id, *turn.owner);
        // One failed probe ends the call before any turn of this pass is stopped.
        if (auto* failed = std::get_if<core_source::probe::Failed>(&probed))
          return refused(std::move(failed->message));
        if (std::holds_alternative<core_source::probe::Alive>(probed)) continue;
        // The reclaimed lease is moved into the list and so held until the pass is over, past the
        // stop of its turn.
        if (auto* reclaimed = std::get_if<core_source::probe::Reclaimed>(&probed))
          interrupted.emplace_back(turn_id, std::move(reclaimed->lease));
        else
          interrupted.emplace_back(turn_id, std::nullopt);
      }
    }
    if (interrupted.empty()) return total;
    for (const auto& [turn_id, lease] : interrupted) {
      // Time has passed since the probe and the project lock was released, so the lease is checked
      // again just before the turn is stopped.
      if (lease) {
        if (auto ok = lease->verify(); !ok) return refused(ok.error());
      }
      VOK_TRY(while_busy([&] {
        // The action identity is derived from the turn, so a recovery that was cut short and run
        // again meets the receipt of its own earlier stop rather than performing a second one.
        return stop_turn(source, project, "recovery-" + encoding::hash(turn_id), turn_id);
      }));
    }
    total += interrupted.size();
  }
}

}  // namespace vok_design::project
