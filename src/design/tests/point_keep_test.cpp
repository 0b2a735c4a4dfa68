// Keeping an agent's proposal in a point project: only once its turn has finished and only
// with the patch digest the person reviewed; published as one publication whose commit
// stores the accepted proposal with its receipt; the keep repeated answered from the
// proposal, the file under its staged name left as it is; its receipt resolved; a revoked keep put
// back without a command digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "point_publication_fixture.hpp"
#include "vok_design/control/proposal_record.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_publication {

namespace {

namespace v2 = vok_design::control::v2;
namespace kr = project::keep_resolutions;

const vok_design::core_source::TurnOwner kKeepOwner{7, 1, true, {{1, 2}}};

// The project is made on disk before it is opened from the same path, so the order of these
// members matters. The source is a reference into the opened project beside it, so a copied
// fixture would still point into the first one.
struct KeepFixture {
  vok_test::TempDir tmp;
  std::string p = make_point_project(tmp / "store");
  Opened o{tmp / "store", p};
  const cs::CoreSource& source = o.source;
  std::string digest;

  // Reads the stored record on each call instead of keeping a copy, so a turn is always registered
  // against what the store holds now.
  v2::Authority authority() const {
    return *v2::Authority::from_bytes(*source.records().read(p, cs::kAuthorityKind, {p}), p);
  }
  // Records the proposal "pr1" (adding page "pa") of the agent turn "turn 1", left live or
  // finished.
  void propose(bool finish) {
    // The steps build on each other: the authority registers the turn, the live turn gives a
    // permit, and the permit lets the proposal be recorded. Finishing comes last, after the
    // proposal exists.
    const auto a = authority();
    auto turn = *v2::Turn::register_turn(a, "turn 1", "n1", kKeepOwner);
    const auto permit = *turn.begin_invocation(a, "turn 1", "inv-1");
    // Only the operations of the built command are used; its id "x" is dropped, because a proposal
    // goes by its own id. The draft starts from revision 0.
    model::ProposalDraft draft{"d1", 0, add_pages("x", 0, {"pa"}).operations, "Adds a page"};
    // The callback accepts every command, so the draft is not tried against the design's journal
    // here.
    const auto record = *v2::ProposalRecord::propose_using(
        a, turn, permit, "pr1", draft,
        [](const model::Command&, const model::Actor&) -> vok_design::Status { return {}; });
    // Remembered as the digest the person reviewed; the tests present it, or a different one, when
    // keeping.
    digest = record.proposal.patch_digest;
    // Finishing answers a changed turn. Without the assignment the record written below would
    // still be the live one.
    if (finish) turn = *turn.finish(a, "turn 1");
    auto lock = *source.lock_project(p);
    // Turn and proposal go in with one call under the project lock. The empty third field says
    // that no earlier record is expected under the key, so this can be done once per fixture. A
    // failed assertion leaves this method only, not the calling test.
    ASSERT_EQ(
        vok_design::project::compare_put_inner(
            source, lock, p,
            {{cs::keys::Turn{"turn 1"}, *vok_design::encoding::encode(turn), std::nullopt},
             {cs::keys::Proposal{"pr1"}, *vok_design::encoding::encode(record), std::nullopt}},
            {}, {std::nullopt, std::nullopt, true}),
        true);
  }
  // Takes the digest as an argument so that a test can present a wrong one.
  project::V2Preparation keep(const std::string& presented) const {
    return project::prepare_v2_keep_bound(source, p, "pr1", presented);
  }
  // Names the resolution by its position among the variant's alternatives, so the list must keep
  // their order and grow with them. A refusal comes back as its message instead.
  std::string kept_state() const {
    auto r = project::resolve_v2_keep_receipt(source, p, "pr1", digest);
    if (!r) return r.error().message();
    static const char* const kNames[] = {"kept",  "pending",   "discarded",
                                         "stale", "cancelled", "revoked"};
    return kNames[r->index()];
  }
};

}  // namespace

