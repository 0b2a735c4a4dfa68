// A legacy publication carried to its end: the files exchanged, then the candidate journal,
// control record and anchor made current in one write; the same change asked again answered
// with its receipt, and finalisation refused on files not exchanged and at the generation's end.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "legacy_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy_finalize_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
using design_legacy::LegacyFixture;
using design_point_publication::add_pages;
using design_point_publication::error_text;
using project::GuardedProject;

// Prepares `prepare` in one handle, then exchanges and finalizes in another.
template <class Prepare>
void publish(LegacyFixture& f, Prepare prepare) {
  {
    // This handle ends with the block, so the second one below works from what the store holds:
    // the pending publication must survive in the records, not in memory. A failed ASSERT here
    // returns from `publish` only; the calling test is marked failed but carries on with its next
    // line.
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    auto prepared = prepare(*handle);
    ASSERT_TRUE(prepared) << prepared.error().message();
    // AlreadyApplied would fail here, so `publish` fits only a change that has not been applied
    // yet; a repeat goes through `applied` instead.
    ASSERT_TRUE(std::holds_alternative<project::prepare_outcomes::Prepared>(*prepared));
  }
  auto handle = GuardedProject::open(f.source, f.p);
  ASSERT_TRUE(handle) << error_text(handle);
  auto exchanged = handle->exchange_pending();
  ASSERT_TRUE(exchanged) << exchanged.error().message();
  ASSERT_TRUE(std::holds_alternative<vok_design::atomic::Completed>(*exchanged));
  auto finalized = handle->finalize_pending();
  ASSERT_TRUE(finalized) << finalized.error().message();
  // The index held by the handle must match the stored one after finalizing, so the handle does
  // not keep a view from before the commit.
  EXPECT_EQ(handle->index_bytes(), f.index_bytes());
}

// Reduces a prepare result to its receipt. An error and an outcome other than AlreadyApplied both
// give nullopt, so a missing receipt does not say which of the two occurred. The receipt is
// returned by value because `r` is often a temporary that is gone after the call.
std::optional<vok_design::history::Receipt> applied(
    const GuardedProject::Published<project::PrepareOutcome>& r) {
  if (!r) return std::nullopt;
  const auto* a = std::get_if<project::prepare_outcomes::AlreadyApplied>(&*r);
  if (!a) return std::nullopt;
  return a->receipt;
}

