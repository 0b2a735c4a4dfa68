// An agent's proposals in a point project: recorded only while its turn is active and through
// the turn's fence, answered again for the same request, refused for another under the same
// identity; reviewed by the person (its state, a preview, a discard as an action); a turn
// whose owner is gone interrupted when its proposal is read, which cancels the proposal.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "point_publication_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_publication {

namespace {

namespace v2 = vok_design::control::v2;

// A turn's commit fence: runs the commit while the turn is active.
class TestFence final : public vok_tools::CommitFence {
 public:
  // How a fence that breaks its promise behaves instead.
  enum class Fault : std::uint8_t { none, skips, runs_twice, denies_after_running };
  bool active = true;
  Fault fault = Fault::none;
  int commits = 0;
  std::string turn_id() override { return "turn 1"; }
  vok_tools::Result<bool> register_lifecycle(std::shared_ptr<vok_tools::TurnLifecycle>) override {
    return true;
  }
  bool if_active(std::move_only_function<void()> callback) override {
    if (fault == Fault::skips) return true;
    if (!active) return false;
    ++commits;
    callback();
    if (fault == Fault::runs_twice) callback();
    return fault != Fault::denies_after_running;
  }
};

struct ProposalFixture {
  vok_test::TempDir tmp;
  std::string p = make_point_project(tmp / "store");
  Opened o{tmp / "store", p};
  const cs::CoreSource& source = o.source;
  std::shared_ptr<vok_design::atomic::ProjectLock> lease =
      std::make_shared<vok_design::atomic::ProjectLock>(*source.turns().lease("turn 1"));
  std::shared_ptr<project::TurnSession> session =
      *project::register_v2_turn(source, p, "turn 1", "n1", lease);
  TestFence fence;

  static model::ProposalDraft draft(const std::string& page) {
    return {"d1", 0, add_pages("x", 0, {page}).operations, "Adds a page"};
  }
  GuardedProject::Outcome<model::Proposal> propose(const std::string& id,
                                                   const model::ProposalDraft& d) {
    auto permit = project::begin_v2_invocation(source, p, "turn 1", "inv-" + id, session);
    if (!permit) return std::unexpected(permit.error());
    return project::propose_v2_gated(source, p, "turn 1", id, *permit, d, fence);
  }
  std::string state(const std::string& id) const {
    auto read = project::read_v2_proposal_state(source, p, id);
    if (!read) return read.error().message();
    return *model::canonical_text(read->state);
  }
};

}  // namespace

TEST(DesignPointProposals, RecordedDuringTheTurnAndReviewed) {
  ProposalFixture f;
  ASSERT_TRUE(f.session);
  auto proposed = f.propose("pr1", f.draft("pa"));
  ASSERT_TRUE(proposed) << error_text(proposed);
  EXPECT_EQ(proposed->proposal_id, "pr1");
  EXPECT_EQ(f.state("pr1"), R"({"kind":"pending"})");
  // The same request again: the stored proposal; another draft under the same identity: no.
  auto again = f.propose("pr1", f.draft("pa"));
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->patch_digest, proposed->patch_digest);
  EXPECT_EQ(error_text(f.propose("pr1", f.draft("pb"))),
            "Record write rejected: Proposal identity was already used");
  // A draft that does not apply is refused by the dry run; nothing is recorded.
  auto broken = f.draft("pc");
  broken.base_revision = 7;
  EXPECT_EQ(error_text(f.propose("pr2", broken)),
            "Record write rejected: Design changed. Reload before applying this command");
  EXPECT_EQ(error_text(project::read_v2_proposal_state(f.source, f.p, "pr2")),
            "Record write rejected: Proposal is missing");
  // The turn stopped while the proposal was prepared: the fence runs nothing.
  f.fence.active = false;
  EXPECT_EQ(error_text(f.propose("pr3", f.draft("pd"))), "Record write rejected: The turn stopped");
  f.fence.active = true;
  EXPECT_FALSE(*f.source.records().read_optional(f.p, cs::kProposalKind, {f.p, "pr3"}));

  // The person previews it: the design now and with the proposal applied.
  auto preview = project::preview_v2_proposal(f.source, f.p, "pr1");
  ASSERT_TRUE(preview) << error_text(preview);
  EXPECT_TRUE(preview->first.page_ids.empty());
  EXPECT_EQ(preview->second.page_ids, std::vector<std::string>{"pa"});
  // Kept only once the turn finished, then read as accepted.
  EXPECT_EQ(
      error_text(
          project::prepare_v2_keep_bound(f.source, f.p, "pr1", proposed->patch_digest).outcome),
      "Record write rejected: Proposal cannot be kept");
  ASSERT_EQ(error_text(project::finish_v2_turn(f.source, f.p, "turn 1")), "");
  auto kept = project::prepare_v2_keep_bound(f.source, f.p, "pr1", proposed->patch_digest);
  ASSERT_TRUE(kept.binding) << error_text(kept.outcome);
  EXPECT_EQ(drive(f.source, f.p, *kept.binding).failure, "");
  EXPECT_EQ(f.state("pr1"), R"({"kind":"accepted","revision":1})");
  // A proposal of a finished turn cannot be recorded.
  EXPECT_FALSE(f.propose("pr4", f.draft("pe")));
}

