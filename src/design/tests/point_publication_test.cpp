// Point publications from request to receipt: preparing a person's edit, an undo and a redo,
// answering a repeat with the pending publication or the stored receipt, refusing every other
// change while one is pending, driving the archive steps, the exchange and the commit,
// resuming after the exchange, putting a revoked publication back, and abandoning a person's
// change in each of its states.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "atomic/file_calls.hpp"
#include "point_publication_fixture.hpp"
#include "project/point_guard.hpp"
#include "project/reuse.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/encoding/record_forms.hpp"
#include "vok_net/base64.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_publication {

namespace po = project::prepare_outcomes;
namespace pr = project::person_resolutions;
using Step = project::V2BoundStep;

struct Fixture {
  vok_test::TempDir tmp;
  std::string p = make_point_project(tmp / "store");
  Opened o{tmp / "store", p};
  const cs::CoreSource& source = o.source;

  std::string index_bytes() const { return *source.records().read(p, cs::kIndexKind, {p}); }
  std::string file_digest() const {
    auto workspace = *source.workspace().open(p);
    return vok_design::atomic::hash(*vok_design::atomic::read_at(workspace, published_name(p)));
  }
  // Writes `index` in place of the stored one.
  void put_index(const project::ProjectIndexV2& index) {
    auto lock = *source.lock_project(p);
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  source, lock, p,
                  {{cs::keys::Index{}, *vok_design::encoding::encode(index), index_bytes()}}, {},
                  {std::nullopt, std::nullopt, true}),
              true);
  }
  // The archive steps of the pending publication run until it is verified.
  void archive_all(const project::PendingV2& pending) {
    for (int i = 0; i < 256; ++i) {
      auto progress = project::advance_v2_archive_bound(source, p, pending.transaction_id, pending);
      ASSERT_TRUE(progress) << error_text(progress);
      if (*progress == project::V2ArchiveProgress::complete) return;
    }
    FAIL() << "the archive work did not end";
  }
  // Swaps the design files as a finalize stopped right after its exchange leaves them.
  void exchange_files(const project::PendingV2& pending) {
    auto workspace = *source.workspace().open(p);
    auto swapped = vok_design::atomic::exchange_staged(
        workspace, published_name(p), staged_name(p, pending.transaction_id),
        pending.old_file_digest, pending.new_file_digest);
    ASSERT_TRUE(swapped && std::holds_alternative<vok_design::atomic::Completed>(*swapped));
  }
};