TEST(DesignLegacyFinalize, EditUndoAndRedoPublishedAndAnsweredAgain) {
  LegacyFixture f;
  f.with_design();
  const auto before = f.index();
  const auto edit = add_pages("c1", 0, {"pa"});
  // The staged name is looked up per transaction, here "c1". The published name is looked up with
  // "read" in that place and is still where the file of "c1" ends up, as the digest check further
  // down shows.
  const std::string staged = project::publication_names(f.p, "d1", "c1")->staged;
  const std::string published = project::publication_names(f.p, "d1", "read")->published;
  publish(f, [&](GuardedProject& h) { return h.prepare_manual(edit); });

  const auto after = f.index();
  EXPECT_EQ(after.pending, std::nullopt);
  // The three steps together raise the generation by two, not by one each. Code that compares
  // generations across a whole publication has to count on that step.
  EXPECT_EQ(after.generation, before.generation + 2);
  const auto& anchor = after.documents.at("d1");
  EXPECT_EQ(anchor.revision, 1u);
  // The digests are recomputed from the stored bytes, not taken from a returned value, so the
  // anchor and the journal, file and control record must agree as they lie in the store.
  const std::string journal = *f.source.records().read(f.p, cs::kJournalKind, {f.p, "d1"});
  EXPECT_EQ(anchor.journal_digest, vok_design::encoding::hash(journal));
  EXPECT_EQ(anchor.file_digest,
            vok_design::encoding::hash(vok_test::read_file(f.workspace_file(published))));
  EXPECT_EQ(after.control_digest,
            vok_design::encoding::hash(*f.source.records().read(f.p, cs::kControlKind, {f.p})));
  // The previous design under the staged name and the pending copies are removed once final.
  EXPECT_FALSE(std::filesystem::exists(f.workspace_file(staged)));
  // Pending copies are keyed by project, design and transaction. `value()` takes the outer result,
  // meaning the read itself worked; the inner nullopt means there is no such record.
  EXPECT_EQ(
      f.source.records().read_optional(f.p, cs::kPendingJournalKind, {f.p, "d1", "c1"}).value(),
      std::nullopt);
  EXPECT_EQ(
      f.source.records().read_optional(f.p, cs::kPendingControlKind, {f.p, "d1", "c1"}).value(),
      std::nullopt);
  {
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    EXPECT_EQ(vok_design::project::read_document(*handle, "d1")->page_ids,
              std::vector<std::string>{"pa"});
    // "c9" was never used as a transaction: an unknown one is answered with false, not with an
    // error.
    EXPECT_EQ(vok_design::project::has_committed_transaction(*handle, "d1", "c1").value(), true);
    EXPECT_EQ(vok_design::project::has_committed_transaction(*handle, "d1", "c9").value(), false);
    // The same edit again: its receipt, nothing written.
    const std::string index = f.index_bytes();
    // `edit` still carries the 0 it was built with although the design now stands at revision 1.
    // It is recognised as applied and not refused as out of date.
    auto again = applied(handle->prepare_manual(edit));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->revision, 1u);
    // The repeat is recognised through the other entry point too, with an equal receipt: which of
    // the two calls brought the edit does not matter.
    EXPECT_EQ(applied(handle->prepare_fragment_import(edit)), again);
    EXPECT_EQ(f.index_bytes(), index);
    // With nothing pending, exchanging and finalizing are errors and not silent successes, so a
    // caller cannot run them twice and expect the second to pass.
    EXPECT_EQ(error_text(handle->exchange_pending()),
              "Cannot read publication: No pending publication");
    EXPECT_EQ(error_text(handle->finalize_pending()),
              "Cannot read publication: No pending publication");
  }

  // The number is the revision the design has when the command is given: 1 after the edit. The
  // undo makes revision 2, and the redo below, given at 2, makes revision 3. Undo moves the
  // revision forward and does not return to 0.
  const model::HistoryCommand undo{"u1", "d1", "c1", 1, model::HistoryDirection::undo};
  publish(f, [&](GuardedProject& h) { return h.prepare_history(undo); });
  // The redo names the edit "c1" again, not the undo "u1".
  const model::HistoryCommand redo{"r1", "d1", "c1", 2, model::HistoryDirection::redo};
  publish(f, [&](GuardedProject& h) { return h.prepare_history(redo); });
  auto handle = GuardedProject::open(f.source, f.p);
  ASSERT_TRUE(handle) << error_text(handle);
  EXPECT_EQ(vok_design::project::read_document(*handle, "d1")->page_ids,
            std::vector<std::string>{"pa"});
  EXPECT_EQ(vok_design::project::read_document(*handle, "d1")->revision, 3u);
  // The receipt belongs to the change and not to the present state: the design is at revision 3 by
  // now, yet the undo is answered with 2, the revision it made.
  auto undone = applied(handle->prepare_history(undo));
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->revision, 2u);
  EXPECT_EQ(applied(handle->prepare_history(redo))->revision, 3u);
}