TEST(DesignPointKeep, KeptOnlyAfterTheTurnWithTheReviewedDigest) {
  KeepFixture f;
  EXPECT_EQ(error_text(f.keep(std::string(64, 'a')).outcome),
            "Record write rejected: Proposal is missing");
  f.propose(false);
  // The agent's turn is still live: no keep, whatever digest.
  EXPECT_EQ(error_text(f.keep(f.digest).outcome), "Record write rejected: Proposal cannot be kept");
  // Asking for the state is allowed while the turn is live; the refused keep has not decided the
  // proposal.
  EXPECT_EQ(f.kept_state(), "pending");
  // The refusal must come before anything is reserved: a pending entry left here would stand for a
  // publication nobody can drive.
  EXPECT_FALSE(index_of(f.source, f.p).pending);
}

TEST(DesignPointKeep, KeepingAProposal) {
  KeepFixture f;
  f.propose(true);
  // The turn has finished, so the digest is the only thing wrong.
  EXPECT_EQ(error_text(f.keep(std::string(64, 'f')).outcome),
            "Record write rejected: Proposal cannot be kept");
  // Resolving checks the digest by itself and has its own message, so a caller cannot read a state
  // for a patch it did not review.
  EXPECT_EQ(
      error_text(project::resolve_v2_keep_receipt(f.source, f.p, "pr1", std::string(64, 'f'))),
      "Record write rejected: Proposal identity changed");
  auto prepared = f.keep(f.digest);
  ASSERT_TRUE(prepared.outcome) << error_text(prepared.outcome);
  EXPECT_TRUE(std::holds_alternative<project::prepare_outcomes::Prepared>(*prepared.outcome));
  ASSERT_TRUE(prepared.binding);
  EXPECT_TRUE(std::holds_alternative<project::pending_actions::KeepV2>(
      prepared.binding->pending.action.value));
  // Asked again before the publication is driven: the answer points at the one already pending,
  // and no second one is started.
  auto again = f.keep(f.digest);
  EXPECT_TRUE(again.outcome &&
              std::holds_alternative<project::prepare_outcomes::AlreadyPending>(*again.outcome));
  // An empty failure means the publication ran to its end; everything below relies on it being
  // committed.
  EXPECT_EQ(drive(f.source, f.p, *prepared.binding).failure, "");

  EXPECT_EQ(project::read_v2_document(f.source, f.p, "d1", false)->page_ids,
            std::vector<std::string>{"pa"});
  // Reads the record back from the store, so the checks see what the commit wrote. The first
  // dereference unwraps the read, the second the optional record.
  const auto record = *v2::ProposalRecord::from_bytes(
      **f.source.records().read_optional(f.p, cs::kProposalKind, {f.p, "pr1"}));
  ASSERT_TRUE(record.receipt);
  EXPECT_TRUE(std::holds_alternative<model::states::Accepted>(record.proposal.state.value));
  auto resolved = project::resolve_v2_keep_receipt(f.source, f.p, "pr1", f.digest);
  ASSERT_TRUE(resolved) << error_text(resolved);
  ASSERT_TRUE(std::holds_alternative<kr::Kept>(*resolved));
  // The receipt resolved for the caller and the one stored in the proposal must be equal, as a
  // repeated keep is answered from the latter.
  EXPECT_EQ(std::get<kr::Kept>(*resolved).receipt, *record.receipt);
  // Kept again: the proposal's receipt; another digest: refused.
  auto repeat = f.keep(f.digest);
  ASSERT_TRUE(repeat.outcome) << error_text(repeat.outcome);
  const auto* applied = std::get_if<project::prepare_outcomes::AlreadyApplied>(&*repeat.outcome);
  ASSERT_NE(applied, nullptr);
  EXPECT_EQ(applied->receipt, *record.receipt);
  // The same wrong digest gets another message than before the commit: the proposal is now
  // accepted, so its id counts as used.
  EXPECT_EQ(error_text(f.keep(std::string(64, 'f')).outcome),
            "Record write rejected: Proposal identity was already used");
  // Exactly one file may remain, so the staged one is gone after a full drive.
  EXPECT_EQ(workspace_files(f.source), std::vector<std::string>{published_name(f.p)});
}

