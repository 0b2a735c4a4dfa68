// Loading a point design's journal against its anchor and archive, and the archive's checks of
// new identities and kept receipts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "design_fixture.hpp"
#include "vok_core/project.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_journal_test {

namespace project = vok_design::project;
namespace history = vok_design::history;
namespace model = vok_design::model;
namespace am = vok_design::auth_map;
namespace cs = vok_design::core_source;
using project::GuardedProject;

// Gives an empty string for success, so one EXPECT_EQ against a message fails both when a call
// wrongly succeeds and when it fails for another reason.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// The order of the members is the order of construction: the directory first, then the store in
// it, the engine over the store, the project record, and the source that needs both engine and
// project. Destruction runs backwards, so the directory outlives what was opened in it. Moving a
// member up would use another before it is built.
struct Fixture {
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  std::shared_ptr<const cs::Engine> engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  // The project record has to be in the store before the source below is created for it; its
  // generated id names the project in all the calls of the tests.
  std::string p = [this] {
    auto project = vok_core::Project::create("p", "t");
    EXPECT_TRUE(store->projects().put(project));
    return project.id.str();
  }();
  cs::CoreSource source = *cs::CoreSource::create(engine, p);
  // Stands in for the stored archive nodes, by address. The transparent comparator lets the reader
  // look up a string_view without making a string of it.
  std::map<std::string, std::string, std::less<>> nodes;
  // The returned reader holds a pointer to this fixture, so it sees nodes added after it was made
  // and must not outlive the fixture. An unknown address is a success holding nothing, which keeps
  // "no such node" apart from a failed read.
  am::NodeReader reader() const {
    return [this](std::string_view a) -> vok_design::Result<std::optional<std::string>> {
      const auto it = nodes.find(a);
      if (it == nodes.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

// Builds an anchor that agrees with the given journal: one digest over the exact journal bytes,
// another over the encoded document alone. The archive is present but has no root, which means
// empty; that differs from an anchor whose archive is absent altogether.
project::DocumentAnchor anchor_of(const model::Document& d, const std::string& journal_bytes,
                                  std::uint8_t version) {
  return project::DocumentAnchor{{version},
                                 d.name,
                                 d.revision,
                                 vok_design::encoding::hash(journal_bytes),
                                 vok_design::encoding::hash(*vok_design::encoding::encode(d)),
                                 project::ArchiveAnchor{std::nullopt}};
}

TEST(DesignPointJournal, Loading) {
  Fixture f;
  const auto empty = *history::ArchiveJournalV2::new_empty(model::empty_document("d1", "Home"));
  const std::string bytes = *vok_design::encoding::encode(empty);
  // Each refusal below copies this good anchor and spoils one thing, so the message can be put
  // down to that one change.
  const auto anchor = anchor_of(empty.document, bytes, 2);
  auto load = [&](const project::DocumentAnchor& a, const std::string& b) {
    return project::load_v2_journal_with_reader(f.source, f.p, "d1", a, b, f.reader());
  };
  auto loaded = load(anchor, bytes);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(std::holds_alternative<history::ArchiveJournalV2>(loaded->value));
  // Shared: a read-only journal, proved again and its bytes held to the anchor on every read.
  auto shared = [&](const std::string& b) {
    return project::load_shared_v2_journal_with_reader(f.source, f.p, "d1", anchor, b, f.reader());
  };
  // Kept alive while the journal is loaded again below; otherwise a new object could get the same
  // address and the pointer comparison would prove nothing.
  const auto once = shared(bytes);
  ASSERT_TRUE(once) << once.error().message();
  EXPECT_TRUE((*once)->value == loaded->value);
  EXPECT_NE(shared(bytes)->get(), once->get());
  EXPECT_TRUE((*shared(bytes))->value == loaded->value);
  // The digest covers bytes, not meaning: one trailing space is enough to refuse the journal, even
  // right after the same anchor was loaded.
  EXPECT_EQ(error_of(shared(bytes + " ")), "Design history changed");

  auto no_archive = anchor;
  // Removes the archive anchor itself. The rootless archive loaded above is accepted, so only
  // absence is refused here.
  no_archive.archive.reset();
  EXPECT_EQ(error_of(load(no_archive, bytes)), "Design archive is missing");
  EXPECT_EQ(error_of(load(anchor, bytes + " ")), "Design history changed");
  auto version = anchor;
  // The bytes still match their digest, so it is the version number that is refused.
  version.journal_version.value = 3;
  EXPECT_EQ(error_of(load(version, bytes)), "Unknown design history version");
  auto renamed = anchor;
  // Both digests still fit, so this shows that the name in the anchor is compared with the
  // document on its own.
  renamed.name = "Other";
  EXPECT_EQ(error_of(load(renamed, bytes)), "Design history does not match its anchor");

  // A legacy journal whose receipt is not in the archive.
  auto legacy = *history::Journal::create(design_test::one_screen().doc);
  model::Command c{"c1", "doc-1", 0, {}};
  c.operations.push_back(model::Operation{model::operations::SetText{"t1", "A"}});
  // Applying gives back the edited journal and the receipt of c1. The receipt is needed again
  // below, where the archive must hold the very same one.
  auto [edited, receipt] = *legacy.apply(c, model::Actor{model::actors::Person{}});
  const std::string legacy_bytes = *vok_design::encoding::encode(edited);
  const auto legacy_anchor = anchor_of(edited.document, legacy_bytes, 1);
  EXPECT_EQ(error_of(project::load_v2_journal_with_reader(f.source, f.p, "doc-1", legacy_anchor,
                                                          legacy_bytes, f.reader())),
            "Archived design history changed");
  // Once the archive holds it, the journal loads.
  am::StagedMap staged;
  // The key joins project, design, kind of entry and command id, and the value is the receipt's
  // canonical text. Inserting into no root starts a new tree and answers its root.
  const auto root =
      *staged.insert(std::nullopt, am::Key{f.p, "doc-1", am::Namespace::receipt, "c1"},
                     *model::canonical_text(receipt), f.reader());
  // The staged nodes exist only in the staged map until they are copied here. Without this step
  // the reader would find nothing at the new root.
  f.nodes.insert(staged.staged_nodes().begin(), staged.staged_nodes().end());
  auto rooted = legacy_anchor;
  // Only the archive root differs from the anchor refused above; journal bytes and digests are the
  // same, so the archived receipt alone makes the load succeed.
  rooted.archive->root = root;
  EXPECT_TRUE(project::load_v2_journal_with_reader(f.source, f.p, "doc-1", rooted, legacy_bytes,
                                                   f.reader()));
}

TEST(DesignPointJournal, ClaimsAndReceipts) {
  Fixture f;
  // The digests are filler that fits no journal. The claims check passes with them below, so it
  // does not depend on the journal's bytes.
  project::DocumentAnchor anchor{{2},         "Home", 1, std::string(64, 'a'), std::string(64, 'b'),
                                 std::nullopt};
  const history::ClaimSet claims{history::IdentityClaim{history::IdentityKind::node, "n1"}};
  EXPECT_EQ(error_of(project::verify_v2_new_claims(f.source, f.p, "d1", anchor, claims)),
            "Design archive is missing");
  // With an archive that has no root, no identity has been used yet, so n1 counts as new.
  anchor.archive = project::ArchiveAnchor{std::nullopt};
  EXPECT_TRUE(project::verify_v2_new_claims(f.source, f.p, "d1", anchor, claims));
  // Copies the anchor as it is now, with its rootless archive; later changes to the local anchor
  // would not reach the map.
  project::Documents documents{{"d1", anchor}};
  EXPECT_EQ(error_of(project::verify_v2_archived_receipt(f.source, f.p, documents, "d9", "c1",
                                                         history::Receipt{})),
            "Design is missing");
  // A rootless archive is enough for the check of new claims above, but not here: a receipt said
  // to be archived needs a root to be looked up from.
  EXPECT_EQ(error_of(project::verify_v2_archived_receipt(f.source, f.p, documents, "d1", "c1",
                                                         history::Receipt{})),
            "Design archive is missing");
}

}  // namespace design_point_journal_test

namespace design_point_journal_test {

TEST(DesignPointJournal, Transitions) {
  Fixture f;
  const auto empty = *history::ArchiveJournalV2::new_empty(model::empty_document("d1", "Home"));
  // Filler digests again: the transitions below succeed with them, so matching the journal to its
  // anchor belongs to loading, not to applying.
  project::DocumentAnchor anchor{{2},
                                 "Home",
                                 0,
                                 std::string(64, 'a'),
                                 std::string(64, 'b'),
                                 project::ArchiveAnchor{std::nullopt}};
  model::Command add_page{"c1", "d1", 0, {}};
  add_page.operations.push_back(
      model::Operation{model::operations::SetPage{"pg1", model::Page{"Page", {}}}});
  const project::V2Transition by_person{
      project::transitions::Apply{add_page, model::Actor{model::actors::Person{}}}};
  const project::V2Journal journal{empty};

  auto other = add_page;
  // Only the design id differs from the accepted command: the journal holds d1 and the command
  // names d2.
  other.document_id = "d2";
  EXPECT_EQ(error_of(project::apply_v2_transition(
                f.source, f.p, anchor, journal,
                {project::transitions::Apply{other, model::Actor{model::actors::Person{}}}})),
            "Transition belongs to another design");
  auto no_archive = anchor;
  no_archive.archive.reset();
  EXPECT_EQ(error_of(project::apply_v2_transition(f.source, f.p, no_archive, journal, by_person)),
            "Design archive is missing");

  // An empty archive: a fresh change, its new identity listed among the claims.
  auto applied = project::apply_v2_transition(f.source, f.p, anchor, journal, by_person);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(applied) << applied.error().message();
  const auto* change = std::get_if<project::V2Applied>(&*applied);
  ASSERT_NE(change, nullptr);
  // The command starts from revision 0, so its receipt names revision 1.
  EXPECT_EQ(change->receipt.revision, 1u);
  // The set is compared whole: pg1 must be claimed as a page, and nothing else may be claimed
  // beside it.
  EXPECT_EQ(change->claims,
            (history::ClaimSet{history::IdentityClaim{history::IdentityKind::page, "pg1"}}));
  // Sent again on the next journal, whose retained receipt the archive does not hold yet.
  EXPECT_EQ(
      error_of(project::apply_v2_transition(f.source, f.p, anchor, change->journal, by_person)),
      "Retained receipt disagrees with the archive");

  // The legacy form against an empty archive.
  const auto legacy = *history::Journal::create(design_test::one_screen().doc);
  // The command names doc-1, the design inside the legacy journal. The anchor is the one used for
  // d1 above, and its version stays 2 although the journal is in the legacy form.
  model::Command edit{"c2", "doc-1", 0, {}};
  edit.operations.push_back(model::Operation{model::operations::SetText{"t1", "A"}});
  auto legacy_applied = project::apply_v2_transition(
      f.source, f.p, anchor, project::V2Journal{legacy},
      {project::transitions::Apply{edit, model::Actor{model::actors::Person{}}}});
  ASSERT_TRUE(legacy_applied) << legacy_applied.error().message();
  // A legacy journal goes in, yet the answer is the same kind as for the newer form, so callers
  // handle one result type.
  EXPECT_TRUE(std::holds_alternative<project::V2Applied>(*legacy_applied));
}

}  // namespace design_point_journal_test
