// A legacy publication prepared under the project lock: written once with its staged
// candidate and candidate records, the same change found pending again, any other change
// refused while it is pending, and every refusal before the write leaving the records as
// they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "legacy_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy_prepare_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
using design_legacy::LegacyFixture;
using design_point_publication::add_pages;
using design_point_publication::error_text;
using project::GuardedProject;

// Folds the three successful outcomes and the failure into one string, so a case can be checked
// with a single comparison and a mismatch prints the real message. The last return is reached only
// when the other two alternatives were ruled out.
std::string outcome_name(const GuardedProject::Published<project::PrepareOutcome>& r) {
  if (!r) return r.error().message();
  if (std::holds_alternative<project::prepare_outcomes::Prepared>(*r)) return "Prepared";
  if (std::holds_alternative<project::prepare_outcomes::AlreadyPending>(*r))
    return "AlreadyPending";
  return "AlreadyApplied";
}

// Follows one edit from its first preparation to its repetition in a second handle, checking that
// the pending entry in the index and the stored candidates name each other by digest.
TEST(DesignLegacyPrepare, PersonsEditPreparedOnceThenFoundPending) {
  LegacyFixture f;
  f.with_design();
  const auto before = f.index();
  // Base revision 0 is the revision of the design as the fixture creates it; an edit based on
  // another revision is refused, as the stale case further down shows.
  const auto edit = add_pages("c1", 0, {"pa"});
  {
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    // Without this the handle would go on with index bytes that no longer match the stored ones,
    // and the repeated call below depends on its seeing the pending entry.
    EXPECT_EQ(outcome_name(handle->prepare_manual(edit)), "Prepared");
    // The handle holds the index it wrote.
    EXPECT_EQ(handle->index_bytes(), f.index_bytes());
    EXPECT_EQ(outcome_name(handle->prepare_manual(edit)), "AlreadyPending");
  }
  const auto after = f.index();
  // Read after both calls, so a rise of exactly one also shows that the AlreadyPending answer did
  // not advance the generation a second time.
  EXPECT_EQ(after.generation, before.generation + 1);
  ASSERT_TRUE(after.pending);
  const auto& pending = *after.pending;
  EXPECT_EQ(pending.document_id, "d1");
  EXPECT_EQ(pending.transaction_id, "c1");
  // The pending entry keeps the digest of the file it will replace, which ties the publication to
  // that exact published version.
  EXPECT_EQ(pending.old_file_digest, before.documents.at("d1").file_digest);
  EXPECT_FALSE(pending.revoked);
  // No archive state is recorded because this design has no archived history.
  EXPECT_EQ(pending.archive, std::nullopt);
  EXPECT_EQ(pending.action, (project::PendingAction{project::pending_actions::Manual{edit}}));
  // The candidates: the staged file, the pending journal and control record, each as named.
  const auto staged =
      vok_test::read_file(f.workspace_file(project::publication_names(f.p, "d1", "c1")->staged));
  // The index holds digests of the candidates, not their contents, so each candidate is checked by
  // hashing the stored bytes.
  EXPECT_EQ(vok_design::encoding::hash(staged), pending.new_file_digest);
  // Pending records are addressed by project, design and transaction, in that order.
  const std::vector<std::string> scope{f.p, "d1", "c1"};
  const auto journal = *f.source.records().read(f.p, cs::kPendingJournalKind, scope);
  EXPECT_EQ(vok_design::encoding::hash(journal), pending.candidate_journal_digest);
  // The candidate journal already contains the new page, while the published file checked below
  // still has its old digest.
  EXPECT_EQ(vok_design::history::Journal::from_bytes(journal)->document.page_ids,
            std::vector<std::string>{"pa"});
  EXPECT_EQ(
      vok_design::encoding::hash(*f.source.records().read(f.p, cs::kPendingControlKind, scope)),
      pending.candidate_control_digest);
  // The published design is untouched until the exchange.
  EXPECT_EQ(vok_design::encoding::hash(vok_test::read_file(
                f.workspace_file(project::publication_names(f.p, "d1", "read")->published))),
            before.documents.at("d1").file_digest);

  // While it is pending: the same change again in a new handle, other changes refused.
  const std::string index = f.index_bytes();
  // A new handle has only the stored records to go by, so AlreadyPending here shows that the
  // pending change is found again after a reopening.
  auto handle = GuardedProject::open(f.source, f.p);
  ASSERT_TRUE(handle) << error_text(handle);
  EXPECT_EQ(outcome_name(handle->prepare_manual(edit)), "AlreadyPending");
  // The pending action was recorded as a manual edit, yet the same command offered as an import is
  // matched too: the command decides, not the entry point.
  EXPECT_EQ(outcome_name(handle->prepare_fragment_import(edit)), "AlreadyPending");
  // Shares the identity "c1" with the pending edit but adds "pb" instead of "pa", so matching on
  // the identity alone would wrongly accept it.
  auto same_id = add_pages("c1", 0, {"pb"});
  // Aims at "c1" at revision 1, which the design reaches only once the pending edit is published.
  const model::HistoryCommand undo{"u1", "d1", "c1", 1, model::HistoryDirection::undo};
  const std::vector<std::pair<std::string, std::function<std::string()>>> refused = {
      {"another command",
       [&] { return outcome_name(handle->prepare_manual(add_pages("c2", 0, {"pb"}))); }},
      {"the same identity, other operations",
       [&] { return outcome_name(handle->prepare_manual(same_id)); }},
      {"an undo", [&] { return outcome_name(handle->prepare_history(undo)); }},
  };
  // The calls are stored as functions and run here one at a time, so the index is compared after
  // each and a failure names the call that changed it.
  for (const auto& [name, call] : refused) {
    const std::string text = call();
    EXPECT_TRUE(text == "Cannot read publication: Pending publication needs recovery" ||
                text.starts_with("Cannot read publication: "))
        << name << ": " << text;
    EXPECT_EQ(f.index_bytes(), index) << name;
  }
  // The two edits are held to the exact message here; the undo is checked only by its prefix in
  // the loop.
  EXPECT_EQ(outcome_name(handle->prepare_manual(add_pages("c2", 0, {"pb"}))),
            "Cannot read publication: Pending publication needs recovery");
  EXPECT_EQ(outcome_name(handle->prepare_manual(same_id)),
            "Cannot read publication: Pending publication needs recovery");
}

