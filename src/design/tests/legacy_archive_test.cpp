// A legacy design whose history is archived: each publication staged into the archive and its
// replay verified, a step per pass, before the files are exchanged; the archive root moves on
// with every change and holds each receipt; a stale verification restarts, and a pass refuses
// at the generation's end; the archive nodes a source read before are not read again, yet a
// node or journal changed on disk between two validations is refused as a fresh source
// refuses it, and so is another design's journal changed after a validation's proof was kept;
// a replay matched once is taken again only for the same records, and what moves beside it (the
// archive checkpoint) is still checked.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "legacy_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "project/reuse.hpp"
#include "vok_design/archive/manifest.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_design/project/control_actions.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy_archive_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
namespace ca = vok_design::project::control_actions;
using design_legacy::LegacyFixture;
using design_point_publication::add_pages;
using design_point_publication::error_text;
using project::GuardedProject;

// The legacy project with "d1" anchored to an empty archive.
void with_archived_design(LegacyFixture& f) {
  f.with_design();
  f.rewrite_index([](project::ProjectIndex& i) {
    i.documents.at("d1").archive = project::ArchiveAnchor{std::nullopt};
  });
}

using Prepare = std::function<GuardedProject::Published<project::PrepareOutcome>(GuardedProject&)>;

std::string prepared_on(const cs::CoreSource& source, const std::string& p, const Prepare& how) {
  auto handle = GuardedProject::open(source, p);
  if (!handle) return handle.error().message();
  auto r = how(*handle);
  if (!r) return r.error().message();
  if (std::holds_alternative<project::prepare_outcomes::Prepared>(*r)) return "Prepared";
  if (std::holds_alternative<project::prepare_outcomes::AlreadyPending>(*r))
    return "AlreadyPending";
  return "AlreadyApplied";
}

std::string prepared(LegacyFixture& f, const Prepare& how) {
  return prepared_on(f.source, f.p, how);
}

TEST(DesignLegacyArchive, EveryChangeIsArchivedBeforeItIsPublished) {
  LegacyFixture f;
  with_archived_design(f);
  // An agent's proposal to keep as the fourth change, recorded by a turn then finished.
  std::string digest;
  const auto propose_q4 = [&] {
    ASSERT_TRUE(vok_design::project::lifecycle_action(
        f.source, f.p, "r1", project::ControlAction{ca::RegisterTurn{"t1", std::nullopt}}));
    {
      auto handle = GuardedProject::open(f.source, f.p);
      ASSERT_TRUE(handle) << error_text(handle);
      auto permit = handle->begin_invocation(model::Actor{model::actors::Agent{"i1", "t1"}});
      ASSERT_TRUE(permit) << error_text(permit);
      auto made = handle->propose(
          "q4", model::ProposalDraft{"d1", 3, add_pages("x", 3, {"pd"}).operations, "Adds pd"},
          *permit);
      ASSERT_TRUE(made) << error_text(made);
      digest = made->patch_digest;
    }
    ASSERT_TRUE(vok_design::project::lifecycle_action(
        f.source, f.p, "f1", project::ControlAction{ca::FinishTurn{"t1"}}));
  };

  struct Change {
    std::string transaction;
    Prepare prepare;
    std::vector<std::string> pages;  // after it
  };
  const std::vector<Change> changes = {
      {"c1",
       [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pa"})); },
       {"pa"}},
      {"c2",
       [](GuardedProject& h) { return h.prepare_fragment_import(add_pages("c2", 1, {"pb"})); },
       {"pa", "pb"}},
      {"u3",
       [](GuardedProject& h) {
         return h.prepare_history(
             model::HistoryCommand{"u3", "d1", "c2", 2, model::HistoryDirection::undo});
       },
       {"pa"}},
      {"q4",
       [&](GuardedProject& h) { return vok_design::project::prepare_keep(h, "q4", digest); },
       {"pa", "pd"}},
  };
  std::optional<std::string> root;
  std::uint64_t epoch = *f.source.archive().epoch(f.p);
  for (std::size_t n = 0; n < changes.size(); ++n) {
    const auto& c = changes[n];
    if (c.transaction == "q4") propose_q4();
    ASSERT_EQ(prepared(f, c.prepare), "Prepared") << c.transaction;
    const auto pending = f.index().pending;
    ASSERT_TRUE(pending && pending->archive) << c.transaction;
    EXPECT_EQ(pending->archive->checkpoint.base_root, root) << c.transaction;
    ASSERT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", c.transaction)),
              "")
        << c.transaction;
    const auto index = f.index();
    EXPECT_FALSE(index.pending) << c.transaction;
    const auto& anchor = index.documents.at("d1");
    EXPECT_EQ(anchor.revision, n + 1) << c.transaction;
    ASSERT_TRUE(anchor.archive && anchor.archive->root) << c.transaction;
    EXPECT_NE(anchor.archive->root, root) << c.transaction;
    root = anchor.archive->root;
    const auto now = *f.source.archive().epoch(f.p);
    EXPECT_GT(now, epoch) << c.transaction;
    epoch = now;
    // The archive under the new root holds every receipt the journal holds.
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    auto journal = handle->read_validated_journal("d1");
    ASSERT_TRUE(journal) << error_text(journal);
    EXPECT_EQ(journal->document.page_ids, c.pages) << c.transaction;
    for (const auto& [id, receipt] : journal->receipts) {
      auto archived = vok_design::archive::read_receipt(
          f.p, "d1", root, id,
          vok_design::pending_archive::read_archive_for_verification(f.source, f.p));
      ASSERT_TRUE(archived && *archived) << c.transaction << " " << id;
      EXPECT_EQ(**archived, receipt) << c.transaction << " " << id;
    }
  }
  // Each change asked again is answered from its receipt, the archive agreeing.
  for (const auto& c : changes)
    EXPECT_EQ(prepared(f, c.prepare), "AlreadyApplied") << c.transaction;
  EXPECT_EQ(f.index().documents.at("d1").archive->root, root);
}