TEST(DesignPointPublication, PersonEditFromRequestToReceipt) {
  Fixture f;
  const auto before = index_of(f.source, f.p);
  const auto edit = add_pages("c1", 0, {"pa", "pb", "pc", "pd", "pe", "pf"});
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(prepared.outcome) << error_text(prepared.outcome);
  EXPECT_TRUE(std::holds_alternative<po::Prepared>(*prepared.outcome));
  ASSERT_TRUE(prepared.binding);
  EXPECT_EQ(prepared.binding->project_id, f.p);
  const auto pending = index_of(f.source, f.p);
  ASSERT_TRUE(pending.pending);
  EXPECT_EQ(*pending.pending, prepared.binding->pending);
  EXPECT_EQ(pending.generation, before.generation + 1);
  EXPECT_EQ(pending.pending->old_file_digest, f.file_digest());

  // The same request again while pending: the same publication, nothing written.
  const std::string pending_bytes = f.index_bytes();
  auto again = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(again.outcome) << error_text(again.outcome);
  EXPECT_TRUE(std::holds_alternative<po::AlreadyPending>(*again.outcome));
  ASSERT_TRUE(again.binding);
  EXPECT_EQ(again.binding->pending, prepared.binding->pending);
  EXPECT_EQ(f.index_bytes(), pending_bytes);

  // Every other change, and every read of the design, waits for it.
  const model::Command others[] = {add_pages("c2", 0, {"px"}), add_pages("c1", 0, {"px"})};
  for (const auto& other : others) {
    auto refused = project::prepare_v2_manual_bound(f.source, f.p, other);
    EXPECT_EQ(error_text(refused.outcome),
              "Record write rejected: Another publication needs recovery");
    EXPECT_FALSE(refused.binding);
  }
  EXPECT_EQ(error_text(project::read_v2_document(f.source, f.p, "d1", false)),
            "Record write rejected: Design publication needs recovery");
  EXPECT_EQ(error_text(project::resolve_v2_manual_receipt(f.source, f.p, edit)),
            "Record write rejected: Design publication needs recovery");

  // Driven: archive batches, checkpoints and verification steps, then the commit.
  const Driven d = drive(f.source, f.p, *prepared.binding);
  ASSERT_EQ(d.failure, "");
  ASSERT_GE(d.steps.size(), 3u);
  EXPECT_EQ(d.steps.back(), Step::finalized);
  for (std::size_t i = 0; i + 1 < d.steps.size(); ++i) EXPECT_EQ(d.steps[i], Step::advanced);
  EXPECT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
            Step::settled);

  const auto committed = index_of(f.source, f.p);
  EXPECT_FALSE(committed.pending);
  EXPECT_EQ(committed.generation, before.generation + 2);
  const auto& anchor = committed.documents.at("d1");
  EXPECT_EQ(anchor.revision, 1u);
  EXPECT_EQ(anchor.file_digest, prepared.binding->pending.new_file_digest);
  EXPECT_EQ(anchor.file_digest, f.file_digest());
  ASSERT_TRUE(anchor.archive && anchor.archive->root);
  auto snapshot = project::read_v2_snapshot(f.source, f.p, "d1", true);
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  EXPECT_EQ(snapshot->document.page_ids.size(), 6u);
  EXPECT_EQ(snapshot->document.revision, 1u);
  EXPECT_EQ(snapshot->undo_target, "c1");
  // The previous design under the staged name and the pending journal copy are gone with the
  // publication final.
  EXPECT_EQ(workspace_files(f.source), std::vector<std::string>{published_name(f.p)});
  EXPECT_EQ(
      f.source.records().read_optional(f.p, cs::kPendingJournalKind, {f.p, "d1", "c1"}).value(),
      std::nullopt);

  // The receipt, and the same request answered with it without a write.
  auto resolved = project::resolve_v2_manual_receipt(f.source, f.p, edit);
  ASSERT_TRUE(resolved) << error_text(resolved);
  const auto* receipt = std::get_if<pr::Committed>(&*resolved);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->receipt.revision, 1u);
  EXPECT_EQ(receipt->receipt.command_id, "c1");
  // The published file holds the design's canonical bytes, which the receipt digests.
  {
    auto workspace = *f.source.workspace().open(f.p);
    auto file = vok_design::atomic::read_at(workspace, published_name(f.p));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, *vok_design::encoding::encode(snapshot->document));
    EXPECT_EQ(receipt->receipt.document_digest, vok_design::encoding::hash(*file));
  }
  const std::string final_bytes = f.index_bytes();
  // A stop between the commit and the removal left the previous design under the staged name:
  // the request answered again leaves that file as it is.
  const auto leftover = *f.source.workspace().path() / staged_name(f.p, "c1");
  vok_test::write_file(leftover, "{\"previous\":true}");
  auto repeat = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(repeat.outcome) << error_text(repeat.outcome);
  const auto* applied = std::get_if<po::AlreadyApplied>(&*repeat.outcome);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->receipt, receipt->receipt);
  EXPECT_FALSE(repeat.binding);
  EXPECT_EQ(f.index_bytes(), final_bytes);
  EXPECT_EQ(vok_test::read_file(leftover), "{\"previous\":true}");
  // The same identity for other work is refused by the receipt's request digest.
  EXPECT_FALSE(project::prepare_v2_manual_bound(f.source, f.p, add_pages("c1", 1, {"pz"})).outcome);
  // An unknown command is unrecorded.
  auto unknown = project::resolve_v2_manual_receipt(f.source, f.p, add_pages("c9", 1, {"pz"}));
  ASSERT_TRUE(unknown) << error_text(unknown);
  EXPECT_TRUE(std::holds_alternative<pr::Unrecorded>(*unknown));
  // Identities once used are never used again, even after an undo took them away.
  publish(f.source, f.p, add_pages("c2", 1, {"pg"}));
  EXPECT_EQ(index_of(f.source, f.p).documents.at("d1").revision, 2u);
}

