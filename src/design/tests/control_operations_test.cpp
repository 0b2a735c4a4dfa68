// The operations on the legacy control record: creating, enabling, disabling and stopping at
// their generation limits, proposing (retries, refusals, the registry limit) and previewing or
// keeping a proposal.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "design_fixture.hpp"
#include "vok_design/control/control.hpp"

namespace design_control_operations_test {

namespace control = vok_design::control;
namespace model = vok_design::model;
namespace history = vok_design::history;
using control::Control;

// The last value a generation can take. Adding one would wrap to 0 and make old permits current
// again, so the operations must do something else at this point.
constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();

// Success gives "", which no expected refusal in these tests equals.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Throws for an id that isn't in the record, so a missing proposal ends the test and is not taken
// for a state. States not named here, such as discarded, come out as "other".
std::string state_of(const Control& c, const std::string& id) {
  const auto& v = c.proposals.at(id).proposal.state.value;
  if (std::holds_alternative<model::states::Pending>(v)) return "pending";
  if (std::holds_alternative<model::states::Accepted>(v)) return "accepted";
  if (std::holds_alternative<model::states::Revoked>(v)) return "revoked";
  if (std::holds_alternative<model::states::Cancelled>(v)) return "cancelled";
  return "other";
}

// An enabled record with the live turn "turn 1" and the design's journal.
struct Setting {
  Control record = *Control::create("p1")->enable();
  history::Journal journal = *history::Journal::create(design_test::one_screen().doc);

  // The turn's epoch 0 equals the capability generation of a record that was created and enabled
  // but never disabled. Raising one without the other would make the permits below fail for
  // another reason than the one tested.
  Setting() { record.turn_epochs["turn 1"] = control::Turn{0, true, {}}; }
  // A permit freezes the generations it was issued under: 0 for the turn, which has no stop
  // counted yet, and the record's current capability generation. Tests take it from `record`, so
  // it goes stale once a copy of the record is disabled or its turn stopped.
  control::InvocationPermit permit(std::string turn = "turn 1") const {
    return {"p1", model::Actor{model::actors::Agent{"inv-1", std::move(turn)}}, 0,
            record.capability_generation};
  }
  // Based on the journal's current revision. A different `text` gives different work under the
  // same proposal id, which is how the tests tell a retry from a reused identity.
  model::ProposalDraft draft(std::string text = "A") const {
    model::ProposalDraft d;
    d.document_id = "doc-1";
    d.base_revision = journal.document.revision;
    d.operations.push_back(model::Operation{model::operations::SetText{"t1", std::move(text)}});
    d.summary = "Edit";
    return d;
  }
};

TEST(DesignControlOperations, CreateEnableDisable) {
  // 128 characters is the longest identity accepted. The loop below takes one more, none at all, a
  // slash and a space.
  EXPECT_TRUE(Control::create(std::string(128, 'p')));
  for (const std::string& id :
       {std::string(129, 'p'), std::string(), std::string("a/b"), std::string("a b")})
    EXPECT_EQ(error_of(Control::create(id)), "Invalid project identity") << id;
  const Control fresh = *Control::create("p1");
  EXPECT_FALSE(fresh.enabled);
  EXPECT_EQ(fresh.capability_generation, 0u);
  const Control on = *fresh.enable();
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.enable()->enabled, true);
  // Each disable advances the generation, even when the record is already disabled: 0, then 1,
  // then 2. Enabling leaves it alone.
  const Control twice = *on.disable()->disable();
  EXPECT_EQ(twice.capability_generation, 2u);
  EXPECT_FALSE(twice.enabled);
  Control last = on;
  // With no higher generation left, disabling marks the record terminal and keeps the number, and
  // a terminal record can't be enabled again.
  last.capability_generation = kLast;
  const Control terminal = *last.disable();
  EXPECT_TRUE(terminal.terminal);
  EXPECT_EQ(terminal.capability_generation, kLast);
  EXPECT_EQ(error_of(terminal.enable()), "Design Studio control is exhausted");
}

