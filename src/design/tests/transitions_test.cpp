// The point publication's transitions: matching a pending action, the identity of an
// abandoned edit, the journal's history targets, and pending publications matched by
// identity and as a publication.
#include <gtest/gtest.h>

#include <string>

#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/transitions.hpp"

namespace design_transitions_test {

namespace project = vok_design::project;
namespace model = vok_design::model;
namespace pa = vok_design::project::pending_actions;
using project::V2Transition;

// Gives the error's message, or an empty string on success. The parameter is generic because the
// calls below return results of different value types.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Stand where digests are expected: 64 characters, the length of a SHA-256 in hex, and different
// from each other so that a mismatch can be told.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Builds an equal command on each call, so a transition and a pending action made from separate
// calls match by value. Its base revision is 3.
model::Command command() {
  model::Command c{"t1", "d1", 3, {}};
  c.operations.push_back(model::Operation{model::operations::SetText{"n1", "hi"}});
  return c;
}
const model::Actor kPerson{model::actors::Person{}};
const model::Actor kAgent{model::actors::Agent{"inv", "turn"}};
// The travel has its own transaction, t2, and names t1 as the one to undo, at revision 4.
const model::HistoryCommand kUndo{"t2", "d1", "t1", 4, model::HistoryDirection::undo};

// A pending action matches only a transition of its own kind that carries an equal command. For a
// manual edit the actor counts too: the same command from an agent, or from a person accepting a
// proposal, does not match.
TEST(DesignTransitions, MatchingPendingActions) {
  const project::PendingActionV2 manual{pa::Manual{command()}};
  const project::PendingActionV2 history{pa::History{kUndo}};
  const project::PendingActionV2 keep{pa::KeepV2{"pr1", kA, "turn", "n1", 1, kA, kB}};
  const V2Transition by_person{project::transitions::Apply{command(), kPerson}};
  const V2Transition by_agent{project::transitions::Apply{command(), kAgent}};
  const V2Transition accepted{project::transitions::Apply{
      command(), model::Actor{model::actors::PersonAcceptedProposal{"pr1", "inv", "turn", kA}}}};
  const V2Transition undo{project::transitions::Travel{kUndo}};
  EXPECT_TRUE(by_person.matches_pending(manual));
  EXPECT_FALSE(by_agent.matches_pending(manual));
  EXPECT_FALSE(accepted.matches_pending(manual));
  EXPECT_FALSE(by_person.matches_pending(history));
  EXPECT_TRUE(undo.matches_pending(history));
  EXPECT_FALSE(undo.matches_pending(manual));
  for (const auto* t : {&by_person, &by_agent, &undo}) EXPECT_FALSE(t->matches_pending(keep));
  // One differing field is enough to break the match: here the base revision, below the direction
  // of the travel.
  auto other = command();
  other.base_revision = 4;
  EXPECT_FALSE(by_person.matches_pending(project::PendingActionV2{pa::Manual{other}}));
  auto redo = kUndo;
  redo.direction = model::HistoryDirection::redo;
  EXPECT_FALSE(undo.matches_pending(project::PendingActionV2{pa::History{redo}}));

  // The identity pairs the kind of abandonment with the hash of the encoded command, so equal
  // commands give equal identities. A travel needs no actor check and has a kind of its own.
  const auto [kind, digest] = *by_person.abandon_identity();
  EXPECT_EQ(kind, project::ManualAbandonKind::manual_abandon);
  EXPECT_EQ(digest, vok_design::encoding::hash(*vok_design::encoding::encode(command())));
  EXPECT_EQ(error_of(by_agent.abandon_identity()), "Only person edits can be abandoned");
  EXPECT_EQ(undo.abandon_identity()->first, project::ManualAbandonKind::history_abandon);
  EXPECT_EQ(undo.abandon_identity()->second,
            vok_design::encoding::hash(*vok_design::encoding::encode(kUndo)));

  // Dispatch to the journal: a new journal has nothing to undo and holds no receipt.
  const auto journal = *vok_design::history::Journal::create(model::empty_document("d1", "Home"));
  // Revision 0 is the new journal's own, so this undo gets past the revision check and finds an
  // empty stack. The undo at revision 4 is refused for its revision first, though it has nothing
  // to undo either.
  const V2Transition undo_now{project::transitions::Travel{
      model::HistoryCommand{"t2", "d1", "t1", 0, model::HistoryDirection::undo}}};
  EXPECT_EQ(error_of(undo_now.apply(journal)), "Nothing to undo");
  EXPECT_EQ(error_of(undo.apply(journal)), "Design changed. Reload before continuing");
  EXPECT_EQ(*by_person.previous(journal), std::nullopt);
  EXPECT_EQ(error_of(by_person.verify_receipt(vok_design::history::Receipt{})),
            "Archived receipt does not match this request");
}

TEST(DesignTransitions, HistoryTargets) {
  auto journal = *vok_design::history::Journal::create(model::empty_document("d1", "Home"));
  project::V2Journal j{journal};
  EXPECT_EQ(j.history_targets(),
            (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  // The entry pushed last is the next to undo, so it is the target reported. The wrapper holds its
  // own copy of the journal, which is why the changed journal has to be assigned to it again
  // before the targets are read.
  journal.undo.push_back({"older", {}});
  journal.undo.push_back({"newest", {}});
  j.value = journal;
  EXPECT_EQ(j.history_targets().first, "newest");
  EXPECT_EQ(j.history_targets().second, std::nullopt);
  // The wrapper adds nothing to the stored form: its bytes are those of the bare journal.
  EXPECT_EQ(*project::V2Journal{*vok_design::history::Journal::create(
                                    model::empty_document("d1", "Home"))}
                 .bytes(),
            *vok_design::encoding::encode(
                *vok_design::history::Journal::create(model::empty_document("d1", "Home"))));
}

// The journal's bytes built around the design's own encoding are its plain bytes, in both
// forms, for an empty design and for one whose texts look like the journal's own members; the
// journal is left as it was.
TEST(DesignTransitions, BytesAroundTheEncodedDesign) {
  namespace history = vok_design::history;
  auto legacy = *history::Journal::create(model::empty_document("d1", "Home"));
  // Takes the revision from the journal it is given, so each rename is based on the current design
  // and is not refused as stale.
  const auto renamed = [](const auto& j, std::string id, std::string name) {
    model::Command c{std::move(id), "d1", j.document.revision, {}};
    c.operations.push_back(model::Operation{model::operations::Rename{std::move(name)}});
    return c;
  };
  const std::string tricky = R"("document":{},"initial_revision":1 \u0000 é)";
  auto edited = legacy.apply(renamed(legacy, "t1", tricky), kPerson)->first;
  edited = edited.apply(renamed(edited, "t2", "document"), kPerson)->first;
  auto archived = *history::ArchiveJournalV2::new_empty(model::empty_document("d1", tricky));
  // An archived journal is changed in three steps: take a working journal from it, apply the
  // command there, and fold the result back with after_transition.
  auto working = *archived.working_journal();
  auto archived_edited =
      *archived.after_transition(working.apply(renamed(working, "t1", tricky), kPerson)->first);
  for (project::V2Journal j : {project::V2Journal{legacy}, project::V2Journal{edited},
                               project::V2Journal{archived}, project::V2Journal{archived_edited}}) {
    const std::string plain = *j.bytes();
    // The return type is spelled out so that the visit yields a reference to the design inside the
    // journal, whichever form it holds, and not a copy.
    const auto& document =
        std::visit([](const auto& v) -> const model::Document& { return v.document; }, j.value);
    const std::string text = *vok_design::encoding::encode(document);
    EXPECT_EQ(*j.bytes_with_document(text), plain);
    // Asked a second time, after the other writer has run, to show that it left the journal
    // unchanged.
    EXPECT_EQ(*j.bytes(), plain);
  }
}

// An archived journal written member by member with the texts kept of its entries and of the
// journal it was made from has its plain bytes: through applies, undos, redos, applies that drop
// the redo stack and the oldest entries past the history's depth; and with no source, another
// source, or a source whose entry or receipt under the same identity held another value.
TEST(DesignTransitions, BytesWithTheTextsOfTheSourceJournal) {
  namespace history = vok_design::history;
  namespace encoding = vok_design::encoding;
  auto archived = *history::ArchiveJournalV2::new_empty(model::empty_document("d1", "Home"));
  // Starts empty, so the first write has no source to draw on.
  std::string digest;  // of the bytes written last
  int made = 0;
  // Takes the outcome of an apply or a travel, folds it into the archive and compares both
  // writers. The digest passed in is still that of the journal before this change; it is replaced
  // only after the comparison, so each write names its predecessor as the source. A failed
  // assertion leaves this lambda only, not the test.
  const auto next = [&](vok_design::Result<std::pair<history::Journal, history::Receipt>> changed) {
    ASSERT_TRUE(changed) << changed.error().message();
    archived = *archived.after_transition(std::move(changed->first));
    project::V2Journal j{archived};
    const std::string plain = *j.bytes();
    EXPECT_EQ(*j.bytes_with_document(*encoding::encode(archived.document), digest), plain) << made;
    digest = encoding::hash(plain);
  };
  const auto id = [&] { return "t" + std::to_string(made++); };
  // Rounds 4, 13, 22 and so on to 157 also undo twice and redo once. That leaves one entry on the
  // redo stack for the next round's apply to drop.
  for (int i = 0; i < 160; ++i) {
    auto w = *archived.working_journal();
    model::Command c{id(), "d1", w.document.revision, {}};
    c.operations.push_back(
        model::Operation{model::operations::Rename{"Name " + std::to_string(i)}});
    next(w.apply(c, kPerson));
    if (i % 9 != 4) continue;
    for (const bool redo : {false, false, true}) {
      auto t = *archived.working_journal();
      // Chosen anew for each travel, because the one before it replaced the archive; the top
      // entry's transaction is the one to travel to.
      const auto& stack = redo ? archived.redo : archived.undo;
      next(t.travel(id(), stack.back().transaction_id, t.document.revision, redo));
    }
  }
  // The last travels, in round 157, leave the undo stack one short of its depth. The two applies
  // after them fill it and push out an old entry.
  EXPECT_EQ(archived.undo.size(), history::kMostHistory);

  const std::string document = *encoding::encode(archived.document);
  // Serves only journals that share the archive's design, since the encoded design is made once
  // above. The changes below touch entries and receipts and leave the design alone.
  const auto written = [&](const history::ArchiveJournalV2& changed, const std::string& source) {
    project::V2Journal j{changed};
    const std::string plain = *j.bytes();
    EXPECT_EQ(*j.bytes_with_document(document, source), plain);
    return encoding::hash(plain);
  };
  // No source, and another source: the receipts' texts kept are not taken.
  digest = written(archived, "");
  digest = written(archived, std::string(64, 'a'));
  // The same identities holding other values.
  auto entry = archived;
  // The top entry comes from the last round, which was a rename with no travel after it, so its
  // name change is present. The entry keeps its transaction but differs from the source's, so a
  // text reused by identity alone would give wrong bytes.
  entry.undo.back().delta.name->after = "Another name";
  digest = written(entry, digest);
  auto receipt = archived;
  receipt.hot_receipts.begin()->second.revision += 1;
  digest = written(receipt, digest);
  // Back to the first journal, with the altered one as its source: the same identities differ
  // again, in the other direction.
  written(archived, digest);
}

// Both functions return a result that holds a bool, so each call is dereferenced; testing the
// result itself would show only that the comparison ran.
TEST(DesignTransitions, PendingMatching) {
  const project::PendingV2 stored{"d1",
                                  "t1",
                                  kA,
                                  kB,
                                  kA,
                                  kB,
                                  false,
                                  project::PendingActionV2{pa::Manual{command()}},
                                  vok_design::pending_archive::PendingArchive{
                                      kA, {1, kA, std::nullopt, std::nullopt, 0}, std::nullopt}};
  auto revoked = stored;
  revoked.revoked = true;
  // The order of the arguments matters: a revoked record on the left still has the identity of the
  // stored one, but not the other way round. As a publication the revoked one does not match.
  EXPECT_TRUE(*project::matches_identity(revoked, stored));
  EXPECT_FALSE(*project::matches_publication(revoked, stored));
  EXPECT_FALSE(*project::matches_identity(stored, revoked));
  EXPECT_TRUE(*project::matches_publication(stored, stored));
  // The archive's checkpoint may move on without changing the identity. The manifest's digest, the
  // presence of an archive, the action and the candidate journal's digest may not.
  auto advanced = stored;
  advanced.archive->checkpoint = {1, kA, std::nullopt, kB, 2};
  EXPECT_TRUE(*project::matches_identity(stored, advanced));
  auto other_manifest = stored;
  other_manifest.archive->manifest_digest = kB;
  EXPECT_FALSE(*project::matches_identity(stored, other_manifest));
  auto no_archive = stored;
  no_archive.archive.reset();
  EXPECT_FALSE(*project::matches_identity(stored, no_archive));
  auto other_action = stored;
  other_action.action = project::PendingActionV2{pa::History{kUndo}};
  EXPECT_FALSE(*project::matches_identity(stored, other_action));
  auto other_candidate = stored;
  other_candidate.candidate_journal_digest = kA;
  EXPECT_FALSE(*project::matches_identity(stored, other_candidate));
}

}  // namespace design_transitions_test
