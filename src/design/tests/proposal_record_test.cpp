// The point proposal record: recording a proposal, its effective state against its turn and
// the authority, keeping, previewing, accepting, discarding and retrying, each refused where
// the state does not allow it.
#include <gtest/gtest.h>

#include <string>

#include "vok_design/control/proposal_record.hpp"
#include "vok_design/encoding/digest.hpp"
#include "vok_design/model/canonical.hpp"

namespace design_proposal_record_test {

namespace v2 = vok_design::control::v2;
namespace model = vok_design::model;
namespace history = vok_design::history;
using v2::ProposalRecord;
using v2::TurnStatus;

// Gives "" on success, so a test expecting a refusal also fails when the call unexpectedly
// succeeds.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

const vok_design::core_source::TurnOwner kOwner{7, 1, true, {{1, 2}}};

// One pending proposal with all it depends on. Members are initialised in the order declared and
// each uses those above it: the turn needs the authority, the permit needs both, the record needs
// all of them and the draft. Moving one up would read a member not yet built.
struct World {
  v2::Authority authority = *v2::Authority::initial("p1").enable();  // generation 1
  v2::Turn turn = *v2::Turn::register_turn(authority, "turn 1", "n1", kOwner);
  v2::InvocationPermit permit = *turn.begin_invocation(authority, "turn 1", "inv-1");
  model::ProposalDraft draft = [] {
    model::ProposalDraft d;
    d.document_id = "d1";
    d.base_revision = 2;
    d.operations.push_back(model::Operation{model::operations::SetText{"n1", "hi"}});
    d.summary = "Greets";
    return d;
  }();
  // The check passed in accepts any command, so a refusal in these tests comes from the record's
  // own rules unless a test passes another check.
  ProposalRecord record = *ProposalRecord::propose_using(
      authority, turn, permit, "pr1", draft,
      [](const model::Command&, const model::Actor&) -> vok_design::Status { return {}; });