TEST(DesignPointPublication, UndoAndRedo) {
  Fixture f;
  publish(f.source, f.p, add_pages("c1", 0, {"pa"}));
  const model::HistoryCommand bad{"u1", "d1", std::string(129, 'a'), 1,
                                  model::HistoryDirection::undo};
  EXPECT_EQ(error_text(project::prepare_v2_history_bound(f.source, f.p, bad).outcome),
            "Record write rejected: Invalid history identity");
  EXPECT_EQ(error_text(project::resolve_v2_history_receipt(f.source, f.p, bad)),
            "Record write rejected: Invalid history identity");

  const model::HistoryCommand undo{"u1", "d1", "c1", 1, model::HistoryDirection::undo};
  auto prepared = project::prepare_v2_history_bound(f.source, f.p, undo);
  ASSERT_TRUE(prepared.outcome) << error_text(prepared.outcome);
  ASSERT_TRUE(prepared.binding);
  EXPECT_EQ(drive(f.source, f.p, *prepared.binding).failure, "");
  auto snapshot = project::read_v2_snapshot(f.source, f.p, "d1", false);
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  EXPECT_TRUE(snapshot->document.page_ids.empty());
  EXPECT_EQ(snapshot->document.revision, 2u);
  ASSERT_TRUE(snapshot->redo_target);
  auto undone = project::resolve_v2_history_receipt(f.source, f.p, undo);
  ASSERT_TRUE(undone) << error_text(undone);
  EXPECT_TRUE(std::holds_alternative<pr::Committed>(*undone));

  const model::HistoryCommand redo{"r1", "d1", *snapshot->redo_target, 2,
                                   model::HistoryDirection::redo};
  auto redone = project::prepare_v2_history_bound(f.source, f.p, redo);
  ASSERT_TRUE(redone.outcome) << error_text(redone.outcome);
  ASSERT_TRUE(redone.binding);
  EXPECT_EQ(drive(f.source, f.p, *redone.binding).failure, "");
  EXPECT_EQ(project::read_v2_document(f.source, f.p, "d1", false)->page_ids,
            std::vector<std::string>{"pa"});
  // The undo repeated after the redo: its receipt, not a second undo.
  auto repeat = project::prepare_v2_history_bound(f.source, f.p, undo);
  ASSERT_TRUE(repeat.outcome) << error_text(repeat.outcome);
  EXPECT_TRUE(std::holds_alternative<po::AlreadyApplied>(*repeat.outcome));
  EXPECT_EQ(index_of(f.source, f.p).documents.at("d1").revision, 3u);
}

TEST(DesignPointPublication, ResumedAfterTheExchange) {
  Fixture f;
  const auto edit = add_pages("c1", 0, {"pa"});
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(prepared.binding);
  const auto& pending = prepared.binding->pending;
  // Finalizing before the archive is verified is refused and changes nothing.
  EXPECT_EQ(error_text(project::finalize_v2_publication_bound(f.source, f.p, "c1", pending)),
            "Record write rejected: Archive verification is incomplete");
  f.archive_all(pending);
  f.exchange_files(pending);
  EXPECT_EQ(f.file_digest(), pending.new_file_digest);
  EXPECT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
            Step::finalized);
  EXPECT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
            Step::settled);
  EXPECT_EQ(index_of(f.source, f.p).documents.at("d1").file_digest, pending.new_file_digest);
  EXPECT_EQ(project::read_v2_document(f.source, f.p, "d1", false)->page_ids,
            std::vector<std::string>{"pa"});

  // A binding of another project, or of a publication no longer pending.
  auto foreign = *prepared.binding;
  foreign.project_id = "other";
  EXPECT_EQ(error_text(project::recover_v2_bound_step(f.source, f.p, foreign)),
            "Record write rejected: Publication belongs to another project");
  auto second = project::prepare_v2_manual_bound(f.source, f.p, add_pages("c2", 1, {"pb"}));
  ASSERT_TRUE(second.binding);
  EXPECT_EQ(error_text(project::recover_v2_bound_step(f.source, f.p, *prepared.binding)),
            "Record write rejected: Pending publication changed");
  EXPECT_EQ(error_text(project::advance_v2_archive_bound(f.source, f.p, "c1", pending)),
            "Record write rejected: Another publication needs recovery");
}

TEST(DesignPointPublication, RevokedPublicationIsPutBack) {
  for (const bool exchanged : {false, true}) {
    SCOPED_TRACE(exchanged ? "exchanged" : "staged");
    Fixture f;
    const std::string old_digest = f.file_digest();
    const auto edit = add_pages("c1", 0, {"pa"});
    auto prepared = project::prepare_v2_manual_bound(f.source, f.p, edit);
    ASSERT_TRUE(prepared.binding);
    if (exchanged) {
      f.archive_all(prepared.binding->pending);
      f.exchange_files(prepared.binding->pending);
    }
    auto index = index_of(f.source, f.p);
    index.pending->revoked = true;
    f.put_index(index);
    EXPECT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
              Step::revoked);
    const auto after = index_of(f.source, f.p);
    EXPECT_FALSE(after.pending);
    // The candidate journal that will never be published goes with the put-back.
    EXPECT_EQ(pending_journals(f.source), 0u);
    EXPECT_EQ(after.documents.at("d1").file_digest, old_digest);
    EXPECT_EQ(f.file_digest(), old_digest);
    const auto record = f.source.records().read_optional(f.p, cs::kRecoveryKind, {f.p, "d1", "c1"});
    ASSERT_TRUE(record && *record);
    EXPECT_NE(record->value().find(prepared.binding->pending.new_file_digest), std::string::npos);
    EXPECT_NE(record->value().find("manual_command_digest"), std::string::npos);
    // The identity is closed for good.
    EXPECT_EQ(error_text(project::prepare_v2_manual_bound(f.source, f.p, edit).outcome),
              "Record write rejected: This command was revoked");
    auto resolved = project::resolve_v2_manual_receipt(f.source, f.p, edit);
    ASSERT_TRUE(resolved) << error_text(resolved);
    EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*resolved));
    EXPECT_EQ(error_text(project::recover_v2_revoked_bound(
                  f.source, f.p, "d1", "c1", prepared.binding->pending.new_file_digest,
                  prepared.binding->pending)),
              "Record write rejected: Publication recovery was already recorded; resolve the "
              "original receipt");
    // The design goes on with other changes.
    publish(f.source, f.p, add_pages("c2", 0, {"pb"}));
  }
}