// The fence is trusted only for what it did: a commit it says ran but did not is refused, and
// one it ran twice or ran and then denied leaves the outcome to be checked.
TEST(DesignPointProposals, AFenceThatBreaksItsPromiseIsNotTakenAtItsWord) {
  using Fault = TestFence::Fault;
  const struct {
    Fault fault;
    std::string expected;
    bool stored;
  } cases[] = {
      {Fault::skips, "Record write rejected: Proposal commit did not run", false},
      {Fault::runs_twice, "Record write outcome needs recovery: Proposal commit was invoked twice",
       true},
      {Fault::denies_after_running,
       "Record write outcome needs recovery: Proposal gate returned an inconsistent outcome", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ProposalFixture f;
    f.fence.fault = c.fault;
    EXPECT_EQ(error_text(f.propose("pr1", f.draft("pa"))), c.expected);
    EXPECT_EQ(f.source.records().read_optional(f.p, cs::kProposalKind, {f.p, "pr1"})->has_value(),
              c.stored);
    // The same invocation through a sound fence meets the stored record or records it.
    f.fence.fault = Fault::none;
    auto again = f.propose("pr1", f.draft("pa"));
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(f.state("pr1"), R"({"kind":"pending"})");
  }
}

// A pending publication holds every proposal change back until it is finished or put back.
TEST(DesignPointProposals, APendingPublicationHoldsProposalsBack) {
  ProposalFixture f;
  auto proposed = f.propose("pr1", f.draft("pa"));
  ASSERT_TRUE(proposed) << error_text(proposed);
  auto pending = project::prepare_v2_manual_bound(f.source, f.p, add_pages("c1", 0, {"pz"}));
  ASSERT_TRUE(pending.binding) << error_text(pending.outcome);
  EXPECT_EQ(error_text(f.propose("pr2", f.draft("pb"))),
            "Record write rejected: Project needs recovery before proposing");
  EXPECT_EQ(error_text(project::preview_v2_proposal(f.source, f.p, "pr1")),
            "Record write rejected: Project needs recovery before preview");
  EXPECT_EQ(error_text(project::discard_v2_with_action(f.source, f.p, "a1", "pr1",
                                                       proposed->patch_digest)),
            "Record write rejected: Project needs recovery before discarding");
  EXPECT_EQ(f.state("pr1"), R"({"kind":"pending"})");
  // Once the publication is done the same requests go through.
  EXPECT_EQ(drive(f.source, f.p, *pending.binding).failure, "");
  ASSERT_TRUE(project::discard_v2_with_action(f.source, f.p, "a1", "pr1", proposed->patch_digest));
  EXPECT_EQ(f.state("pr1"), R"({"kind":"discarded"})");
}

TEST(DesignPointProposals, DiscardedAsAnAction) {
  ProposalFixture f;
  auto proposed = f.propose("pr1", f.draft("pa"));
  ASSERT_TRUE(proposed) << error_text(proposed);
  EXPECT_EQ(error_text(project::discard_v2_with_action(f.source, f.p, "a/1", "pr1",
                                                       proposed->patch_digest)),
            "Record write rejected: Invalid action identity");
  EXPECT_EQ(
      error_text(project::discard_v2_with_action(f.source, f.p, "a1", "pr1", std::string(64, 'f'))),
      "Record write rejected: Proposal changed");
  auto discarded =
      project::discard_v2_with_action(f.source, f.p, "a1", "pr1", proposed->patch_digest);
  ASSERT_TRUE(discarded) << error_text(discarded);
  EXPECT_EQ(f.state("pr1"), R"({"kind":"discarded"})");
  EXPECT_EQ(*project::discard_v2_with_action(f.source, f.p, "a1", "pr1", proposed->patch_digest),
            *discarded);
  // Discarded again under a new action: only a receipt.
  const auto before = *f.source.records().read_optional(f.p, cs::kProposalKind, {f.p, "pr1"});
  ASSERT_TRUE(project::discard_v2_with_action(f.source, f.p, "a2", "pr1", proposed->patch_digest));
  EXPECT_EQ(*f.source.records().read_optional(f.p, cs::kProposalKind, {f.p, "pr1"}), before);
  ASSERT_EQ(error_text(project::finish_v2_turn(f.source, f.p, "turn 1")), "");
  EXPECT_EQ(
      error_text(
          project::prepare_v2_keep_bound(f.source, f.p, "pr1", proposed->patch_digest).outcome),
      "Record write rejected: Proposal cannot be kept");
  EXPECT_EQ(error_text(project::preview_v2_proposal(f.source, f.p, "pr1")),
            "Record write rejected: Proposal cannot be previewed");
}

TEST(DesignPointProposals, ATurnWhoseOwnerIsGoneIsInterrupted) {
  ProposalFixture f;
  auto proposed = f.propose("pr1", f.draft("pa"));
  ASSERT_TRUE(proposed) << error_text(proposed);
  // While the owner holds the lease, reading changes nothing.
  EXPECT_EQ(f.state("pr1"), R"({"kind":"pending"})");
  EXPECT_NE(f.source.turns().read_v2(f.p, "turn 1")->value().find("live"), std::string::npos);
  // The owner lets its lease go (its process ended): the next read interrupts the turn.
  f.session.reset();
  f.lease.reset();
  EXPECT_EQ(f.state("pr1"), R"({"kind":"cancelled"})");
  EXPECT_NE(f.source.turns().read_v2(f.p, "turn 1")->value().find("interrupted"),
            std::string::npos);
  EXPECT_TRUE(project::v2_enabled_snapshot(f.source, f.p)->available);
}

}  // namespace design_point_publication