TEST(DesignLegacyFinalize, RefusedOnFilesNotExchangedAndAtTheGenerationsEnd) {
  struct Case {
    std::string name;
    std::uint64_t generation;  // after the preparation; 0 keeps it
    bool exchange;
    std::string expected;         // empty: finalized
    bool change_control = false;  // the control record changed after the exchange
  };
  // The largest 64-bit value is 18446744073709551615. Finalizing from two below it still works;
  // from one below it is refused, so finalizing stops before that largest value would be taken.
  const std::vector<Case> cases = {
      {"files not exchanged", 0, false,
       "Publication outcome needs recovery: Publication files need inspection"},
      {"the last generation finalized", 18446744073709551613ull, true, ""},
      {"the generation exhausted", 18446744073709551614ull, true,
       "Cannot read publication: Project generation is exhausted"},
      {"the control record changed", 0, true, "Cannot read publication: Control changed", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, so a refused publication left pending cannot reach the next
    // case.
    LegacyFixture f;
    f.with_design();
    {
      auto handle = GuardedProject::open(f.source, f.p);
      ASSERT_TRUE(handle) << error_text(handle);
      ASSERT_TRUE(handle->prepare_manual(add_pages("c1", 0, {"pa"}))) << c.name;
    }
    // The preparation handle is closed by now. `rewrite_index` takes the project lock itself, and
    // an open handle carries one. The pending publication stays in the index; only the generation
    // changes.
    if (c.generation != 0)
      f.rewrite_index([&](project::ProjectIndex& i) { i.generation = c.generation; });
    auto handle = GuardedProject::open(f.source, f.p);
    // Opening must still succeed at the highest generation used here, so the refusal is shown to
    // come from finalizing.
    ASSERT_TRUE(handle) << c.name << ": " << error_text(handle);
    if (c.exchange) {
      ASSERT_TRUE(handle->exchange_pending()) << c.name;
    }
    if (c.change_control) {
      // The control record is replaced under the handle's own lock after the handle has loaded it.
      // Each entry of the write gives the key, the new text and the text expected there now. The
      // index is left out on purpose of the case: its control digest still belongs to the old
      // record, and finalizing has to notice.
      const std::string control = *f.source.records().read(f.p, cs::kControlKind, {f.p});
      const auto disabled = *vok_design::encoding::encode(
          *vok_design::control::Control::from_bytes(control, f.p)->disable());
      ASSERT_EQ(project::compare_put_inner(f.source, handle->loaded().lock, f.p,
                                           {{cs::keys::LegacyControl{}, disabled, control}}, {},
                                           {std::nullopt, std::nullopt, false}),
                true)
          << c.name;
    }
    // Taken after the changes the case makes, so the comparison below covers only what finalizing
    // does.
    const std::string index = f.index_bytes();
    // `error_text` is compared with an empty string for success, so one check serves both the
    // refused and the finalized cases.
    EXPECT_EQ(error_text(handle->finalize_pending()), c.expected) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(f.index_bytes(), index) << c.name;
    }
  }
}

// A revoked publication put back: the previous design published again whether or not the files
// were exchanged, the pending publication replaced by a recovery record; files changed by hand
// refused with both versions kept.
TEST(DesignLegacyFinalize, RevokedPublicationIsPutBack) {
  struct Case {
    std::string name;
    bool exchange;
    bool edit_by_hand;
    std::string expected;  // empty: put back
  };
  // In the last case the published file becomes "{}", which is neither the previous design nor the
  // new one, so recovery cannot tell which version to put back.
  const std::vector<Case> cases = {
      {"revoked before the exchange", false, false, ""},
      {"revoked after the exchange", true, false, ""},
      {"the published file changed by hand", false, true,
       "Recovery refused: Files changed outside VOK; both versions were retained"},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    f.with_design();
    const std::string published = project::publication_names(f.p, "d1", "read")->published;
    const std::string staged = project::publication_names(f.p, "d1", "c1")->staged;
    // Read before anything is prepared; this is the exact text that recovery has to bring back.
    const std::string old_file = vok_test::read_file(f.workspace_file(published));
    {
      auto handle = GuardedProject::open(f.source, f.p);
      ASSERT_TRUE(handle) << error_text(handle);
      ASSERT_TRUE(handle->prepare_manual(add_pages("c1", 0, {"pa"}))) << c.name;
      if (c.exchange) {
        ASSERT_TRUE(handle->exchange_pending()) << c.name;
      }
    }
    // The publication stays pending and is only marked revoked. The generation goes up by one, as
    // in the fixture's other index writes.
    f.rewrite_index([](project::ProjectIndex& i) {
      i.pending->revoked = true;
      i.generation += 1;
    });
    if (c.edit_by_hand) vok_test::write_file(f.workspace_file(published), "{}");
    // Kept because recovery clears the pending entry, and its two file digests are needed
    // afterwards to check the recovery record.
    const auto revoked = f.index();
    // Resuming refuses a revoked publication.
    EXPECT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", "c1")),
              "Cannot read publication: Publication was revoked")
        << c.name;
    const std::string index = f.index_bytes();
    auto recovered = GuardedProject::recover_coordinated(f.source, f.p);
    const std::string text = recovered ? std::string() : recovered.error();
    EXPECT_EQ(text, c.expected) << c.name;
    const std::vector<std::string> scope{f.p, "d1", "c1"};
    // A refusal changes nothing: the index still holds the pending publication, both files stay,
    // and no recovery record is written.
    if (!c.expected.empty()) {
      EXPECT_EQ(f.index_bytes(), index) << c.name;
      EXPECT_EQ(vok_test::read_file(f.workspace_file(published)), "{}") << c.name;
      EXPECT_TRUE(std::filesystem::exists(f.workspace_file(staged))) << c.name;
      EXPECT_FALSE(f.source.records().read_optional(f.p, cs::kRecoveryKind, scope).value())
          << c.name;
      continue;
    }
    const auto after = f.index();
    EXPECT_EQ(after.pending, std::nullopt) << c.name;
    EXPECT_EQ(after.generation, revoked.generation + 1) << c.name;
    // The anchors do not move. Preparing and exchanging left them on the previous design, so
    // putting its file back is enough to make them match again.
    EXPECT_EQ(after.documents, revoked.documents) << c.name;
    EXPECT_EQ(vok_test::read_file(f.workspace_file(published)), old_file) << c.name;
    const auto record = f.source.records().read_optional(f.p, cs::kRecoveryKind, scope);
    ASSERT_TRUE(record && *record) << c.name;
    // The whole encoded record is compared, so a new field or another order of fields shows up
    // here. The digest of the new file comes before that of the old one.
    EXPECT_EQ(**record, *vok_design::encoding::encode(project::RecoveryRecord{
                            "d1", "c1", revoked.pending->new_file_digest,
                            revoked.pending->old_file_digest, std::nullopt}))
        << c.name;
    // Nothing left to recover; the design reads as before the change.
    EXPECT_TRUE(GuardedProject::recover_coordinated(f.source, f.p)) << c.name;
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    EXPECT_EQ(vok_design::project::read_document(*handle, "d1")->revision, 0u) << c.name;
  }
}