// A refusal of the put-back leaves the design files as they were: a stored record it cannot
// read stops it before the previous design is swapped back in.
TEST(DesignPointPublication, APutBackRefusedForAnUnreadableRecordTouchesNoFile) {
  Fixture f;
  const auto edit = add_pages("c1", 0, {"pa"});
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(prepared.binding);
  f.archive_all(prepared.binding->pending);
  f.exchange_files(prepared.binding->pending);
  auto index = index_of(f.source, f.p);
  index.pending->revoked = true;
  f.put_index(index);
  ASSERT_TRUE(f.source.store().records().put(
      cs::kPendingJournalKind, *cs::record_id({f.p, "d1", "c1"}), f.p, vok_core::json::Value(7)));
  const project::PendingV2& pending = prepared.binding->pending;
  EXPECT_EQ(error_text(project::recover_v2_revoked_bound(f.source, f.p, "d1", "c1",
                                                         pending.new_file_digest, pending)),
            "Record write rejected: Invalid design record");
  // Still exchanged, still revoked: the next put-back starts from the same state.
  EXPECT_EQ(f.file_digest(), pending.new_file_digest);
  EXPECT_TRUE(index_of(f.source, f.p).pending);
}

// A put-back answers only for the revoked publication it names, in the state it was revoked
// in, and refuses everything else without touching a record or a file.
TEST(DesignPointPublication, APutBackRefusesAnotherPublication) {
  Fixture f;
  const std::string rejected = "Record write rejected: ";
  EXPECT_EQ(error_text(project::recover_v2_revoked_bound(f.source, f.p, "d1", "c1",
                                                         std::string(64, 'a'), {})),
            rejected + "Pending publication is missing");
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, add_pages("c1", 0, {"pa"}));
  ASSERT_TRUE(prepared.binding);
  const project::PendingV2& pending = prepared.binding->pending;
  const auto recover = [&](const std::string& candidate, const project::PendingV2& expected) {
    return error_text(
        project::recover_v2_revoked_bound(f.source, f.p, "d1", "c1", candidate, expected));
  };
  // Not revoked: the driver's to finish.
  EXPECT_EQ(recover(pending.new_file_digest, pending),
            rejected + "Recovery does not match a revoked publication");
  auto index = index_of(f.source, f.p);
  index.pending->revoked = true;
  f.put_index(index);
  const std::string revoked = f.index_bytes();
  EXPECT_EQ(recover(std::string(64, 'a'), pending),
            rejected + "Recovery does not match a revoked publication");
  project::PendingV2 other = pending;
  other.old_journal_digest = std::string(64, 'b');
  EXPECT_EQ(recover(pending.new_file_digest, other), rejected + "Recovery publication changed");
  EXPECT_EQ(f.index_bytes(), revoked);
  // At the last generation of a project that is not terminal the records cannot move on.
  index.generation = std::numeric_limits<std::uint64_t>::max();
  f.put_index(index);
  EXPECT_EQ(recover(pending.new_file_digest, pending),
            "Record write outcome needs recovery: Project generation is exhausted");
  EXPECT_TRUE(index_of(f.source, f.p).pending);
  // Terminal there: the generation stays and the publication is put back.
  index.terminal = true;
  f.put_index(index);
  EXPECT_EQ(recover(pending.new_file_digest, pending), "");
  const auto after = index_of(f.source, f.p);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.generation, std::numeric_limits<std::uint64_t>::max());
}

// A command put back after its revocation is closed for good: the read-only answer takes the
// recovery record as it is, the abandoning one only for the very command it recorded.
TEST(DesignPointPublication, APutBackClosesOnlyTheCommandItRecorded) {
  Fixture f;
  const auto edit = add_pages("c1", 0, {"pa"});
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(prepared.binding);
  auto index = index_of(f.source, f.p);
  index.pending->revoked = true;
  f.put_index(index);
  ASSERT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
            Step::revoked);
  const auto other = add_pages("c1", 0, {"pb"});
  for (const auto* command : {&edit, &other}) {
    auto read = project::resolve_v2_manual_receipt(f.source, f.p, *command);
    ASSERT_TRUE(read) << error_text(read);
    EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*read));
  }
  auto abandoned = project::abandon_v2_manual(f.source, f.p, edit);
  ASSERT_TRUE(abandoned) << error_text(abandoned);
  EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*abandoned));
  const std::string closed = f.index_bytes();
  EXPECT_EQ(error_text(project::abandon_v2_manual(f.source, f.p, other)),
            "Record write rejected: Cannot verify the recovered command identity");
  EXPECT_EQ(f.index_bytes(), closed);
}

