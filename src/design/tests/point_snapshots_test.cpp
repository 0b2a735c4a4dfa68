// A point project's reads under its guard: the first records written once, the availability,
// the design listing with its page bounds, and a design's snapshot from its journal, its file
// and its anchor, refused when the file changed.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "vok_core/project.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/genesis.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design/project/names.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_point_snapshots_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
using project::GuardedProject;

// An empty string stands for success, so comparing with "" checks that a call worked. The generic
// parameter accepts results of different value types.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Members initialise in declaration order and each uses the ones above it: the store opens inside
// tmp, the engine wraps the store, p is written through the store, and source needs both engine
// and p. Destruction runs in reverse, so the directory outlives everything opened in it. Keep the
// order when adding fields.
struct Fixture {
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  std::shared_ptr<const cs::Engine> engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  // EXPECT rather than ASSERT, because ASSERT_* expands to a bare return and this lambda returns a
  // string.
  std::string p = [this] {
    auto project = vok_core::Project::create("p", "t");
    EXPECT_TRUE(store->projects().put(project));
    return project.id.str();
  }();
  cs::CoreSource source = *cs::CoreSource::create(engine, p);

  // Enables the tool and creates the empty design "d1" with its published file.
  void create_design() {
    // Call this only after initialize_v2_disabled, since the first write compares against the
    // initial authority record. The one lock covers both batches and the workspace, and is
    // released on return, before the caller starts reading.
    auto lock = *source.lock_project(p);
    const cs::BatchOptions point{std::nullopt, std::nullopt, true};
    // The comparison is on encoded bytes, so encoding a fresh initial authority must reproduce
    // exactly what initialisation stored.
    const std::string initial =
        *vok_design::encoding::encode(vok_design::control::v2::Authority::initial(p));
    const std::string enabled =
        *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(p).enable());
    // Each write is a key, its new bytes and the bytes expected to be there now. Comparing the
    // result with true fails both on an error and on a false answer. ASSERT_* leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  source, lock, p, {{cs::keys::Authority{}, enabled, initial}}, {}, point),
              true);
    const auto doc = model::empty_document("d1", "Home");
    const std::string journal =
        *vok_design::encoding::encode(*vok_design::history::ArchiveJournalV2::new_empty(doc));
    // The raw bytes are kept as well as the parsed index, because the batch below needs them
    // unchanged as the expected old value.
    const std::string old_index = *source.records().read(p, cs::kIndexKind, {p});
    auto index = *project::ProjectIndexV2::from_bytes(old_index, p);
    index.generation += 1;
    // The anchor ties the index entry to the journal and the document by hash. Both hashes must be
    // taken from the same bytes that are stored and staged below, or a later read would not match.
    index.documents["d1"] =
        project::DocumentAnchor{{2},
                                "Home",
                                0,
                                vok_design::encoding::hash(journal),
                                vok_design::encoding::hash(*vok_design::encoding::encode(doc)),
                                project::ArchiveAnchor{std::nullopt}};
    const std::string genesis = *vok_design::encoding::encode(project::GenesisRecordV2{1, p, doc});
    // std::nullopt as the old value means the record must not exist yet, so genesis and journal
    // are new while the index replaces old_index. The separate list names the authority record
    // with the bytes just written, as a condition rather than a write.
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  source, lock, p,
                  {{cs::keys::Genesis{"d1"}, genesis, std::nullopt},
                   {cs::keys::Journal{"d1"}, journal, std::nullopt},
                   {cs::keys::Index{}, *vok_design::encoding::encode(index), old_index}},
                  {{cs::keys::Authority{}, enabled}}, point),
              true);
    auto workspace = *source.workspace().create(lock, p);
    // The same arguments as in published(), so tests that overwrite the file reach the one staged
    // here.
    const auto names = *project::publication_names(p, "d1", "read");
    ASSERT_TRUE(vok_design::atomic::stage_candidate(workspace, names.published,
                                                    *vok_design::encoding::encode(doc)));
  }
  std::filesystem::path published() const {
    return *source.workspace().path() / project::publication_names(p, "d1", "read")->published;
  }
};