// An agent's proposal on a legacy design: recorded during its live turn, previewed, kept by
// the person only with the digest reviewed, published once and answered again with its receipt.
TEST(DesignLegacyFinalize, AProposalIsKeptOnlyWithItsReviewedDigest) {
  LegacyFixture f;
  f.with_design();
  // The turn "t1" in the control record, live or finished.
  const auto set_turn = [&](bool live) {
    auto lock = *f.source.lock_project(f.p);
    const std::string control = *f.source.records().read(f.p, cs::kControlKind, {f.p});
    const std::string index = f.index_bytes();
    auto c = *vok_design::control::Control::from_bytes(control, f.p);
    // The turn takes the control record's current capability generation; `live` is the only thing
    // that differs between the two calls.
    c.turn_epochs["t1"] = vok_design::control::Turn{c.capability_generation, live, std::nullopt};
    const std::string next_control = *vok_design::encoding::encode(c);
    // The index is read against the old control text, to which it is still bound, and only then
    // given the new digest. Both records go into one write; changing the control record alone
    // would leave the index bound to a text no longer stored.
    auto next = *project::ProjectIndex::from_bytes(index, control, lock.identity_text(), f.p);
    next.generation += 1;
    next.control_digest = vok_design::encoding::hash(next_control);
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  f.source, lock, f.p,
                  {{cs::keys::LegacyControl{}, next_control, control},
                   {cs::keys::Index{}, *vok_design::encoding::encode(next), index}},
                  {}, {std::nullopt, std::nullopt, false}),
              true);
  };
  set_turn(true);
  const model::Actor agent{model::actors::Agent{"i1", "t1"}};
  std::string digest;
  {
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    // Two refusals before the permit: a person may not start an invocation, and neither may an
    // agent naming "t9", a turn absent from the control record.
    EXPECT_EQ(error_text(handle->begin_invocation(model::Actor{model::actors::Person{}})),
              "Cannot read publication: Proposal requires a trusted agent origin");
    EXPECT_EQ(error_text(handle->begin_invocation(model::Actor{model::actors::Agent{"i1", "t9"}})),
              "Cannot read publication: Turn cannot start a design invocation");
    auto permit = handle->begin_invocation(agent);
    ASSERT_TRUE(permit) << error_text(permit);
    // Only the operations are used from this edit. Its "x" goes nowhere; the proposal is known as
    // "q1" and gives its own base revision 0.
    const auto draft = add_pages("x", 0, {"pa"});
    auto proposal =
        handle->propose("q1", model::ProposalDraft{"d1", 0, draft.operations, "Adds pa"}, *permit);
    ASSERT_TRUE(proposal) << error_text(proposal);
    // Held outside the block because the keep happens later, through another handle, after the
    // turn has finished.
    digest = proposal->patch_digest;
    auto preview = preview_proposal(*handle, "q1");
    ASSERT_TRUE(preview) << error_text(preview);
    // The pair holds the design without the proposal first and with it second.
    EXPECT_EQ(preview->first.page_ids, std::vector<std::string>{});
    EXPECT_EQ(preview->second.page_ids, std::vector<std::string>{"pa"});
    // Recording wrote nothing to the design.
    EXPECT_EQ(vok_design::project::read_document(*handle, "d1")->revision, 0u);
    // Another digest than the reviewed one keeps nothing.
    const std::string index = f.index_bytes();
    EXPECT_TRUE(error_text(vok_design::project::prepare_keep(*handle, "q1", std::string(64, '0')))
                    .starts_with("Cannot read publication: "));
    EXPECT_EQ(f.index_bytes(), index);
    // Nor is it kept while its turn runs.
    EXPECT_EQ(error_text(vok_design::project::prepare_keep(*handle, "q1", digest)),
              "Cannot read publication: Wait for the turn to finish before keeping this proposal");
    EXPECT_EQ(f.index_bytes(), index);
  }
  // The turn is finished only after the handle above is gone, since `set_turn` locks the project
  // and rewrites both records that a handle loads.
  set_turn(false);
  // A kept proposal passes through the same exchange and finalizing as a manual edit, with "q1" as
  // its transaction.
  publish(f, [&](GuardedProject& h) { return vok_design::project::prepare_keep(h, "q1", digest); });
  auto handle = GuardedProject::open(f.source, f.p);
  ASSERT_TRUE(handle) << error_text(handle);
  EXPECT_EQ(vok_design::project::read_document(*handle, "d1")->page_ids,
            std::vector<std::string>{"pa"});
  const std::string index = f.index_bytes();
  // As after a stop between the commit and the removal of the previous design: the repeat
  // leaves what the staged name still holds.
  const auto staged = f.workspace_file(project::publication_names(f.p, "d1", "q1")->staged);
  vok_test::write_file(staged, "{}");
  auto again = applied(vok_design::project::prepare_keep(*handle, "q1", digest));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, 1u);
  EXPECT_EQ(f.index_bytes(), index);
  EXPECT_EQ(vok_test::read_file(staged), "{}");
}