// A pending publication whose identity a recovery record already closes is not the abandon's
// to revoke: nothing is written.
TEST(DesignPointPublication, AnAbandonRefusesAPendingPublicationAlreadyClosed) {
  Fixture f;
  const auto edit = add_pages("c1", 0, {"pa"});
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, edit);
  ASSERT_TRUE(prepared.binding);
  const project::PendingV2& pending = prepared.binding->pending;
  const std::string record = *vok_design::encoding::encode(project::RecoveryRecord{
      "d1", "c1", pending.new_file_digest, pending.old_file_digest, std::nullopt});
  ASSERT_TRUE(f.source.store().records().put(cs::kRecoveryKind, *cs::record_id({f.p, "d1", "c1"}),
                                             f.p, vok_core::json::Value(vok_net::base64(record))));
  const std::string before = f.index_bytes();
  EXPECT_EQ(error_text(project::abandon_v2_manual(f.source, f.p, edit)),
            "Record write rejected: Pending publication conflicts with recovery identity");
  EXPECT_EQ(f.index_bytes(), before);
  EXPECT_FALSE(index_of(f.source, f.p).pending->revoked);
}

TEST(DesignPointPublication, AbandoningAPersonsChange) {
  Fixture f;
  const std::string old_digest = f.file_digest();
  // Pending and already exchanged: revoked, the old file put back, the identity closed.
  const auto stalled = add_pages("c1", 0, {"pa"});
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, stalled);
  ASSERT_TRUE(prepared.binding);
  f.archive_all(prepared.binding->pending);
  f.exchange_files(prepared.binding->pending);
  // Another change is not the pending one.
  EXPECT_EQ(error_text(project::abandon_v2_manual(f.source, f.p, add_pages("c2", 0, {"pa"}))),
            "Record write rejected: Pending publication does not match this command");
  auto abandoned = project::abandon_v2_manual(f.source, f.p, stalled);
  ASSERT_TRUE(abandoned) << error_text(abandoned);
  EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*abandoned));
  EXPECT_FALSE(index_of(f.source, f.p).pending);
  EXPECT_EQ(pending_journals(f.source), 0u);
  EXPECT_EQ(f.file_digest(), old_digest);
  const std::string closed = f.index_bytes();
  auto again = project::abandon_v2_manual(f.source, f.p, stalled);
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*again));
  EXPECT_EQ(f.index_bytes(), closed);

  // Published: its receipt, nothing written.
  const auto receipt = publish(f.source, f.p, add_pages("c2", 0, {"pb"}));
  auto published = project::abandon_v2_manual(f.source, f.p, add_pages("c2", 0, {"pb"}));
  ASSERT_TRUE(published) << error_text(published);
  ASSERT_TRUE(std::holds_alternative<pr::Committed>(*published));
  EXPECT_EQ(std::get<pr::Committed>(*published).receipt, receipt);

  // Never recorded: an abandon record closes it; other work under its id is refused.
  const auto never = add_pages("c3", 1, {"pc"});
  auto closed_now = project::abandon_v2_manual(f.source, f.p, never);
  ASSERT_TRUE(closed_now) << error_text(closed_now);
  EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*closed_now));
  const auto record = f.source.records().read_optional(f.p, cs::kRecoveryKind, {f.p, "d1", "c3"});
  ASSERT_TRUE(record && *record);
  EXPECT_NE(record->value().find("manual_abandon"), std::string::npos);
  EXPECT_EQ(error_text(project::prepare_v2_manual_bound(f.source, f.p, never).outcome),
            "Record write rejected: This command was revoked");
  EXPECT_EQ(
      error_text(project::resolve_v2_manual_receipt(f.source, f.p, add_pages("c3", 1, {"pd"}))),
      "Record write rejected: Command identity was already used");
  // An undo is abandoned under its own kind.
  const model::HistoryCommand undo{"u1", "d1", "c2", 1, model::HistoryDirection::undo};
  auto undone = project::abandon_v2_history(f.source, f.p, undo);
  ASSERT_TRUE(undone) << error_text(undone);
  EXPECT_TRUE(std::holds_alternative<pr::Revoked>(*undone));
  EXPECT_EQ(error_text(project::prepare_v2_history_bound(f.source, f.p, undo).outcome),
            "Record write rejected: This command was revoked");
}