  std::string state() const { return state_of(record, turn, authority); }
  // Gives the state as JSON text or, when it is refused, the error message, so one string
  // comparison covers both. Record, turn and authority are separate arguments because the
  // effective state depends on all three, and the tests change one at a time.
  static std::string state_of(const ProposalRecord& r, const v2::Turn& t, const v2::Authority& a) {
    auto s = r.state("p1", "turn 1", "pr1", a, t,
                     [](const ProposalRecord&) -> vok_design::Status { return {}; });
    if (!s) return s.error().message();
    return *model::canonical_text(*s);
  }
  // Sets the status directly on a copy, without the turn's own transitions, so the nonce and the
  // generation stay as registered and only the status can explain a different result.
  v2::Turn with(TurnStatus status) const {
    v2::Turn t = turn;
    t.status = status;
    return t;
  }
  // A receipt that fits this proposal: the request digest is computed from the command and actor
  // the preview gives, and revision 3 follows the draft's base revision 2. The preview is
  // dereferenced unchecked, so the record, turn and authority of this World must still allow one.
  history::Receipt receipt() const {
    const auto keep = *record.preview_command("p1", "turn 1", "pr1", authority, turn);
    history::Receipt r;
    r.command_id = "pr1";
    r.document_id = "d1";
    r.revision = 3;
    r.request_digest = *history::apply_request_digest(keep.first, keep.second);
    r.document_digest = std::string(64, 'b');
    r.history_digest = std::string(64, 'c');
    r.actor = keep.second;
    r.action.value = history::actions::Apply{2, 1};
    return r;
  }
};

TEST(DesignProposalRecord, Proposing) {
  World w;
  EXPECT_EQ(w.record.project_id, "p1");
  EXPECT_EQ(w.record.turn_nonce, "n1");
  EXPECT_EQ(w.record.generation, 1u);
  // The digest covers the whole draft and is bound to the project. Keep, accept and discard must
  // present it again.
  EXPECT_EQ(w.record.proposal.patch_digest, *vok_design::encoding::digest("p1", w.draft));
  EXPECT_EQ(w.state(), R"({"kind":"pending"})");
  const auto ok = [](const model::Command&, const model::Actor&) -> vok_design::Status {
    return {};
  };
  // An identity of 129 characters, a turn no longer running and a permit of generation 0 under an
  // authority at generation 1 all get the same refusal, so the message does not tell which rule
  // was broken.
  EXPECT_EQ(error_of(ProposalRecord::propose_using(w.authority, w.turn, w.permit,
                                                   std::string(129, 'p'), w.draft, ok)),
            "Proposal was cancelled or revoked");
  EXPECT_EQ(error_of(ProposalRecord::propose_using(w.authority, w.with(TurnStatus::finished),
                                                   w.permit, "pr2", w.draft, ok)),
            "Proposal was cancelled or revoked");
  auto older = w.permit;
  older.generation = 0;
  EXPECT_EQ(error_of(ProposalRecord::propose_using(w.authority, w.turn, older, "pr2", w.draft, ok)),
            "Proposal was cancelled or revoked");
  // The caller's check receives a command whose identity is the proposal's, and its error comes
  // back unchanged. This check fails only for "pr2", so the message proves both.
  EXPECT_EQ(error_of(ProposalRecord::propose_using(
                w.authority, w.turn, w.permit, "pr2", w.draft,
                [](const model::Command& c, const model::Actor&) -> vok_design::Status {
                  return c.command_id == "pr2" ? vok_design::fail("Missing object")
                                               : vok_design::Status{};
                })),
            "Missing object");
  // Stored form round trip, the receipt written as null.
  const std::string bytes = *model::canonical_text(w.record);
  EXPECT_NE(bytes.find(R"("receipt":null)"), std::string::npos);
  EXPECT_EQ(*model::canonical_text(*ProposalRecord::from_bytes(bytes)), bytes);
  // One byte over 20 MiB (20 * 1,048,576 = 20,971,520). Blanks alone are not a JSON record either,
  // so this message shows that the size is tested before the text is parsed.
  EXPECT_EQ(error_of(ProposalRecord::from_bytes(std::string(20'971'521, ' '))),
            "Proposal exceeds limits");
  EXPECT_EQ(error_of(ProposalRecord::from_bytes(R"({"project_id":"p1"})")),
            "Invalid proposal record: missing field `turn_nonce`");
}

// The stored state stays pending in the first five cases; the answer is worked out from the turn
// and the authority given with it.
TEST(DesignProposalRecord, EffectiveState) {
  World w;
  const auto disabled = *w.authority.disable();
  EXPECT_EQ(World::state_of(w.record, w.with(TurnStatus::stopped), w.authority),
            R"({"kind":"cancelled"})");
  EXPECT_EQ(World::state_of(w.record, w.with(TurnStatus::stopped), disabled),
            R"({"kind":"cancelled"})");
  // A stopped turn cancels whether or not the tool is enabled, but an interrupted one gives way to
  // the disable: revoked when disabled, cancelled when enabled. A finished turn leaves the
  // proposal pending, since that is when it can be kept.
  EXPECT_EQ(World::state_of(w.record, w.with(TurnStatus::interrupted), disabled),
            R"({"kind":"revoked"})");
  EXPECT_EQ(World::state_of(w.record, w.with(TurnStatus::interrupted), w.authority),
            R"({"kind":"cancelled"})");
  EXPECT_EQ(World::state_of(w.record, w.with(TurnStatus::finished), w.authority),
            R"({"kind":"pending"})");
  // Each change is made to a fresh copy, so no case carries over into the next.
  auto refused = [&](auto change) {
    ProposalRecord r = w.record;
    change(r);
    return World::state_of(r, w.turn, w.authority);
  };
  // The draft changes while the patch digest remains that of the old draft, so the two no longer
  // agree.
  EXPECT_EQ(refused([](ProposalRecord& r) { r.proposal.draft.summary = "Changed"; }),
            "Invalid proposal authority");
  EXPECT_EQ(refused([](ProposalRecord& r) { r.proposal.cancellation_generation = 1; }),
            "Invalid proposal authority");
  // A receipt and the accepted state belong together: a pending record with a receipt is refused,
  // and so is an accepted one without.
  EXPECT_EQ(refused([&](ProposalRecord& r) { r.receipt = w.receipt(); }),
            "Invalid proposal lifecycle");
  EXPECT_EQ(refused([](ProposalRecord& r) {
              r.proposal.state = model::ProposalState{model::states::Accepted{3}};
            }),
            "Invalid proposal lifecycle");
}

TEST(DesignProposalRecord, KeepPreviewAcceptDiscard) {
  World w;
  const std::string digest = w.record.proposal.patch_digest;
  EXPECT_EQ(error_of(w.record.keep_command("p1", "turn 1", "pr1", digest, w.authority, w.turn)),
            "Proposal cannot be kept");  // the turn still runs
  // Unlike a keep, a preview is allowed while the turn is running. Its actor is already the person
  // accepting the proposal, as the receipt's digest needs.
  auto preview = w.record.preview_command("p1", "turn 1", "pr1", w.authority, w.turn);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->first.command_id, "pr1");
  EXPECT_TRUE(std::holds_alternative<model::actors::PersonAcceptedProposal>(preview->second.value));
  const v2::Turn finished = w.with(TurnStatus::finished);
  EXPECT_TRUE(w.record.keep_command("p1", "turn 1", "pr1", digest, w.authority, finished));
  // The caller names the digest it saw. With the turn finished, the wrong digest is the only
  // reason left for this refusal.
  EXPECT_EQ(error_of(w.record.keep_command("p1", "turn 1", "pr1", std::string(64, 'f'), w.authority,
                                           finished)),
            "Proposal cannot be kept");