// Resuming refuses what it must, and a verification made under another archive epoch is
// dropped and begun again.
TEST(DesignLegacyArchive, ResumeRefusalsAndAVerificationBegunAgain) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::string transaction;
    std::function<void(project::ProjectIndex&, std::uint64_t epoch)> change;
    std::string first;
    bool published_after;  // a second resume publishes
  };
  const std::vector<Case> cases = {
      {"a verification of another epoch", "c1",
       [](project::ProjectIndex& i, std::uint64_t epoch) {
         auto& a = *i.pending->archive;
         a.verification = vok_design::pending_archive::ArchiveVerification{epoch + 5, a.checkpoint};
       },
       "Cannot read publication: Archive changed; verification must restart", true},
      {"the generation's end", "c1",
       [](project::ProjectIndex& i, std::uint64_t) { i.generation = kTop - 1; },
       "Cannot read publication: Project generation is exhausted", false},
      {"another transaction", "c9", [](project::ProjectIndex&, std::uint64_t) {},
       "Cannot read publication: Another publication needs recovery", true},
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    with_archived_design(f);
    ASSERT_EQ(
        prepared(f, [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pa"})); }),
        "Prepared")
        << c.name;
    const std::uint64_t epoch = *f.source.archive().epoch(f.p);
    f.rewrite_index([&](project::ProjectIndex& i) { c.change(i, epoch); });
    const auto before = f.index();
    EXPECT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", c.transaction)),
              c.first)
        << c.name;
    const auto after = f.index();
    ASSERT_TRUE(after.pending) << c.name;
    EXPECT_EQ(after.documents, before.documents) << c.name;
    EXPECT_FALSE(after.pending->archive->verification) << c.name;
    if (!c.published_after) {
      EXPECT_EQ(f.index_bytes(), *vok_design::encoding::encode(before)) << c.name;
      continue;
    }
    EXPECT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", "c1")), "")
        << c.name;
    EXPECT_EQ(f.index().documents.at("d1").revision, 1u) << c.name;
  }
  // One below the end, a step still records its checkpoint (2^64 - 2 is stored), and the next
  // step is refused.
  LegacyFixture f;
  with_archived_design(f);
  ASSERT_EQ(
      prepared(f, [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pa"})); }),
      "Prepared");
  f.rewrite_index([&](project::ProjectIndex& i) { i.generation = kTop - 2; });
  EXPECT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", "c1")),
            "Cannot read publication: Project generation is exhausted");
  EXPECT_EQ(f.index().generation, kTop - 1);
}

// How many archive nodes a source holds as read before.
std::size_t known_count(const cs::CoreSource& source, const std::string& p) {
  auto known = source.archive().known_nodes(p);
  return known ? known->nodes->size() : 0;
}

TEST(DesignLegacyArchive, ChangesOnDiskBetweenValidationsAreRefusedAsByAFreshSource) {
  const std::string archive_kind(cs::kArchiveNodeKind);
  // The SQL another program might run beside the store, given the anchor's root node's id.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& id)> sql;
    std::string refusal;
  };
  const auto node = [&](const std::string& id) {
    return "kind = '" + archive_kind + "' AND id = '" + id + "'";
  };
  const std::vector<Case> cases = {
      {"a node's bytes replaced",
       [&](const std::string& id) {
         return "DROP TRIGGER immutable_records_no_update; UPDATE immutable_records SET bytes = "
                "(SELECT bytes FROM immutable_records WHERE kind = '" +
                archive_kind + "' AND id != '" + id + "' LIMIT 1) WHERE " + node(id) +
                "; CREATE TRIGGER immutable_records_no_update BEFORE UPDATE ON immutable_records "
                "BEGIN SELECT RAISE(ABORT, 'immutable record'); END";
       },
       "Cannot read publication: Archive node does not match its address"},
      {"a node removed",
       [&](const std::string& id) {
         return "DROP TRIGGER immutable_records_no_delete; DELETE FROM immutable_records WHERE " +
                node(id) +
                "; CREATE TRIGGER immutable_records_no_delete BEFORE DELETE ON immutable_records "
                "BEGIN SELECT RAISE(ABORT, 'immutable record'); END";
       },
       "Cannot read publication: Archive node is missing"},
      {"a node changed with the triggers left off",
       [&](const std::string& id) {
         return "DROP TRIGGER immutable_records_no_update; UPDATE immutable_records SET bytes = "
                "X'00' WHERE " +
                node(id);
       },
       "Cannot read publication: io: immutable record schema is unavailable"},
      {"the design's journal replaced",
       [](const std::string&) {
         return "UPDATE records SET json = (SELECT json FROM records WHERE kind = "
                "'design.pending_journal') WHERE kind = 'design.journal'";
       },
       "Cannot read publication: Journal changed"},
  };
  const Prepare again = [](GuardedProject& h) {
    return h.prepare_manual(add_pages("c2", 1, {"pb"}));
  };
  for (const auto& c : cases) {
    LegacyFixture f;
    with_archived_design(f);
    // An agent's proposal kept first, so every validation checks it against the archive.
    ASSERT_TRUE(vok_design::project::lifecycle_action(
        f.source, f.p, "r1", project::ControlAction{ca::RegisterTurn{"t1", std::nullopt}}));
    std::string digest;
    {
      auto handle = GuardedProject::open(f.source, f.p);
      ASSERT_TRUE(handle) << error_text(handle);
      auto permit = handle->begin_invocation(model::Actor{model::actors::Agent{"i1", "t1"}});
      ASSERT_TRUE(permit) << error_text(permit);
      auto made = handle->propose(
          "q1", model::ProposalDraft{"d1", 0, add_pages("x", 0, {"pa"}).operations, "Adds pa"},
          *permit);
      ASSERT_TRUE(made) << error_text(made);
      digest = made->patch_digest;
    }
    ASSERT_TRUE(vok_design::project::lifecycle_action(
        f.source, f.p, "f1", project::ControlAction{ca::FinishTurn{"t1"}}));
    ASSERT_EQ(prepared(f,
                       [&](GuardedProject& h) {
                         return vok_design::project::prepare_keep(h, "q1", digest);
                       }),
              "Prepared");
    ASSERT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d1", "q1")), "");
    ASSERT_EQ(prepared(f, again), "Prepared") << c.name;

    // Validated again: the nodes read are held, and a second validation reads nothing new.
    ASSERT_EQ(prepared(f, again), "AlreadyPending") << c.name;
    const std::size_t held = known_count(f.source, f.p);
    EXPECT_GT(held, 0u) << c.name;
    ASSERT_EQ(prepared(f, again), "AlreadyPending") << c.name;
    EXPECT_EQ(known_count(f.source, f.p), held) << c.name;
    // Another source of the same store (the next host call's) takes what this one read; a
    // new process holds nothing and reads for itself.
    {
      const cs::CoreSource next = *cs::CoreSource::create(f.o->engine, f.p);
      EXPECT_EQ(known_count(next, f.p), held) << c.name;
      cs::forget_known_nodes();
      const cs::CoreSource fresh = *cs::CoreSource::create(f.o->engine, f.p);
      EXPECT_EQ(known_count(fresh, f.p), 0u) << c.name;
      ASSERT_EQ(prepared_on(fresh, f.p, again), "AlreadyPending") << c.name;
      EXPECT_GT(known_count(fresh, f.p), 0u) << c.name;
      EXPECT_LE(known_count(fresh, f.p), held) << c.name;
    }

    const std::string root = *f.index().documents.at("d1").archive->root;
    ASSERT_EQ(vok_test::run_sql(f.tmp / "store" / "meta.db", c.sql(*cs::record_id({f.p, root}))),
              "")
        << c.name;
    const std::string refused = prepared(f, again);
    EXPECT_EQ(refused, c.refusal) << c.name;
    const cs::CoreSource other = *cs::CoreSource::create(f.o->engine, f.p);
    EXPECT_EQ(prepared_on(other, f.p, again), refused) << c.name;
    cs::forget_known_nodes();
    const cs::CoreSource fresh = *cs::CoreSource::create(f.o->engine, f.p);
    EXPECT_EQ(prepared_on(fresh, f.p, again), refused) << c.name;
  }
}