TEST(DesignPointPublication, AChangeBetweenThePhasesRetainsTheCandidate) {
  Fixture f;
  const auto edit = add_pages("c1", 0, {"pa"});
  // The tool disabled while the candidate is being staged, outside the lock.
  bool disabled = false;
  vok_design::atomic::calls::set_fault_hook([&](vok_design::atomic::calls::Call call) {
    if (call != vok_design::atomic::calls::Call::write || disabled) return 0;
    disabled = true;
    auto lock = *f.source.lock_project(f.p);
    const std::string now = *f.source.records().read(f.p, cs::kAuthorityKind, {f.p});
    const auto authority = *vok_design::control::v2::Authority::from_bytes(now, f.p);
    EXPECT_EQ(
        vok_design::project::compare_put_inner(
            f.source, lock, f.p,
            {{cs::keys::Authority{}, *vok_design::encoding::encode(*authority.disable()), now}}, {},
            {std::nullopt, std::nullopt, true}),
        true);
    return 0;
  });
  auto refused = project::prepare_v2_manual_bound(f.source, f.p, edit);
  vok_design::atomic::calls::set_fault_hook({});
  EXPECT_TRUE(disabled);
  EXPECT_EQ(error_text(refused.outcome),
            "Record write rejected: Design authority changed; candidate retained");
  EXPECT_FALSE(refused.binding);
  EXPECT_FALSE(index_of(f.source, f.p).pending);
  const auto files = workspace_files(f.source);
  EXPECT_NE(std::find(files.begin(), files.end(), staged_name(f.p, "c1")), files.end());
  // Disabled, a person's edit is refused before anything is staged.
  EXPECT_EQ(error_text(project::prepare_v2_manual_bound(f.source, f.p, edit).outcome),
            "Record write rejected: Design Studio is disabled or project is exhausted");
  {
    auto lock = *f.source.lock_project(f.p);
    const std::string now = *f.source.records().read(f.p, cs::kAuthorityKind, {f.p});
    const auto authority = *vok_design::control::v2::Authority::from_bytes(now, f.p);
    ASSERT_EQ(
        vok_design::project::compare_put_inner(
            f.source, lock, f.p,
            {{cs::keys::Authority{}, *vok_design::encoding::encode(*authority.enable()), now}}, {},
            {std::nullopt, std::nullopt, true}),
        true);
  }
  // Enabled again, the retained candidate is adopted.
  publish(f.source, f.p, edit);
  EXPECT_EQ(workspace_files(f.source), std::vector<std::string>{published_name(f.p)});

  // A torn candidate under the name of a transaction no publication names (a crash while it
  // was written) is replaced.
  const auto next = add_pages("c2", 1, {"pb"});
  vok_test::write_file(*f.source.workspace().path() / staged_name(f.p, "c2"), "{");
  auto replaced = project::prepare_v2_manual_bound(f.source, f.p, next);
  ASSERT_TRUE(replaced.outcome) << error_text(replaced.outcome);
  ASSERT_TRUE(replaced.binding);
  EXPECT_EQ(drive(f.source, f.p, *replaced.binding).failure, "");
  EXPECT_EQ(workspace_files(f.source), std::vector<std::string>{published_name(f.p)});
}