// Each refusal before the write: its message, and the index, the pending records and the
// published file as they were.
TEST(DesignLegacyPrepare, RefusalsBeforeTheWriteChangeNothing) {
  // `arrange` alters the fixture before the project is opened, `call` makes the refused request on
  // the open handle, and `expected` is the start of the message, so a text ending in a colon
  // leaves the underlying cause open.
  struct Case {
    std::string name;
    std::function<void(LegacyFixture&)> arrange;
    std::function<GuardedProject::Published<project::PrepareOutcome>(GuardedProject&)> call;
    std::string expected;
  };
  const auto edit = [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pa"})); };
  // Both path helpers take the fixture as an argument because each case builds its own, with its
  // own workspace.
  const auto staged = [](LegacyFixture& f) {
    return f.workspace_file(project::publication_names(f.p, "d1", "c1")->staged);
  };
  const auto published = [](LegacyFixture& f) {
    return f.workspace_file(project::publication_names(f.p, "d1", "read")->published);
  };
  // The folder case puts an entry inside the folder, so the staged name is held by a directory
  // that is not empty and no candidate file can take its place.
  const std::vector<Case> cases = {
      {"the design missing", [](LegacyFixture&) {},
       [](GuardedProject& h) {
         return h.prepare_manual(model::Command{"c1", "d9", 0, {}});
       },
       "Cannot read publication: Design is missing"},
      {"a proposal not recorded", [](LegacyFixture&) {},
       [](GuardedProject& h) {
         return vok_design::project::prepare_keep(h, "q1", std::string(64, 'a'));
       },
       "Cannot read publication: Proposal not found"},
      {"the generation exhausted",
       [](LegacyFixture& f) {
         // This is 2^64 - 3, the first generation refused; one less is still accepted, as the test
         // of the limits shows.
         f.rewrite_index([](project::ProjectIndex& i) { i.generation = 18446744073709551613ull; });
       },
       edit, "Cannot read publication: Project generation is exhausted"},
      {"a folder under the staged name",
       [&](LegacyFixture& f) { std::filesystem::create_directories(staged(f) / "x"); }, edit,
       "Cannot read publication: Cannot stage candidate: "},
      {"the published file edited by hand, the earlier receipt looked for",
       [&](LegacyFixture& f) { vok_test::write_file(published(f), "{}"); }, edit,
       "Publication outcome needs recovery: Design file changed"},
      {"the published file edited by hand, the change prepared",
       [&](LegacyFixture& f) { vok_test::write_file(published(f), "{}"); },
       [](GuardedProject& h) {
         // prepare_manual first looks for an earlier receipt and already stops there on the edited
         // file. Calling prepare_transition directly skips that lookup and reaches the
         // preparation's own check of the file, hence the different message.
         return h.prepare_transition(
             project::PendingAction{project::pending_actions::Manual{add_pages("c1", 0, {"pa"})}});
       },
       "Cannot read publication: Design file changed; candidate retained"},
      {"a stale base revision", [](LegacyFixture&) {},
       [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 5, {"pa"})); },
       "Cannot read publication: "},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    f.with_design();
    c.arrange(f);
    // Taken after `arrange`, so the baseline includes the arranged state and only what the refused
    // call does can make a difference.
    const std::string index = f.index_bytes();
    const std::string file = vok_test::read_file(published(f));
    auto handle = GuardedProject::open(f.source, f.p);
    // The opening has to succeed in every case, which places the refusal in the preparation
    // itself.
    ASSERT_TRUE(handle) << c.name << ": " << error_text(handle);
    const std::string text = outcome_name(c.call(*handle));
    EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
    EXPECT_EQ(f.index_bytes(), index) << c.name;
    EXPECT_EQ(vok_test::read_file(published(f)), file) << c.name;
    // No pending journal may be left under "c1", the transaction the edit cases use; a leftover
    // would mean that candidates were written before the refusal.
    EXPECT_FALSE(
        f.source.records().read_optional(f.p, cs::kPendingJournalKind, {f.p, "d1", "c1"}).value())
        << c.name;
  }
}