TEST(DesignPointSnapshots, FirstRecordsAndListing) {
  Fixture f;
  EXPECT_EQ(project::initialize_v2_disabled(f.source, f.p), true);
  // The second call finds the records in place and reports false, which is not an error.
  EXPECT_EQ(project::initialize_v2_disabled(f.source, f.p), false);
  auto availability = project::v2_enabled_snapshot(f.source, f.p);
  ASSERT_TRUE(availability);
  EXPECT_FALSE(availability->available);
  EXPECT_EQ(availability->generation, 0u);
  EXPECT_EQ(project::list_v2_designs(f.source, f.p, std::nullopt, 10, false)->size(), 0u);
  // A size of zero and one that is too large give the same message, while 10 passed just above.
  for (const std::uint64_t limit : {0u, 101u})
    EXPECT_EQ(error_of(project::list_v2_designs(f.source, f.p, std::nullopt, limit, false)),
              "Record write rejected: Invalid page size");
  // The last argument demands an enabled tool: the same call with false succeeded above on this
  // disabled project.
  EXPECT_EQ(error_of(project::list_v2_designs(f.source, f.p, std::nullopt, 10, true)),
            "Record write rejected: Design Studio is disabled");
  // With false the disabled state is not what stops the read, so the missing design is reported
  // instead.
  EXPECT_EQ(error_of(project::read_v2_snapshot(f.source, f.p, "d1", false)),
            "Record write rejected: Design is missing");
  EXPECT_EQ(*project::v2_index_terminal(*f.source.records().read(f.p, cs::kIndexKind, {f.p}), f.p),
            false);
  // Another holder of the store's fence: busy.
  auto fence = f.store->try_workspace_fence();
  // The fence stays held until the test ends, so this check must come last; guarded reads placed
  // after it would be busy too.
  ASSERT_TRUE(fence);
  EXPECT_EQ(error_of(project::v2_enabled_snapshot(f.source, f.p)), "Project is busy");
}

TEST(DesignPointSnapshots, SnapshotOfADesign) {
  Fixture f;
  ASSERT_EQ(project::initialize_v2_disabled(f.source, f.p), true);
  f.create_design();
  auto snapshot = project::read_v2_snapshot(f.source, f.p, "d1", true);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->document, model::empty_document("d1", "Home"));
  EXPECT_EQ(snapshot->undo_target, std::nullopt);
  EXPECT_EQ(snapshot->redo_target, std::nullopt);
  auto listed = project::list_v2_designs(f.source, f.p, std::nullopt, 1, true);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].dump(), R"({"document_id":"d1","name":"Home","revision":0})");
  // The cursor is exclusive: listing after "d1" leaves out "d1" itself, so the page is empty.
  EXPECT_EQ(project::list_v2_designs(f.source, f.p, "d1", 1, true)->size(), 0u);
  EXPECT_TRUE(project::v2_enabled_snapshot(f.source, f.p)->available);

  // The published file replaced on disk without an index change.
  vok_test::write_file(f.published(), "{}");
  // The hash of "{}" differs from the document hash in the anchor, so the read is refused even
  // with the enabled check switched off.
  EXPECT_EQ(error_of(project::read_v2_document(f.source, f.p, "d1", false)),
            "Record write rejected: Design file changed");
}