// A journal record changed under a pending publication: the next archive step refuses at once,
// even with the publication's rebuild kept from the step before, and the publication never
// commits on other records.
TEST(DesignPointPublication, AJournalRecordChangedUnderThePublicationIsNeverCommitted) {
  struct Case {
    std::string name;
    cs::RecordKey key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the source journal", cs::keys::Journal{"d1"}, "Pending source journal changed"},
      {"the candidate journal", cs::keys::PendingJournal{"d1", "c1"}, "Pending candidate changed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::string file = f.file_digest();
    auto prepared = project::prepare_v2_manual_bound(f.source, f.p, add_pages("c1", 0, {"pa"}));
    ASSERT_TRUE(prepared.binding) << c.name << ": " << error_text(prepared.outcome);
    // One archive step with the records as prepared, then a record rewritten.
    ASSERT_TRUE(project::recover_v2_bound_step(f.source, f.p, *prepared.binding)) << c.name;
    {
      auto lock = *f.source.lock_project(f.p);
      const auto name = *cs::record_name(f.p, c.key);
      const std::string was =
          *f.source.records().read(f.p, name.kind,
                                   std::holds_alternative<cs::keys::Journal>(c.key)
                                       ? std::vector<std::string>{f.p, "d1"}
                                       : std::vector<std::string>{f.p, "d1", "c1"});
      ASSERT_EQ(
          vok_design::project::compare_put_inner(f.source, lock, f.p, {{c.key, was + " ", was}}, {},
                                                 {std::nullopt, std::nullopt, true}),
          true)
          << c.name;
    }
    EXPECT_EQ(error_text(project::advance_v2_archive_bound(f.source, f.p, "c1",
                                                           prepared.binding->pending)),
              "Record write rejected: " + c.expected)
        << c.name;
    const auto d = drive(f.source, f.p, *prepared.binding);
    EXPECT_EQ(d.failure, "Record write rejected: " + c.expected) << c.name;
    const auto index = index_of(f.source, f.p);
    EXPECT_TRUE(index.pending) << c.name;
    EXPECT_EQ(index.documents.at("d1").revision, 0u) << c.name;
    EXPECT_EQ(f.file_digest(), file) << c.name;
  }
}

TEST(DesignPointPublication, BusyProjectWaitsForItsLock) {
  Fixture f;
  auto held = *f.source.lock_project(f.p);
  auto prepared = project::prepare_v2_manual_bound(f.source, f.p, add_pages("c1", 0, {"pa"}));
  EXPECT_EQ(error_text(prepared.outcome), "Project is busy");
  EXPECT_FALSE(prepared.binding);
}

// An old change's receipt, retained by the journal, changed or removed in the archive after
// the process read it: the next edit is refused where it weighs the retained receipts against
// the archive, by this process's sources (which hold the nodes read before) as by a new
// process; the next host call's source takes the nodes this one read.
TEST(DesignPointPublication, AnOldRetainedReceiptChangedInTheArchiveRefusesTheNextEdit) {
  const std::string kind(cs::kArchiveNodeKind);
  const std::string update =
      "DROP TRIGGER immutable_records_no_update; UPDATE immutable_records SET bytes = (SELECT "
      "bytes FROM immutable_records WHERE kind = '" +
      kind + "' AND id != '{id}' LIMIT 1) WHERE kind = '" + kind +
      "' AND id = '{id}'; CREATE TRIGGER immutable_records_no_update BEFORE UPDATE ON "
      "immutable_records BEGIN SELECT RAISE(ABORT, 'immutable record'); END";
  const std::string remove =
      "DROP TRIGGER immutable_records_no_delete; DELETE FROM immutable_records WHERE kind = '" +
      kind +
      "' AND id = '{id}'; CREATE TRIGGER immutable_records_no_delete BEFORE DELETE ON "
      "immutable_records BEGIN SELECT RAISE(ABORT, 'immutable record'); END";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {update, "Record write rejected: Archive node does not match its address"},
      {remove, "Record write rejected: Archive node is missing"}};
  for (const auto& [sql, refusal] : cases) {
    Fixture f;
    std::uint64_t revision = 0;
    for (int i = 0; i < 4; ++i)
      revision = publish(f.source, f.p,
                         add_pages("c" + std::to_string(i), revision, {"p" + std::to_string(i)}))
                     .revision;
    ASSERT_EQ(revision, 4u);
    // The next call's source holds what this process read.
    const auto anchor = index_of(f.source, f.p).documents.at("d1");
    const auto root = anchor.archive->root;
    ASSERT_TRUE(root);
    {
      const Opened next(f.tmp / "store", f.p);
      auto known = next.source.archive().known_nodes(f.p);
      ASSERT_TRUE(known) << error_text(known);
      EXPECT_GT(known->nodes->size(), 0u) << refusal;
    }
    // The leaf that holds the first change's receipt.
    const vok_design::auth_map::Key key{f.p, "d1", vok_design::auth_map::Namespace::receipt, "c0"};
    const auto value = vok_design::auth_map::StagedMap().get(
        root, key, vok_design::project::load_v2_journal(f.source, f.p));
    ASSERT_TRUE(value && *value) << refusal;
    const auto leaf = vok_design::auth_map::encode(
        vok_design::auth_map::Node{vok_design::auth_map::Node::Leaf{key, **value}});
    ASSERT_TRUE(leaf);
    std::string statement = sql;
    const std::string id = *cs::record_id({f.p, leaf->address});
    for (auto at = statement.find("{id}"); at != std::string::npos; at = statement.find("{id}"))
      statement.replace(at, 4, id);
    ASSERT_EQ(vok_test::run_sql(f.tmp / "store" / "meta.db", statement), "") << refusal;

    const auto edit = add_pages("c9", revision, {"p9"});
    for (bool new_process : {false, true}) {
      if (new_process) project::reuse::forget();
      const Opened call(f.tmp / "store", f.p);
      auto prepared = project::prepare_v2_manual_bound(call.source, f.p, edit);
      EXPECT_EQ(error_text(prepared.outcome), refusal) << new_process;
      EXPECT_FALSE(prepared.binding) << new_process;
    }
    EXPECT_EQ(index_of(f.source, f.p).documents.at("d1").revision, 4u) << refusal;
  }
}