// A driver that stopped between a keep's commit and the removal of the previous design under
// the keep's staged name left that file behind: the keep asked again answers its receipt and
// leaves the file as it is.
TEST(DesignPointKeep, AKeepAskedAgainLeavesTheFileUnderItsStagedName) {
  KeepFixture f;
  f.propose(true);
  auto workspace = *f.source.workspace().open(f.p);
  // Must be read before the keep is driven, while the published name still holds the previous
  // design.
  const std::string before = *vok_design::atomic::read_at(workspace, published_name(f.p));
  auto prepared = f.keep(f.digest);
  ASSERT_TRUE(prepared.outcome) << error_text(prepared.outcome);
  ASSERT_TRUE(prepared.binding);
  EXPECT_EQ(drive(f.source, f.p, *prepared.binding).failure, "");
  // Recreates the leftover by hand once the publication is complete: the old bytes under the
  // staged name, the new design under the published one.
  vok_test::write_file(*f.source.workspace().path() / staged_name(f.p, "pr1"), before);

  auto repeat = f.keep(f.digest);
  ASSERT_TRUE(repeat.outcome) << error_text(repeat.outcome);
  EXPECT_TRUE(std::holds_alternative<project::prepare_outcomes::AlreadyApplied>(*repeat.outcome));
  auto expected = std::vector<std::string>{published_name(f.p), staged_name(f.p, "pr1")};
  // The comparison depends on order, and which of the two names sorts first depends on the names
  // themselves.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(workspace_files(f.source), expected);
  // The content matters as well as the name: the repeated keep must neither remove nor rewrite the
  // file.
  EXPECT_EQ(vok_test::read_file(*f.source.workspace().path() / staged_name(f.p, "pr1")), before);
  EXPECT_EQ(project::read_v2_document(f.source, f.p, "d1", false)->page_ids,
            std::vector<std::string>{"pa"});
}

TEST(DesignPointKeep, RevokedKeepIsPutBack) {
  KeepFixture f;
  f.propose(true);
  auto prepared = f.keep(f.digest);
  ASSERT_TRUE(prepared.binding) << error_text(prepared.outcome);
  auto index = index_of(f.source, f.p);
  // Changes only the local copy; the revocation takes effect with the write below.
  index.pending->revoked = true;
  {
    auto lock = *f.source.lock_project(f.p);
    // Replaces the index on condition that the stored bytes are still those just read, so the
    // edited copy cannot overwrite a newer index. The block lets go of the project lock before
    // recovery starts.
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  f.source, lock, f.p,
                  {{cs::keys::Index{}, *vok_design::encoding::encode(index),
                    *f.source.records().read(f.p, cs::kIndexKind, {f.p})}},
                  {}, {std::nullopt, std::nullopt, true}),
              true);
  }
  // One step is enough to put a revoked publication back, before any of it was driven.
  EXPECT_EQ(project::recover_v2_bound_step(f.source, f.p, *prepared.binding).value(),
            project::V2BoundStep::revoked);
  const auto recovery =
      f.source.records().read_optional(f.p, cs::kRecoveryKind, {f.p, "d1", "pr1"});
  ASSERT_TRUE(recovery && *recovery);
  // Searches the raw record for the field name, so the field must be left out entirely; writing it
  // with an empty value would fail here.
  EXPECT_EQ(recovery->value().find("manual_command_digest"), std::string::npos);
  EXPECT_EQ(f.kept_state(), "revoked");
  EXPECT_EQ(pending_journals(f.source), 0u);
  // Revocation is final for this proposal: the right digest and a finished turn no longer help.
  EXPECT_EQ(error_text(f.keep(f.digest).outcome),
            "Record write rejected: This command was revoked");
}

}  // namespace design_point_publication