TEST(DesignControlOperations, ProposeAndKeep) {
  Setting s;
  auto proposed = s.record.propose("pr1", s.draft(), s.permit(), s.journal);
  ASSERT_TRUE(proposed) << proposed.error().message();
  EXPECT_EQ(state_of(*proposed, "pr1"), "pending");
  // The same id with the same draft is a retry: it succeeds and adds no second entry.
  EXPECT_EQ(proposed->propose("pr1", s.draft(), s.permit(), s.journal)->proposals.size(), 1u);
  EXPECT_EQ(error_of(proposed->propose("pr1", s.draft("B"), s.permit(), s.journal)),
            "Proposal identity was already used");
  // The caller hands this digest back when previewing or keeping, which ties the decision to the
  // exact patch that was shown.
  const std::string digest = proposed->proposals.at("pr1").proposal.patch_digest;

  // The last argument chooses: true previews, false keeps. A live turn blocks keeping, but not the
  // preview below.
  EXPECT_EQ(error_of(proposed->preview_or_accept("pr1", digest, s.journal, false)),
            "Wait for the turn to finish before keeping this proposal");
  auto preview = proposed->preview_or_accept("pr1", digest, s.journal, true);
  ASSERT_TRUE(preview) << preview.error().message();
  // The preview's journal is a new one, a revision ahead; `s.journal` stays at its own, which the
  // later calls rely on.
  EXPECT_EQ(std::get<1>(*preview).document.revision, s.journal.document.revision + 1);
  EXPECT_EQ(error_of(proposed->preview_or_accept("pr1", std::string(64, 'f'), s.journal, true)),
            "Proposal changed since review");
  EXPECT_EQ(error_of(proposed->preview_or_accept("pr9", digest, s.journal, true)),
            "Proposal not found");

  // The turn is ended directly in a copy, so `proposed` keeps its live turn and its pending
  // proposal for the checks further down.
  Control finished = *proposed;
  finished.turn_epochs["turn 1"].live = false;
  auto kept = finished.preview_or_accept("pr1", digest, s.journal, false);
  ASSERT_TRUE(kept) << kept.error().message();
  const auto& [record, journal, receipt] = *kept;
  EXPECT_EQ(state_of(record, "pr1"), "accepted");
  EXPECT_EQ(record.proposals.at("pr1").receipt, receipt);
  // Keeping again returns the stored receipt, even while Design Studio is disabled.
  Control disabled = record;
  disabled.enabled = false;
  // Uses the journal returned by the first keep, which contains the receipt. With the older
  // `s.journal`, below, the stored receipt has nothing to match and is refused.
  auto again = disabled.preview_or_accept("pr1", digest, journal, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(std::get<2>(*again), receipt);
  EXPECT_EQ(error_of(disabled.preview_or_accept("pr1", digest, s.journal, false)),
            "Accepted receipt does not match this design");
  // A command identity the journal already applied: for other work, the journal's refusal;
  // for this very request (replayed, no new revision), the proposal's.
  EXPECT_EQ(error_of(s.record.propose("pr1", s.draft(), s.permit(), journal)),
            "Command id is already used for different work");
  const model::Proposal& p = proposed->proposals.at("pr1").proposal;
  // Applies the proposal's own keep command under the permit's agent, so the journal already knows
  // this exact request. The journal accepts that as a replay, and the refusal then comes from the
  // proposal check.
  const auto replaying = s.journal.apply(p.keep_command(), s.permit().actor)->first;
  EXPECT_EQ(error_of(s.record.propose("pr1", s.draft(), s.permit(), replaying)),
            "Proposal identity was already used");
}

TEST(DesignControlOperations, RefusedProposals) {
  Setting s;
  const Control proposed = *s.record.propose("pr1", s.draft(), s.permit(), s.journal);
  const std::string digest = proposed.proposals.at("pr1").proposal.patch_digest;
  // Disabling revokes the pending proposal and moves the generation from 0 to 1.
  const Control off = *proposed.disable();
  EXPECT_EQ(state_of(off, "pr1"), "revoked");
  EXPECT_EQ(error_of(off.propose("pr2", s.draft(), s.permit(), s.journal)),
            "Design Studio is disabled");
  EXPECT_EQ(error_of(off.preview_or_accept("pr1", digest, s.journal, true)),
            "Design Studio is disabled");
  const Control on_again = *off.enable();
  // Enabling doesn't bring old permits back: `s.permit()` carries generation 0, while the record
  // is now at 1. The proposal revoked by the disable stays revoked too.
  EXPECT_EQ(error_of(on_again.propose("pr2", s.draft(), s.permit(), s.journal)),
            "Proposal was revoked");
  EXPECT_EQ(error_of(on_again.preview_or_accept("pr1", digest, s.journal, true)),
            "Proposal is no longer pending");

  // Stopping also raises the turn's cancellation count, so the permit is stale twice over. The
  // turn's registration is judged first and gives the message.
  const Control stopped = *s.record.stop("turn 1");
  EXPECT_EQ(error_of(stopped.propose("pr2", s.draft(), s.permit(), s.journal)),
            "Invocation turn was not registered");
  Control other = s.record;
  // The turn is left live and just its count is changed, so the permit's 0 against 2 is the sole
  // mismatch and the cancellation check is reached.
  other.generations["turn 1"] = 2;
  EXPECT_EQ(error_of(other.propose("pr2", s.draft(), s.permit(), s.journal)),
            "Proposal was cancelled");
  auto person = s.permit();
  person.actor = model::Actor{model::actors::Person{}};
  EXPECT_EQ(error_of(s.record.propose("pr2", s.draft(), person, s.journal)),
            "Proposal requires a trusted agent origin");

  Control full = s.record;
  // Fills the registry to exactly 10,000 entries, each under its own id, so "pr2" would be one too
  // many.
  for (int i = 0; i < 10'000; ++i) {
    model::Proposal p = proposed.proposals.at("pr1").proposal;
    p.proposal_id = "x" + std::to_string(i);
    full.proposals[p.proposal_id] = control::Entry{p, std::nullopt, 0};
  }
  EXPECT_EQ(error_of(full.propose("pr2", s.draft(), s.permit(), s.journal)),
            "Proposal registry is full");
}

TEST(DesignControlOperations, Stops) {
  Setting s;
  const Control proposed = *s.record.propose("pr1", s.draft(), s.permit(), s.journal);
  EXPECT_EQ(error_of(proposed.stop("a\nb")), "Invalid turn identity");
  // A turn that was never registered can still be stopped. Its count starts at 1, but no
  // registration is created and proposals of other turns stay pending.
  const Control stranger = *proposed.stop("turn 9");
  EXPECT_EQ(stranger.generations.at("turn 9"), 1u);
  EXPECT_EQ(stranger.turn_epochs, proposed.turn_epochs);
  EXPECT_EQ(state_of(stranger, "pr1"), "pending");
  const Control own = *proposed.stop("turn 1");
  EXPECT_EQ(state_of(own, "pr1"), "cancelled");
  EXPECT_FALSE(own.turn_epochs.at("turn 1").live);
  EXPECT_EQ(own.generations.at("turn 1"), 1u);
  // Stopping is not idempotent: a second stop of a dead turn counts once more, from 1 to 2.
  EXPECT_EQ(own.stop("turn 1")->generations.at("turn 1"), 2u);

  Control at_last = proposed;
  // This count can't go higher, so the capability generation advances instead, from 0 to 1. That
  // reaches beyond the turn being stopped: the pending proposal of "turn 1" is cancelled with it.
  at_last.generations["turn 9"] = kLast;
  const Control advanced = *at_last.stop("turn 9");
  EXPECT_EQ(advanced.capability_generation, 1u);
  EXPECT_EQ(state_of(advanced, "pr1"), "cancelled");
  // With both numbers at their limit nothing is left to advance, so the stop ends the whole
  // record: terminal and disabled.
  at_last.capability_generation = kLast;
  const Control terminal = *at_last.stop("turn 9");
  EXPECT_TRUE(terminal.terminal);
  EXPECT_FALSE(terminal.enabled);
}

}  // namespace design_control_operations_test