// The check of kept proposals a source proved is taken again only while what it rests on
// stays: another design's journal, which holds a kept proposal, replaced on disk after the
// proof was kept is refused as a fresh source refuses it.
TEST(DesignLegacyArchive, AnotherDesignsJournalChangedAfterAProofIsRefusedAsByAFreshSource) {
  LegacyFixture f;
  with_archived_design(f);
  {
    auto handle = GuardedProject::open_for_creation(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    ASSERT_TRUE(handle->create_document(model::empty_document("d2", "Other")));
  }
  // An agent's proposal on "d2", kept and published.
  ASSERT_TRUE(vok_design::project::lifecycle_action(
      f.source, f.p, "r1", project::ControlAction{ca::RegisterTurn{"t1", std::nullopt}}));
  std::string digest;
  {
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    auto permit = handle->begin_invocation(model::Actor{model::actors::Agent{"i1", "t1"}});
    ASSERT_TRUE(permit) << error_text(permit);
    auto made = handle->propose(
        "q1", model::ProposalDraft{"d2", 0, add_pages("x", 0, {"pa"}).operations, "Adds pa"},
        *permit);
    ASSERT_TRUE(made) << error_text(made);
    digest = made->patch_digest;
  }
  ASSERT_TRUE(vok_design::project::lifecycle_action(f.source, f.p, "f1",
                                                    project::ControlAction{ca::FinishTurn{"t1"}}));
  ASSERT_EQ(
      prepared(
          f, [&](GuardedProject& h) { return vok_design::project::prepare_keep(h, "q1", digest); }),
      "Prepared");
  ASSERT_EQ(error_text(GuardedProject::resume_coordinated(f.source, f.p, "d2", "q1")), "");

  // A change of "d1" pending; asked again twice, the second validation takes the first's proof.
  ASSERT_EQ(
      prepared(f, [](GuardedProject& h) { return h.prepare_manual(add_pages("c1", 0, {"pb"})); }),
      "Prepared");
  const Prepare again = [](GuardedProject& h) {
    return h.prepare_manual(add_pages("c1", 0, {"pb"}));
  };
  ASSERT_EQ(prepared(f, again), "AlreadyPending");
  ASSERT_EQ(prepared(f, again), "AlreadyPending");

  const std::string d2 = *cs::record_id({f.p, "d2"});
  ASSERT_EQ(vok_test::run_sql(f.tmp / "store" / "meta.db",
                              "UPDATE records SET json = (SELECT json FROM records WHERE kind = "
                              "'design.pending_journal') WHERE kind = 'design.journal' AND id = '" +
                                  d2 + "'"),
            "");
  const std::string refused = prepared(f, again);
  EXPECT_NE(refused, "AlreadyPending");
  const cs::CoreSource fresh = *cs::CoreSource::create(f.o->engine, f.p);
  EXPECT_EQ(prepared_on(fresh, f.p, again), refused);
}

// A pending publication's replay matched by one validation is taken again by the next one only
// for the records it was matched against, and the archive checkpoint, which moves pass by pass
// outside the replay's name, is checked every time: each change below, made after the replay
// was kept, is refused as by a process that holds nothing.
TEST(DesignLegacyArchive, AReplayTakenAgainIsRefusedAsAFreshProcessRefusesWhatChangedBehindIt) {
  struct Case {
    std::string name;
    std::function<void(LegacyFixture&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the checkpoint moved past the manifest's end",
       [](LegacyFixture& f) {
         f.rewrite_index(
             [](project::ProjectIndex& i) { i.pending->archive->checkpoint.next_entry = 99; });
       },
       "Cannot read publication: Invalid archive checkpoint"},
      // Another candidate control record, recorded consistently by its digest: the replay gives
      // the published record, not this one.
      {"another candidate control record",
       [](LegacyFixture& f) {
         const project::ProjectIndex index = f.index();
         const project::PendingPublication& pending = *index.pending;
         const cs::keys::PendingControl key{pending.document_id, pending.transaction_id};
         const std::string stored = *f.source.records().read(
             f.p, cs::kPendingControlKind, {f.p, pending.document_id, pending.transaction_id});
         auto other = *vok_design::control::Control::from_bytes(stored, f.p);
         other.capability_generation += 1;
         const std::string bytes = *vok_design::encoding::encode(other);
         {
           auto lock = *f.source.lock_project(f.p);
           ASSERT_EQ(
               vok_design::project::compare_put_inner(f.source, lock, f.p, {{key, bytes, stored}},
                                                      {}, {std::nullopt, std::nullopt, false}),
               true);
         }
         f.rewrite_index([&](project::ProjectIndex& i) {
           i.pending->candidate_control_digest = vok_design::encoding::hash(bytes);
         });
       },
       "Cannot read publication: Pending publication does not match its command"},
  };
  const Prepare again = [](GuardedProject& h) {
    return h.prepare_manual(add_pages("c1", 0, {"pb"}));
  };
  for (const auto& c : cases) {
    project::reuse::forget();
    LegacyFixture f;
    with_archived_design(f);
    ASSERT_EQ(prepared(f, again), "Prepared") << c.name;
    ASSERT_EQ(prepared(f, again), "AlreadyPending") << c.name;
    ASSERT_EQ(prepared(f, again), "AlreadyPending") << c.name;
    c.change(f);
    const std::string refused = prepared(f, again);
    EXPECT_EQ(refused, c.refusal) << c.name;
    project::reuse::forget();
    const cs::CoreSource fresh = *cs::CoreSource::create(f.o->engine, f.p);
    EXPECT_EQ(prepared_on(fresh, f.p, again), refused) << c.name;
  }
}

}  // namespace design_legacy_archive_test