// Three independent projects, each in its own scope: the highest generation accepted, a control
// record replaced behind an open handle, and a project disabled after its design was created.
TEST(DesignLegacyPrepare, GenerationsAndControlAtTheirLimits) {
  {
    // The last generation a preparation accepts.
    LegacyFixture f;
    f.with_design();
    // Starts at 2^64 - 4. The preparation adds one and stores 2^64 - 3, the very value from which
    // the next preparation is refused.
    f.rewrite_index([](project::ProjectIndex& i) { i.generation = 18446744073709551612ull; });
    {
      auto handle = GuardedProject::open(f.source, f.p);
      ASSERT_TRUE(handle) << error_text(handle);
      EXPECT_EQ(outcome_name(handle->prepare_manual(add_pages("c1", 0, {"pa"}))), "Prepared");
    }
    EXPECT_EQ(f.index().generation, 18446744073709551613ull);
  }
  {
    // The control record changed under the handle.
    LegacyFixture f;
    f.with_design();
    // The handle loads the control record here, before it is replaced below, so its copy is out of
    // date when the edit is prepared.
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    const std::string control = *f.source.records().read(f.p, cs::kControlKind, {f.p});
    const auto disabled = *vok_design::encoding::encode(
        *vok_design::control::Control::from_bytes(control, f.p)->disable());
    // Each entry gives the key, the new bytes and the bytes expected to be stored now. The write
    // goes through under the handle's own lock, so the lock alone does not reveal the change; the
    // preparation has to compare the record again.
    ASSERT_EQ(
        vok_design::project::compare_put_inner(f.source, handle->loaded().lock, f.p,
                                               {{cs::keys::LegacyControl{}, disabled, control}}, {},
                                               {std::nullopt, std::nullopt, false}),
        true);
    // Taken after the control record was swapped, so it isolates what the refused preparation does
    // to the index.
    const std::string index = f.index_bytes();
    EXPECT_EQ(outcome_name(handle->prepare_manual(add_pages("c1", 0, {"pa"}))),
              "Cannot read publication: Control changed");
    EXPECT_EQ(f.index_bytes(), index);
  }
  {
    // A disabled project prepares nothing.
    LegacyFixture f;
    ASSERT_EQ(vok_design::project::initialize_disabled(f.source, f.p), true);
    f.enable();
    {
      // A design can be created only while the project is enabled, so the project is disabled
      // afterwards. The scope ends the handle and frees the lock that the next block takes.
      auto handle = GuardedProject::open_for_creation(f.source, f.p);
      ASSERT_TRUE(handle->create_document(model::empty_document("d1", "Home")));
    }
    {
      auto lock = *f.source.lock_project(f.p);
      const std::string control = *f.source.records().read(f.p, cs::kControlKind, {f.p});
      const std::string index = f.index_bytes();
      const auto disabled = *vok_design::encoding::encode(
          *vok_design::control::Control::from_bytes(control, f.p)->disable());
      // The index is decoded together with the control record, the lock's identity and the
      // project, so it has to be read against the old control bytes before the new digest is set.
      auto next = *project::ProjectIndex::from_bytes(index, control, lock.identity_text(), f.p);
      next.generation += 1;
      // The index names its control record by digest. Both are replaced in one write, so the
      // project opens normally below and the refusal comes from its being disabled, not from a
      // changed control record.
      next.control_digest = vok_design::encoding::hash(disabled);
      ASSERT_EQ(vok_design::project::compare_put_inner(
                    f.source, lock, f.p,
                    {{cs::keys::LegacyControl{}, disabled, control},
                     {cs::keys::Index{}, *vok_design::encoding::encode(next), index}},
                    {}, {std::nullopt, std::nullopt, false}),
                true);
    }
    // A plain open accepts a disabled project, unlike open_for_creation; the refusal comes only
    // when a change is prepared.
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    EXPECT_EQ(outcome_name(handle->prepare_manual(add_pages("c1", 0, {"pa"}))),
              "Cannot read publication: Design Studio is disabled");
    EXPECT_EQ(outcome_name(handle->prepare_fragment_import(add_pages("c1", 0, {"pa"}))),
              "Cannot read publication: Design Studio is disabled");
  }
}

// A candidate torn by a crash while it was written (no publication pending) is replaced by the
// next preparation of the same change instead of blocking it for good.
TEST(DesignLegacyPrepare, ATornCandidateIsReplaced) {
  LegacyFixture f;
  f.with_design();
  const auto staged = f.workspace_file(project::publication_names(f.p, "d1", "c1")->staged);
  // Cut off in the middle of the JSON and written under the name that the edit "c1" will stage to,
  // while the index has no pending entry for it.
  vok_test::write_file(staged, "{\"document_id\":");
  {
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    EXPECT_EQ(outcome_name(handle->prepare_manual(add_pages("c1", 0, {"pa"}))), "Prepared");
  }
  // Hashing the file again after the handle is gone shows that the torn bytes were replaced by the
  // complete candidate that the pending entry names. A folder under the same name is refused
  // instead.
  EXPECT_EQ(vok_design::encoding::hash(vok_test::read_file(staged)),
            f.index().pending->new_file_digest);
}

}  // namespace design_legacy_prepare_test