TEST(DesignPointSnapshots, CreatingADesign) {
  Fixture f;
  ASSERT_EQ(project::initialize_v2_disabled(f.source, f.p), true);
  const auto home = model::empty_document("d2", "Home");
  auto message = [](const auto& r) { return r ? std::string() : r.error().message(); };
  auto paged = home;
  paged.revision = 1;
  // The tool is still disabled here, yet the message is about emptiness, so the document is
  // checked before the authority. A revision of 1 is enough to make it count as not empty.
  EXPECT_EQ(message(project::create_v2_empty_compact_document(f.source, f.p, paged)),
            "Cannot read publication: New design must be empty");
  EXPECT_EQ(message(project::create_v2_empty_compact_document(f.source, f.p, home)),
            "Cannot read publication: Design Studio is disabled");
  {
    // The block releases the lock before the creations below, which are given no lock and work
    // from source and project id alone.
    auto lock = *f.source.lock_project(f.p);
    const std::string initial =
        *vok_design::encoding::encode(vok_design::control::v2::Authority::initial(f.p));
    const std::string enabled =
        *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(f.p).enable());
    ASSERT_EQ(vok_design::project::compare_put_inner(f.source, lock, f.p,
                                                     {{cs::keys::Authority{}, enabled, initial}},
                                                     {}, {std::nullopt, std::nullopt, true}),
              true);
  }
  ASSERT_EQ(message(project::create_v2_empty_compact_document(f.source, f.p, home)), "");
  // These bytes are the baseline for the repeat below; a rewritten index with a higher generation
  // would differ from them.
  const std::string index = *f.source.records().read(f.p, cs::kIndexKind, {f.p});
  EXPECT_EQ(project::read_v2_document(f.source, f.p, "d2", true).value(), home);
  // The same creation again: nothing written.
  ASSERT_EQ(message(project::create_v2_empty_compact_document(f.source, f.p, home)), "");
  EXPECT_EQ(*f.source.records().read(f.p, cs::kIndexKind, {f.p}), index);
  auto renamed = home;
  renamed.name = "Other";
  // The id "d2" is taken and the content differs in name, so this is neither a new design nor a
  // repeat.
  EXPECT_EQ(message(project::create_v2_empty_compact_document(f.source, f.p, renamed)),
            "Cannot read publication: Design identity was already used");
  // A file of other content already where a new design's file goes.
  const auto other = model::empty_document("d3", "Third");
  vok_test::write_file(
      *f.source.workspace().path() / project::publication_names(f.p, "d3", "create")->published,
      "{}");
  // Only the prefix is compared, leaving the underlying cause after it free to vary.
  EXPECT_TRUE(message(project::create_v2_empty_compact_document(f.source, f.p, other))
                  .starts_with("Cannot read publication: Cannot create design: "));
  // Two generations before the last, a new design is refused; the repeat of one still holds.
  auto at_end = *project::ProjectIndexV2::from_bytes(
      *f.source.records().read(f.p, cs::kIndexKind, {f.p}), f.p);
  // The largest value is 18446744073709551615, so this stores 18446744073709551614. One more
  // increment would still fit, but creation is already refused. Only the generation changes, so
  // the entry for "d2" survives for the repeat at the end.
  at_end.generation = std::numeric_limits<std::uint64_t>::max() - 1;
  {
    auto lock = *f.source.lock_project(f.p);
    ASSERT_EQ(vok_design::project::compare_put_inner(
                  f.source, lock, f.p,
                  {{cs::keys::Index{}, *vok_design::encoding::encode(at_end),
                    *f.source.records().read(f.p, cs::kIndexKind, {f.p})}},
                  {}, {std::nullopt, std::nullopt, true}),
              true);
  }
  EXPECT_EQ(message(project::create_v2_empty_compact_document(
                f.source, f.p, model::empty_document("d4", "Fourth"))),
            "Cannot read publication: Project capacity reached");
  // The repeat writes nothing and needs no new generation, so the capacity limit does not apply to
  // it.
  EXPECT_EQ(message(project::create_v2_empty_compact_document(f.source, f.p, home)), "");
}

}  // namespace design_point_snapshots_test

namespace design_point_snapshots_test {

// No first records are written here: reject_v2_recovery answers from the recovery record alone,
// even in a project that was never initialised.
TEST(DesignPointSnapshots, RecoveryIdentities) {
  Fixture f;
  const std::string a(64, 'a');
  // Writes straight to the store, without lock or comparison, so malformed records can be planted.
  // The id is always built from "d1" and "t1", so each call replaces the record before it. The
  // value is a JSON string holding the bytes in base64.
  auto put = [&](const std::string& bytes) {
    ASSERT_TRUE(f.store->records().put(cs::kRecoveryKind, *cs::record_id({f.p, "d1", "t1"}), f.p,
                                       vok_core::json::Value(vok_net::base64(bytes))));
  };
  auto outcome = [&] {
    auto r = project::reject_v2_recovery(f.source, f.p, "d1", "t1");
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(outcome(), "");  // no record: the identity is open
  // The first two are the accepted shapes, one with candidate and old digests and one marked
  // manual_abandon, and both mean revoked. The third has a digest of 63 characters instead of 64,
  // and the fourth names "t2" although it is stored under "t1"; both count as a changed identity.
  // The last lacks a required field and fails in parsing, which gives a different message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"document_id":"d1","transaction_id":"t1","candidate_digest":")" + a +
           R"(","old_digest":")" + a + R"("})",
       "Record write rejected: This command was revoked"},
      {R"({"kind":"manual_abandon","document_id":"d1","transaction_id":"t1","command_digest":")" +
           a + R"("})",
       "Record write rejected: This command was revoked"},
      {R"({"document_id":"d1","transaction_id":"t1","candidate_digest":")" + a.substr(1) +
           R"(","old_digest":")" + a + R"("})",
       "Record write rejected: Recovery identity changed"},
      {R"({"document_id":"d1","transaction_id":"t2","candidate_digest":")" + a +
           R"(","old_digest":")" + a + R"("})",
       "Record write rejected: Recovery identity changed"},
      {R"({"kind":"manual_abandon","document_id":"d1","transaction_id":"t1"})",
       "Record write rejected: Invalid recovery record: missing field `command_digest`"},
  };
  for (const auto& [bytes, expected] : cases) {
    put(bytes);
    // The record text is printed on failure, since the cases have no names and several share an
    // expected message.
    EXPECT_EQ(outcome(), expected) << bytes;
  }
}

}  // namespace design_point_snapshots_test
