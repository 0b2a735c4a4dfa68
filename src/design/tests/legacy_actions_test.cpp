// The control actions of a legacy project: turns registered, finished and stopped, proposals
// discarded and the tool switched, each answered from its receipt when asked again and refused
// without a write; what each does to a pending publication (rebased, revoked, left alone); the
// generation's end; the waiting forms against a held project; and the stop of interrupted
// turns in passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "legacy_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy_actions_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
namespace ca = vok_design::project::control_actions;
using design_legacy::LegacyFixture;
using design_point_publication::add_pages;
using design_point_publication::error_text;
using project::ControlAction;
using project::ControlActionReceipt;
using project::GuardedProject;

// The largest 64-bit generation. A project at `kTop - 1` has one step left: an action that takes
// it reaches `kTop` and leaves the index terminal, so the tests below write `kTop - 1` into the
// index to stand just before the end.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Leaving out `owner` registers a turn with no owning process on record, which
// `reconcile_interrupted` later counts as interrupted, like one whose owner is gone.
ControlAction register_turn(
    std::string turn, std::optional<vok_design::core_source::TurnOwner> owner = std::nullopt) {
  return ControlAction{ca::RegisterTurn{std::move(turn), owner}};
}
ControlAction finish_turn(std::string turn) {
  return ControlAction{ca::FinishTurn{std::move(turn)}};
}
ControlAction discard(std::string proposal) {
  return ControlAction{ca::Discard{std::move(proposal)}};
}

// Reads the stored record afresh at each call, so a `Control` kept from an earlier call does not
// follow later actions. Both results are dereferenced unchecked: the project must already have a
// control record that parses.
vok_design::control::Control control_of(const LegacyFixture& f) {
  return *vok_design::control::Control::from_bytes(
      *f.source.records().read(f.p, cs::kControlKind, {f.p}), f.p);
}

// Flattens the disposition to one string so that a table of cases can name it, as in "revoked:
// Design Studio was disabled". Anything that is neither `None` nor `Rebased` is taken as
// `Revoked`, and `std::get` throws for another alternative.
std::string disposition_of(const ControlActionReceipt& r) {
  if (std::holds_alternative<project::dispositions::None>(r.pending.value)) return "none";
  if (std::holds_alternative<project::dispositions::Rebased>(r.pending.value)) return "rebased";
  return "revoked: " + std::get<project::dispositions::Revoked>(r.pending.value).reason;
}

// A receipt as its stored bytes, or the failure's text.
std::string receipt_text(const GuardedProject::Outcome<ControlActionReceipt>& r) {
  // Comparing encoded bytes covers the whole receipt at once, and a failed call shows its message
  // in the mismatch instead of being dereferenced.
  return r ? *vok_design::encoding::encode(*r) : r.error().message();
}

// The agent's proposal "q1" adding page "pa", recorded by turn `turn` (registered and live).
std::string propose(LegacyFixture& f, const std::string& turn) {
  // The checks here are EXPECT because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string.
  auto handle = GuardedProject::open(f.source, f.p);
  EXPECT_TRUE(handle) << error_text(handle);
  auto permit = handle->begin_invocation(model::Actor{model::actors::Agent{"i1", turn}});
  EXPECT_TRUE(permit) << error_text(permit);
  // Only the operations of this command go into the proposal. Its "x" is dropped, and the draft
  // names document "d1" and base revision 0 itself.
  const auto draft = add_pages("x", 0, {"pa"});
  auto proposal =
      handle->propose("q1", model::ProposalDraft{"d1", 0, draft.operations, "Adds pa"}, *permit);
  EXPECT_TRUE(proposal) << error_text(proposal);
  // The patch digest is what `prepare_keep` later asks for along with the proposal's id. An empty
  // string means that the proposal failed.
  return proposal ? proposal->patch_digest : std::string();
}

// Returns void so that ASSERT can be used, but a fatal failure leaves only this helper and the
// calling test runs on. The handle is local, so it is gone before the caller's next action on the
// project.
void prepare(
    LegacyFixture& f,
    const std::function<GuardedProject::Published<project::PrepareOutcome>(GuardedProject&)>& how) {
  auto handle = GuardedProject::open(f.source, f.p);
  ASSERT_TRUE(handle) << error_text(handle);
  auto prepared = how(*handle);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // `Prepared` is required because any other outcome would mean that this call did not itself
  // create the pending publication the caller goes on to test.
  ASSERT_TRUE(std::holds_alternative<project::prepare_outcomes::Prepared>(*prepared));
}