// A change asked again once it is applied is answered with its receipt and leaves the file
// under its staged name (the previous design, as a stop after the commit left it) in place.
TEST(DesignLegacyFinalize, AnAppliedChangeAskedAgainLeavesItsStagedFile) {
  LegacyFixture f;
  f.with_design();
  const auto edit = add_pages("c1", 0, {"pa"});
  const model::HistoryCommand undo{"u1", "d1", "c1", 1, model::HistoryDirection::undo};
  // The order matters: the undo is given at revision 1, which exists only once the edit has been
  // published.
  publish(f, [&](GuardedProject& h) { return h.prepare_manual(edit); });
  publish(f, [&](GuardedProject& h) { return h.prepare_history(undo); });
  struct Case {
    std::string name;
    std::string transaction;
    std::function<GuardedProject::Published<project::PrepareOutcome>(GuardedProject&)> again;
  };
  // The first two cases share the transaction "c1" and so the same staged path; the file is
  // written anew in each round. The lambdas hold `edit` and `undo` by reference, and both outlive
  // the list.
  const std::vector<Case> cases = {
      {"the edit", "c1", [&](GuardedProject& h) { return h.prepare_manual(edit); }},
      {"the edit as a fragment", "c1",
       [&](GuardedProject& h) { return h.prepare_fragment_import(edit); }},
      {"the undo", "u1", [&](GuardedProject& h) { return h.prepare_history(undo); }},
  };
  for (const auto& c : cases) {
    const auto staged =
        f.workspace_file(project::publication_names(f.p, "d1", c.transaction)->staged);
    // Written as a marker, so a repeat that removed or replaced the staged file would be seen.
    vok_test::write_file(staged, "{\"previous\":true}");
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    const std::string index = f.index_bytes();
    EXPECT_TRUE(applied(c.again(*handle))) << c.name;
    EXPECT_EQ(f.index_bytes(), index) << c.name;
    ASSERT_TRUE(std::filesystem::exists(staged)) << c.name;
    EXPECT_EQ(vok_test::read_file(staged), "{\"previous\":true}") << c.name;
  }
}

}  // namespace design_legacy_finalize_test