  // Accepting returns a new record and leaves w.record pending, which is why the discards further
  // down can start from it again.
  auto accepted =
      w.record.accept("p1", "turn 1", "pr1", digest, w.authority, finished, w.receipt());
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(World::state_of(*accepted, finished, w.authority),
            R"({"kind":"accepted","revision":3})");
  // Once accepted, even the right digest and a finished turn do not allow a keep or a discard;
  // both answer that the receipt must be verified.
  EXPECT_EQ(error_of(accepted->keep_command("p1", "turn 1", "pr1", digest, w.authority, finished)),
            "Accepted receipt requires verification");
  EXPECT_EQ(error_of(accepted->discard("p1", "turn 1", "pr1", digest, w.authority, finished)),
            "Accepted receipt requires verification");

  EXPECT_EQ(
      error_of(w.record.discard("p1", "turn 1", "pr1", std::string(64, 'f'), w.authority, w.turn)),
      "Proposal changed");
  // A discard does not wait for the turn to finish. Repeating it succeeds and gives the same
  // record byte for byte, so a caller that lost the first answer can ask again.
  auto discarded = w.record.discard("p1", "turn 1", "pr1", digest, w.authority, w.turn);
  ASSERT_TRUE(discarded);
  EXPECT_EQ(World::state_of(*discarded, w.turn, w.authority), R"({"kind":"discarded"})");
  auto twice = discarded->discard("p1", "turn 1", "pr1", digest, w.authority, w.turn);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*model::canonical_text(*twice), *model::canonical_text(*discarded));
  EXPECT_EQ(error_of(discarded->preview_command("p1", "turn 1", "pr1", w.authority, w.turn)),
            "Proposal cannot be previewed");
  // Disabling makes the pending proposal count as revoked, and a revoked proposal cannot be
  // discarded.
  const auto disabled = *w.authority.disable();
  EXPECT_EQ(error_of(w.record.discard("p1", "turn 1", "pr1", digest, disabled, w.turn)),
            "Proposal is no longer pending");
}

// A retry succeeds only for the same work: the same draft, invocation and nonce under the same
// proposal identity. It then answers with the existing proposal.
TEST(DesignProposalRecord, Retry) {
  World w;
  auto again = w.record.retry("p1", "turn 1", "pr1", w.permit, w.draft, w.authority, w.turn);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<model::states::Pending>(again->state.value));
  const auto disabled = *w.authority.disable();
  // The state is worked out anew at each retry. After a disable the call still succeeds, and the
  // caller learns of the revocation from the state, not from an error.
  auto revoked = w.record.retry("p1", "turn 1", "pr1", w.permit, w.draft, disabled, w.turn);
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(std::holds_alternative<model::states::Revoked>(revoked->state.value));
  // A different summary alone makes it another draft, so the identity counts as taken.
  auto other_draft = w.draft;
  other_draft.summary = "Other";
  EXPECT_EQ(
      error_of(w.record.retry("p1", "turn 1", "pr1", w.permit, other_draft, w.authority, w.turn)),
      "Proposal identity was already used");
  auto other_invocation = w.permit;
  other_invocation.invocation_id = "inv-2";
  EXPECT_EQ(error_of(w.record.retry("p1", "turn 1", "pr1", other_invocation, w.draft, w.authority,
                                    w.turn)),
            "Proposal identity was already used");
  auto other_nonce = w.permit;
  other_nonce.nonce = "n2";
  EXPECT_EQ(
      error_of(w.record.retry("p1", "turn 1", "pr1", other_nonce, w.draft, w.authority, w.turn)),
      "Proposal identity was already used");
}

}  // namespace design_proposal_record_test