// A receipt removed from the archive after a first proof fails every later proof made in the
// same process: the journal's load (for a read of the design or its receipt) and the rebuild of
// a pending publication's manifest each prove the stored journal against the archive again.
TEST(DesignPointPublication, AReceiptRemovedFromTheArchiveFailsTheNextProofInTheSameProcess) {
  Fixture f;
  std::uint64_t revision = 0;
  for (int i = 0; i < 3; ++i)
    revision = publish(f.source, f.p,
                       add_pages("c" + std::to_string(i), revision, {"p" + std::to_string(i)}))
                   .revision;
  auto prepared =
      project::prepare_v2_manual_bound(f.source, f.p, add_pages("c9", revision, {"p9"}));
  ASSERT_TRUE(prepared.outcome) << error_text(prepared.outcome);
  const auto index = index_of(f.source, f.p);
  const auto& anchor = index.documents.at("d1");
  ASSERT_TRUE(index.pending && anchor.archive && anchor.archive->root);
  const auto authority = *vok_design::control::v2::Authority::from_bytes(
      *f.source.records().read(f.p, cs::kAuthorityKind, {f.p}), f.p);
  const std::string journal = *f.source.records().read(f.p, cs::kJournalKind, {f.p, "d1"});
  const auto load = [&](const cs::CoreSource& source) {
    return project::load_v2_journal_with_reader(source, f.p, "d1", anchor, journal,
                                                project::load_v2_journal(source, f.p));
  };
  const auto manifest = [&](const cs::CoreSource& source) {
    return project::v2_publication_manifest(source, f.p, index, authority);
  };
  ASSERT_TRUE(load(f.source)) << error_text(load(f.source));
  ASSERT_TRUE(manifest(f.source)) << error_text(manifest(f.source));

  // The leaf that holds the first change's receipt, deleted from the store.
  const vok_design::auth_map::Key key{f.p, "d1", vok_design::auth_map::Namespace::receipt, "c0"};
  const auto value = vok_design::auth_map::StagedMap().get(anchor.archive->root, key,
                                                           project::load_v2_journal(f.source, f.p));
  ASSERT_TRUE(value && *value);
  const auto leaf = vok_design::auth_map::encode(
      vok_design::auth_map::Node{vok_design::auth_map::Node::Leaf{key, **value}});
  ASSERT_TRUE(leaf);
  const std::string id = *cs::record_id({f.p, leaf->address});
  ASSERT_EQ(vok_test::run_sql(f.tmp / "store" / "meta.db",
                              "DROP TRIGGER immutable_records_no_delete; DELETE FROM "
                              "immutable_records WHERE kind = '" +
                                  std::string(cs::kArchiveNodeKind) + "' AND id = '" + id +
                                  "'; CREATE TRIGGER immutable_records_no_delete BEFORE DELETE "
                                  "ON immutable_records BEGIN SELECT RAISE(ABORT, 'immutable "
                                  "record'); END"),
            "");

  // Through the source that proved them and through a source made for the next call.
  const Opened next(f.tmp / "store", f.p);
  for (const cs::CoreSource* source : {&f.source, &next.source}) {
    EXPECT_EQ(error_text(load(*source)), "Archive node is missing");
    EXPECT_EQ(error_text(manifest(*source)), "Archive node is missing");
  }
}

// An edit of a design whose journal is large reads back the records it wrote, and the journal
// the last edit wrote, from the forms kept of them: no record is decoded again, the candidate
// journal is the one record encoded whole, and it and the new design file are the two digested
// whole.
TEST(DesignPointPublication, AnEditPassesOverItsLargeJournalOnce) {
  Fixture f;
  std::vector<std::string> pages;
  for (int i = 0; i < 200; ++i) pages.push_back("page-" + std::to_string(i) + std::string(50, 'x'));
  std::uint64_t revision = publish(f.source, f.p, add_pages("c0", 0, pages)).revision;
  const auto journal = f.source.records().read(f.p, cs::kJournalKind, {f.p, "d1"});
  ASSERT_TRUE(journal) << error_text(journal);
  ASSERT_GT(journal->size(), vok_design::encoding::kKeptFormFrom);
  for (int i = 1; i < 4; ++i) {
    const auto before = vok_design::encoding::record_passes();
    revision = publish(f.source, f.p,
                       add_pages("c" + std::to_string(i), revision, {"q" + std::to_string(i)}))
                   .revision;
    const auto after = vok_design::encoding::record_passes();
    EXPECT_EQ(after.decodings - before.decodings, 0u) << i;
    EXPECT_EQ(after.encodings - before.encodings, 1u) << i;
    EXPECT_EQ(after.digests - before.digests, 2u) << i;
  }
  EXPECT_EQ(revision, 4u);
  // A new process reads the journal again from its text.
  project::reuse::forget();
  const auto before = vok_design::encoding::record_passes();
  const Opened call(f.tmp / "store", f.p);
  publish(call.source, f.p, add_pages("c9", revision, {"q9"}));
  EXPECT_GT(vok_design::encoding::record_passes().decodings, before.decodings);
}

}  // namespace design_point_publication