TEST(DesignLegacyActions, TurnsAndDiscardsAnsweredFromTheirReceipts) {
  LegacyFixture f;
  f.with_design();
  const auto before = f.index();
  auto registered = vok_design::project::lifecycle_action(f.source, f.p, "a1", register_turn("t1"));
  ASSERT_TRUE(registered) << error_text(registered);
  EXPECT_EQ(registered->generation, before.generation + 1);
  EXPECT_FALSE(registered->terminal);
  EXPECT_EQ(disposition_of(*registered), "none");
  // `lifecycle_action` takes no expected generation, so its receipt records none; `set_enabled_at`
  // is the form that can carry one.
  EXPECT_EQ(registered->expected_generation, std::nullopt);
  // The control record, the index and the receipt were written together.
  const auto c = control_of(f);
  // Registering stamps the turn with the control record's current capability generation and marks
  // it live; the last field is the owner, absent here.
  EXPECT_EQ(c.turn_epochs.at("t1"),
            (vok_design::control::Turn{c.capability_generation, true, std::nullopt}));
  EXPECT_EQ(f.index().generation, before.generation + 1);
  EXPECT_EQ(*f.source.records().read(f.p, cs::kActionReceiptKind, {f.p, "a1"}),
            *vok_design::encoding::encode(*registered));

  // The same action again: the same receipt, nothing written; another under its identity is
  // refused.
  const std::string index = f.index_bytes();
  // Judged afresh, registering the live "t1" would be refused with "Turn cannot be registered".
  // Getting the receipt instead shows that the action's identity is looked up before the turn's
  // state is checked.
  EXPECT_EQ(
      receipt_text(vok_design::project::lifecycle_action(f.source, f.p, "a1", register_turn("t1"))),
      receipt_text(registered));
  EXPECT_EQ(f.index_bytes(), index);
  EXPECT_EQ(
      error_text(vok_design::project::lifecycle_action(f.source, f.p, "a1", register_turn("t9"))),
      "Record write rejected: Action identity was already used");

  // A proposal of the turn, discarded once; the turn finished, the proposal kept nowhere.
  const std::string digest = propose(f, "t1");
  ASSERT_FALSE(digest.empty());
  // The proposal must still be pending here. The repeat below succeeds only because it carries the
  // same identity, "a2"; a discard under a new identity would be refused, as the refusal table
  // shows.
  auto discarded = vok_design::project::discard_wait(f.source, f.p, "a2", "q1");
  ASSERT_TRUE(discarded) << error_text(discarded);
  EXPECT_TRUE(std::holds_alternative<model::states::Discarded>(
      control_of(f).proposals.at("q1").proposal.state.value));
  EXPECT_EQ(receipt_text(vok_design::project::discard_wait(f.source, f.p, "a2", "q1")),
            receipt_text(discarded));
  auto finished = vok_design::project::lifecycle_action(f.source, f.p, "a3", finish_turn("t1"));
  ASSERT_TRUE(finished) << error_text(finished);
  EXPECT_FALSE(control_of(f).turn_epochs.at("t1").live);

  // A turn finished before it was registered is kept finished: it never registers.
  ASSERT_TRUE(vok_design::project::lifecycle_action(f.source, f.p, "a4", finish_turn("t2")));
  // `c` was read after the first action, so this also checks that the discard and the finishes in
  // between left the capability generation where it was.
  EXPECT_EQ(control_of(f).turn_epochs.at("t2"),
            (vok_design::control::Turn{c.capability_generation, false, std::nullopt}));
  EXPECT_EQ(
      error_text(vok_design::project::lifecycle_action(f.source, f.p, "a5", register_turn("t2"))),
      "Record write rejected: Turn cannot be registered");

  // Stopping a turn as an action, answered again from its receipt.
  auto stopped = vok_design::project::stop_turn(f.source, f.p, "a6", "t3");
  ASSERT_TRUE(stopped) << error_text(stopped);
  // A stop is counted in `generations`, a map apart from `turn_epochs`, and it works for a turn
  // that was not registered first: "t3" goes from no entry to 1.
  EXPECT_EQ(control_of(f).generations.at("t3"), 1u);
  EXPECT_EQ(receipt_text(vok_design::project::stop_turn(f.source, f.p, "a6", "t3")),
            receipt_text(stopped));
  EXPECT_EQ(error_text(vok_design::project::stop_turn(f.source, f.p, "a6", "t4")),
            "Record write rejected: Action identity was already used");
}

// Every refusal names its cause and writes nothing.
TEST(DesignLegacyActions, RefusalsWriteNothing) {
  // One refusal: `setup` brings a fresh project to the state in question, `act` is the call that
  // must fail, and `expected` is the message without the "Record write rejected: " prefix that the
  // loop adds.
  struct Case {
    std::string name;
    std::function<void(LegacyFixture&)> setup;
    std::function<GuardedProject::Outcome<ControlActionReceipt>(LegacyFixture&)> act;
    std::string expected;
  };
  // Captures the identity and the action by value, because the returned callable is stored in the
  // table and runs long after the arguments here are gone.
  const auto lifecycle = [](std::string id, ControlAction a) {
    return [id = std::move(id), a = std::move(a)](LegacyFixture& f) {
      return vok_design::project::lifecycle_action(f.source, f.p, id, a);
    };
  };
  const auto none = [](LegacyFixture&) {};
  const auto registered = [](LegacyFixture& f) {
    ASSERT_TRUE(vok_design::project::lifecycle_action(f.source, f.p, "r1", register_turn("t1")));
  };
  const auto pending = [](LegacyFixture& f) {
    prepare(f, [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pa"})); });
  };
  // Setups use identities such as "r1", "s1", "off" and "d1", apart from the "a1" of the calls
  // under test. Sharing one would bring the identity check into play instead of the intended
  // refusal, and would leave a receipt under "a1" that the loop requires to be absent.
  const std::vector<Case> cases = {
      {"an invalid action identity", none, lifecycle("a b", register_turn("t1")),
       "Invalid action identity"},
      {"an empty action identity", none, lifecycle("", register_turn("t1")),
       "Invalid action identity"},
      {"registering on a disabled project",
       [](LegacyFixture& f) {
         ASSERT_TRUE(
             vok_design::project::set_enabled_at(f.source, f.p, "off", false, std::nullopt));
       },
       lifecycle("a1", register_turn("t1")), "Design Studio is disabled"},
      {"registering a live turn again", registered, lifecycle("a1", register_turn("t1")),
       "Turn cannot be registered"},
      {"registering a stopped turn",
       [](LegacyFixture& f) {
         // "t1" was not registered before, so the stop alone is enough to bar it from registering.
         ASSERT_TRUE(vok_design::project::stop_turn(f.source, f.p, "s1", "t1"));
       },
       lifecycle("a1", register_turn("t1")), "Turn cannot be registered"},
      {"registering a turn with a control character", none, lifecycle("a1", register_turn("t\x01")),
       "Turn cannot be registered"},
      {"registering a turn of 513 bytes", none,
       lifecycle("a1", register_turn(std::string(513, 't'))), "Turn cannot be registered"},
      {"registering an owner the record cannot hold", none,
       lifecycle("a1",
                 register_turn("t1", vok_design::core_source::TurnOwner{0, std::nullopt, false,
                                                                        std::nullopt})),
       "Turn cannot be registered"},
      {"registering at the generation's last open value",
       [](LegacyFixture& f) {
         // Registering is refused here with nothing written, whereas finishing a turn at the same
         // generation goes through and ends the project, as the later tests check.
         f.rewrite_index([](project::ProjectIndex& i) { i.generation = kTop - 1; });
       },
       lifecycle("a1", register_turn("t1")), "Project generation is exhausted"},
      {"finishing an empty turn identity", none, lifecycle("a1", finish_turn("")),
       "Invalid turn identity"},
      {"discarding a missing proposal", none, lifecycle("a1", discard("q9")), "Proposal not found"},
      {"discarding a discarded proposal",
       [](LegacyFixture& f) {
         // The order matters: the turn must be live for the proposal to be recorded, and the first
         // discard uses "d1" so that the second, under "a1", is judged on the proposal's state and
         // not answered from a receipt.
         ASSERT_TRUE(
             vok_design::project::lifecycle_action(f.source, f.p, "r1", register_turn("t1")));
         ASSERT_FALSE(propose(f, "t1").empty());
         ASSERT_TRUE(vok_design::project::discard_wait(f.source, f.p, "d1", "q1"));
       },
       lifecycle("a1", discard("q1")), "Proposal is no longer pending"},
      {"a switch as a lifecycle action", none, lifecycle("a1", ControlAction{ca::SetEnabled{true}}),
       "Invalid lifecycle action"},
      {"a stop as a lifecycle action", none, lifecycle("a1", ControlAction{ca::Stop{"t1"}}),
       "Invalid lifecycle action"},
      {"a stop of an invalid turn", none,
       [](LegacyFixture& f) { return vok_design::project::stop_turn(f.source, f.p, "a1", ""); },
       "Invalid turn identity"},
      {"a switch at a generation no longer current", none,
       [](LegacyFixture& f) {
         // The generation is read when the case runs, after the fixture is built, so one less is
         // certain to differ from the current one.
         return vok_design::project::set_enabled_at(f.source, f.p, "a1", false,
                                                    f.index().generation - 1);
       },
       "Design Studio availability changed; review it before retrying"},
      {"enabling with a pending publication", pending,
       [](LegacyFixture& f) {
         // Only enabling is refused while a publication is pending. Disabling in the same state
         // succeeds and revokes the publication, as the next test checks.
         return vok_design::project::set_enabled_at(f.source, f.p, "a1", true, std::nullopt);
       },
       "Pending publication needs recovery"},
      {"enabling a terminal project",
       [](LegacyFixture& f) {
         ASSERT_TRUE(
             vok_design::project::set_enabled_at(f.source, f.p, "off", false, std::nullopt));
         // Only the flag is changed and the generation stays low, so the refusal comes from
         // `terminal` itself. The tool is disabled first because that action needs a project that
         // is still open.
         f.rewrite_index([](project::ProjectIndex& i) { i.terminal = true; });
       },
       [](LegacyFixture& f) {
         // The waiting form has to return this refusal at once; it asks again only while the
         // project is busy.
         return vok_design::project::set_enabled_wait_at(f.source, f.p, "a1", true, std::nullopt);
       },
       "Project generation is exhausted"},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    f.with_design();
    c.setup(f);
    // Taken after `setup`, whose own writes are legitimate, so that the comparisons below cover
    // the refused call alone.
    const std::string index = f.index_bytes();
    const std::string control = *f.source.records().read(f.p, cs::kControlKind, {f.p});
    EXPECT_EQ(error_text(c.act(f)), "Record write rejected: " + c.expected) << c.name;
    EXPECT_EQ(f.index_bytes(), index) << c.name;
    EXPECT_EQ(*f.source.records().read(f.p, cs::kControlKind, {f.p}), control) << c.name;
    EXPECT_EQ(f.source.records().read_optional(f.p, cs::kActionReceiptKind, {f.p, "a1"}).value(),
              std::nullopt)
        << c.name;
  }
}

// What an action does to a pending publication: its candidate control record changed the same
// way, or the publication revoked and then put back by recovery.
TEST(DesignLegacyActions, PendingPublicationRebasedOrRevoked) {
  // One action against one pending publication. `before` runs once the publication is prepared and
  // may alter what is stored; `act` must succeed in every case, and what varies is the disposition
  // in its receipt.
  struct Case {
    std::string name;
    bool keep;  // the pending publication keeps the proposal of "t1"; else a person's edit
    std::function<void(LegacyFixture&)> before;
    std::function<GuardedProject::Outcome<ControlActionReceipt>(LegacyFixture&)> act;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"a turn registered during an edit", false, [](LegacyFixture&) {},
       [](LegacyFixture& f) {
         return vok_design::project::lifecycle_action(f.source, f.p, "a1", register_turn("t2"));
       },
       "rebased"},
      {"another turn stopped during a keep", true, [](LegacyFixture&) {},
       [](LegacyFixture& f) { return vok_design::project::stop_turn(f.source, f.p, "a1", "t2"); },
       "rebased"},
      {"the tool disabled", false, [](LegacyFixture&) {},
       [](LegacyFixture& f) {
         return vok_design::project::set_enabled_at(f.source, f.p, "a1", false, std::nullopt);
       },
       "revoked: Design Studio was disabled"},
      {"the originating turn stopped during its keep", true, [](LegacyFixture&) {},
       [](LegacyFixture& f) { return vok_design::project::stop_turn(f.source, f.p, "a1", "t1"); },
       "revoked: The originating turn stopped"},
      {"a candidate control record changed", false,
       [](LegacyFixture& f) {
         // The lock lives only as long as this lambda. Held any longer, it would make the plain
         // action that follows answer "Project is busy".
         auto lock = *f.source.lock_project(f.p);
         const std::vector<std::string> scope{f.p, "d1", "c1"};
         const std::string was = *f.source.records().read(f.p, cs::kPendingControlKind, scope);
         // Replaces the candidate on condition that it still reads `was`. One added space is
         // enough, since the index records the candidate by the hash of its bytes and that digest
         // is left as it was.
         ASSERT_EQ(
             vok_design::project::compare_put_inner(
                 f.source, lock, f.p, {{cs::keys::PendingControl{"d1", "c1"}, was + " ", was}}, {},
                 {std::nullopt, std::nullopt, false}),
             true);
       },
       [](LegacyFixture& f) {
         // The damaged candidate does not make the action fail: the turn is finished and a receipt
         // returned, and the mismatch becomes the reason for the revocation.
         return vok_design::project::lifecycle_action(f.source, f.p, "a1", finish_turn("t2"));
       },
       "revoked: Pending publication needs recovery: Pending control changed"},
      {"a finish at the generation's last open value", false,
       [](LegacyFixture& f) {
         f.rewrite_index([](project::ProjectIndex& i) { i.generation = kTop - 1; });
       },
       [](LegacyFixture& f) {
         return vok_design::project::lifecycle_action(f.source, f.p, "a1", finish_turn("t2"));
       },
       "revoked: Project generation is exhausted"},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    f.with_design();
    // Registered in every case, so the turn a case adds is "t2" and the proposal of a keep belongs
    // to "t1".
    ASSERT_TRUE(vok_design::project::lifecycle_action(f.source, f.p, "r1", register_turn("t1")));
    std::string transaction = "c1";
    if (c.keep) {
      const std::string digest = propose(f, "t1");
      // "t1" is already finished when its proposal is kept, yet stopping it later still revokes
      // the keep: the origin of the proposal counts, not whether its turn is live.
      ASSERT_TRUE(vok_design::project::lifecycle_action(f.source, f.p, "f1", finish_turn("t1")));
      prepare(
          f, [&](GuardedProject& h) { return vok_design::project::prepare_keep(h, "q1", digest); });
      // A keep is published under the proposal's id and a manual edit under its command's id. This
      // name picks both the candidate record and the publication to resume.
      transaction = "q1";
    } else {
      prepare(f, [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pa"})); });
    }
    c.before(f);
    // Read after `c.before`, so that it holds any index that step rewrote, such as the generation
    // `kTop - 1`.
    const auto before = f.index();
    auto receipt = c.act(f);
    ASSERT_TRUE(receipt) << c.name << ": " << error_text(receipt);
    EXPECT_EQ(disposition_of(*receipt), c.disposition) << c.name;
    const auto after = f.index();
    // A revoked publication stays in the index too; it leaves only when recovery has put the
    // design back.
    ASSERT_TRUE(after.pending) << c.name;
    EXPECT_EQ(receipt->generation, after.generation) << c.name;
    EXPECT_EQ(receipt->terminal, after.terminal) << c.name;
    EXPECT_EQ(after.control_digest,
              vok_design::encoding::hash(*f.source.records().read(f.p, cs::kControlKind, {f.p})))
        << c.name;
    const std::vector<std::string> scope{f.p, "d1", transaction};
    if (c.disposition == "rebased") {
      // The candidate holds the action too, and the publication ends with it.
      const std::string candidate = *f.source.records().read(f.p, cs::kPendingControlKind, scope);
      EXPECT_EQ(after.pending->candidate_control_digest, vok_design::encoding::hash(candidate))
          << c.name;
      EXPECT_FALSE(after.pending->revoked) << c.name;
      EXPECT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", transaction)),
                "")
          << c.name;
      const auto now = control_of(f);
      // "t2" shows up in `turn_epochs` when the action registered it and in `generations` when it
      // stopped it. Finding it after publication shows that the candidate did not overwrite the
      // action with an older control record.
      EXPECT_TRUE(now.turn_epochs.contains("t2") || now.generations.contains("t2")) << c.name;
      EXPECT_EQ(f.index().documents.at("d1").revision, 1u) << c.name;
      continue;
    }
    EXPECT_TRUE(after.pending->revoked) << c.name;
    // Revoking marks the publication and leaves its candidate digest alone; only a rebase records
    // a new one.
    EXPECT_EQ(after.pending->candidate_control_digest, before.pending->candidate_control_digest)
        << c.name;
    if (c.disposition == "revoked: Project generation is exhausted") {
      // The action takes the last step, from `kTop - 1` to `kTop`, so it also ends the project and
      // switches the tool off, besides revoking the publication.
      EXPECT_EQ(after.generation, kTop) << c.name;
      EXPECT_TRUE(after.terminal) << c.name;
      EXPECT_FALSE(control_of(f).enabled) << c.name;
    }
    // Revoked: resuming refuses it, recovery puts the design back.
    EXPECT_NE(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", transaction)), "")
        << c.name;
    EXPECT_EQ(GuardedProject::recover_coordinated(f.source, f.p),
              (vok_core::Expected<void, std::string>{}))
        << c.name;
    EXPECT_FALSE(f.index().pending) << c.name;
    // The edit would have made revision 1; recovery leaves the document at 0, where it stood
    // before the publication was prepared.
    EXPECT_EQ(f.index().documents.at("d1").revision, 0u) << c.name;
  }
}

TEST(DesignLegacyActions, TheSwitchAndTheGenerationsEnd) {
  LegacyFixture f;
  f.with_design();
  const auto start = f.index().generation;
  // The expected generation is the current one, so the switch is accepted and moves the project to
  // `start + 1`. From then on `start` is out of date, yet the repeat below is still answered,
  // because the receipt is found before the expectation is compared. The repeat also uses the
  // plain form, which shares receipts with the waiting one.
  auto off = vok_design::project::set_enabled_wait_at(f.source, f.p, "off", false, start);
  ASSERT_TRUE(off) << error_text(off);
  EXPECT_EQ(off->expected_generation, start);
  EXPECT_EQ(off->generation, start + 1);
  EXPECT_FALSE(control_of(f).enabled);
  // Asked again with the same expectation: the receipt; with none: another request.
  EXPECT_EQ(receipt_text(vok_design::project::set_enabled_at(f.source, f.p, "off", false, start)),
            receipt_text(off));
  // The expectation is part of what the identity stands for, so the same switch without one counts
  // as a different action under "off".
  EXPECT_EQ(
      error_text(vok_design::project::set_enabled_at(f.source, f.p, "off", false, std::nullopt)),
      "Record write rejected: Action identity was already used");
  auto on = vok_design::project::set_enabled_at(f.source, f.p, "on", true, std::nullopt);
  ASSERT_TRUE(on) << error_text(on);
  EXPECT_TRUE(control_of(f).enabled);
  EXPECT_EQ(vok_design::project::legacy_enabled_snapshot(f.source, f.p)->first, true);

  // An action at the last open generation ends it: terminal, the tool off for good.
  f.rewrite_index([](project::ProjectIndex& i) { i.generation = kTop - 1; });
  auto last = vok_design::project::lifecycle_action(f.source, f.p, "a1", finish_turn("t1"));
  ASSERT_TRUE(last) << error_text(last);
  EXPECT_EQ(last->generation, kTop);
  EXPECT_TRUE(last->terminal);
  EXPECT_EQ(disposition_of(*last), "none");
  EXPECT_FALSE(control_of(f).enabled);
  EXPECT_EQ(
      error_text(vok_design::project::set_enabled_at(f.source, f.p, "a2", true, std::nullopt)),
      "Record write rejected: Project generation is exhausted");
  // Disabling at the top keeps the generation.
  auto again = vok_design::project::set_enabled_at(f.source, f.p, "a3", false, std::nullopt);
  ASSERT_TRUE(again) << error_text(again);
  // Another step from 2^64 - 1 would wrap to 0, so the action is recorded without one.
  EXPECT_EQ(again->generation, kTop);
  EXPECT_TRUE(again->terminal);
}

// The plain action answers busy at once; the waiting forms ask again for as long as another
// holder has the project, however long that is.
TEST(DesignLegacyActions, WaitingFormsWaitForAHeldProject) {
  LegacyFixture f;
  f.with_design();
  // Kept in an optional so that the other thread can release the lock at a chosen moment with
  // `reset`, before the end of the scope.
  std::optional<vok_design::atomic::ProjectLock> held(*f.source.lock_project(f.p));
  // Busy comes back without the "Record write rejected: " prefix that the refusals carry.
  EXPECT_EQ(
      error_text(vok_design::project::lifecycle_action(f.source, f.p, "a1", finish_turn("t1"))),
      "Project is busy");
  // Let go only after the waiting form has been refused a few hundred times.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    held.reset();
  });
  // Reuses "a1" for a different action than the busy call. That works only because the busy answer
  // left no receipt; otherwise this would be refused as an identity already used.
  auto off = vok_design::project::set_enabled_wait_at(f.source, f.p, "a1", false, std::nullopt);
  // Joined before anything is checked, since the thread refers to the local `held` and destroying
  // a joinable thread ends the process.
  release.join();
  EXPECT_EQ(error_text(off), "");
  EXPECT_FALSE(control_of(f).enabled);
}

// Live turns whose owners are gone are stopped in passes of 64; living owners keep theirs.
TEST(DesignLegacyActions, InterruptedTurnsAreStoppedInPasses) {
  LegacyFixture f;
  f.with_design();
  const auto start = vok_runtime::process::own_start();
  const vok_design::core_source::TurnOwner alive{static_cast<std::uint32_t>(::getpid()), start,
                                                 false, std::nullopt};
  // The same running process id with a start one later: the id alone looks alive, and only the
  // start shows that this process is not the owner, as when an id has been used again.
  const vok_design::core_source::TurnOwner gone{static_cast<std::uint32_t>(::getpid()),
                                                start.value_or(0) + 1, false, std::nullopt};
  std::vector<std::string> interrupted;
  // 70 turns need more than one pass: 64 in the first and 6 in the second. Even numbers get the
  // owner that is gone and odd ones no owner, 35 of each.
  for (int i = 0; i < 70; ++i) {
    const std::string turn = "t" + std::to_string(100 + i);
    ASSERT_TRUE(vok_design::project::lifecycle_action(
        f.source, f.p, "r" + std::to_string(i),
        register_turn(turn, i % 2 == 0 ? std::optional(gone) : std::nullopt)));
    interrupted.push_back(turn);
  }
  // By name, "a1" sorts before "t100" to "t169" and "z1" after them, so living turns stand at both
  // ends of the interrupted ones and must be passed over.
  for (const std::string turn : {"a1", "z1"})
    ASSERT_TRUE(vok_design::project::lifecycle_action(f.source, f.p, "r" + turn,
                                                      register_turn(turn, alive)));
  auto stopped = vok_design::project::reconcile_interrupted(f.source, f.p);
  ASSERT_TRUE(stopped) << error_text(stopped);
  // The count is the total over the passes, not that of the last one, and leaves out the two
  // living turns.
  EXPECT_EQ(*stopped, 70u);
  const auto c = control_of(f);
  for (const auto& turn : interrupted) {
    EXPECT_FALSE(c.turn_epochs.at(turn).live) << turn;
    EXPECT_EQ(c.generations.at(turn), 1u) << turn;
    // Each stop is an action of its own, named by the turn.
    EXPECT_TRUE(f.source.records()
                    .read_optional(f.p, cs::kActionReceiptKind,
                                   {f.p, "recovery-" + vok_design::encoding::hash(turn)})
                    .value())
        << turn;
  }
  EXPECT_TRUE(c.turn_epochs.at("a1").live);
  EXPECT_TRUE(c.turn_epochs.at("z1").live);
  // Nothing left: nothing stopped, nothing written.
  const std::string index = f.index_bytes();
  // Stopped turns are no longer live, so a second call finds none to stop, and the index keeps its
  // bytes, generation included.
  EXPECT_EQ(vok_design::project::reconcile_interrupted(f.source, f.p).value(), 0u);
  EXPECT_EQ(f.index_bytes(), index);
}

}  // namespace design_legacy_actions_test
