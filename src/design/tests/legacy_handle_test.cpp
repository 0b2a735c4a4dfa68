// A legacy project opened under its lock: its first records written once, the availability
// and the listing, a design created (and again, and refused for another document under its
// identity), and read through its validated journal, refused when its file or history changed.
#include <gtest/gtest.h>

#include <string>

#include "legacy_fixture.hpp"
#include "point_publication_fixture.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_legacy_handle_test {

namespace project = vok_design::project;
namespace cs = vok_design::core_source;
namespace model = vok_design::model;
using design_point_publication::error_text;
using design_point_publication::Opened;
using project::GuardedProject;

using design_legacy::LegacyFixture;

// The project moves from no records to a disabled one and is never enabled here, so each refusal
// comes from the disabled state, a page size out of range or the held lock.
TEST(DesignLegacyHandle, FirstRecordsListingAndAvailability) {
  LegacyFixture f;
  // The boolean tells whether this call wrote the first records: true on the untouched project,
  // false once they exist, which is a normal answer and not an error.
  EXPECT_EQ(vok_design::project::initialize_disabled(f.source, f.p), true);
  EXPECT_EQ(vok_design::project::initialize_disabled(f.source, f.p), false);
  auto snapshot = vok_design::project::legacy_enabled_snapshot(f.source, f.p);
  ASSERT_TRUE(snapshot) << error_text(snapshot);
  EXPECT_EQ(*snapshot, std::pair(false, std::uint64_t{0}));
  // Opening for creation checks availability itself, so a disabled project is refused before any
  // handle exists.
  EXPECT_EQ(error_text(GuardedProject::open_for_creation(f.source, f.p)),
            "Design Studio is disabled");
  // The last argument decides whether a disabled project is refused. With true the listing fails
  // here; with false the same disabled project is listed below and is simply empty.
  EXPECT_EQ(error_text(vok_design::project::list_project_checked(f.source, f.p, {}, 10, true)),
            "Cannot read publication: Design Studio is disabled");
  // Sizes just outside the accepted range of 1 to 100: 0 and 101 are refused, while 100 passes
  // below and 1 is used in the next test.
  for (const std::uint64_t size : {0u, 101u})
    EXPECT_EQ(error_text(vok_design::project::list_project_checked(f.source, f.p, {}, size, false)),
              "Cannot read publication: Invalid page size");
  EXPECT_EQ(vok_design::project::list_project_checked(f.source, f.p, {}, 100, false)->size(), 0u);
  // The lock held elsewhere.
  auto held = *f.source.lock_project(f.p);
  // A held lock is reported at once instead of waited for, and the two entry points word it
  // differently. `held` stays alive to the end of the test, so both calls meet it.
  EXPECT_EQ(error_text(GuardedProject::open(f.source, f.p)), "Cannot lock project: Busy");
  EXPECT_EQ(error_text(vok_design::project::legacy_enabled_snapshot(f.source, f.p)),
            "Project is busy");
}

// The steps build on one another: the design created in the first scope is what the second
// creation, the listing and the damaged-file read work on. Each handle sits in its own scope
// because it holds the project lock until destroyed.
TEST(DesignLegacyHandle, CreatingAndReadingADesign) {
  LegacyFixture f;
  ASSERT_EQ(vok_design::project::initialize_disabled(f.source, f.p), true);
  f.enable();
  EXPECT_TRUE(vok_design::project::legacy_enabled_snapshot(f.source, f.p)->first);
  const auto home = model::empty_document("d1", "Home");
  {
    // Creation needs the enabled project; the same call on a disabled one returns an error instead
    // of a handle.
    auto handle = GuardedProject::open_for_creation(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    auto later = home;
    // Only the revision differs from `home`, so the refusal can come from nothing else. It leaves
    // the handle usable: the valid creation follows on the same one.
    later.revision = 1;
    EXPECT_EQ(error_text(handle->create_document(later)),
              "Cannot read publication: New design must begin at revision zero");
    // error_text gives an empty string for a success, so comparing with "" also prints the message
    // when the creation fails.
    ASSERT_EQ(error_text(handle->create_document(home)), "");
    // The same handle reads the new design.
    EXPECT_EQ(vok_design::project::read_document(*handle, "d1").value(), home);
    auto snapshot = vok_design::project::read_snapshot(*handle, "d1");
    ASSERT_TRUE(snapshot) << error_text(snapshot);
    // At revision zero there is no change to undo yet.
    EXPECT_EQ(snapshot->undo_target, std::nullopt);
    auto opened = handle->read_snapshot_for_open("d1");
    ASSERT_TRUE(opened) << error_text(opened);
    EXPECT_TRUE(opened->history_current);
    EXPECT_EQ(error_text(vok_design::project::read_document(*handle, "d9")),
              "Cannot read publication: Design is missing");
  }
  // Baseline taken after the creating handle is gone. Comparing the raw bytes later catches any
  // rewrite of the index, even one that would decode to the same content.
  const std::string index = *f.source.records().read(f.p, cs::kIndexKind, {f.p});
  {
    // The same creation again writes nothing; another document under its identity is refused.
    auto opened = GuardedProject::open_for_creation(f.source, f.p);
    ASSERT_TRUE(opened) << error_text(opened);
    auto& handle = *opened;
    ASSERT_EQ(error_text(handle.create_document(home)), "");
    EXPECT_EQ(*f.source.records().read(f.p, cs::kIndexKind, {f.p}), index);
    auto renamed = home;
    // The identity stays "d1" and only the name differs, so a repeated creation is recognised by
    // the whole document and not by its identity alone.
    renamed.name = "Other";
    EXPECT_EQ(error_text(handle.create_document(renamed)),
              "Cannot read publication: Design identity was already used");
  }
  auto listed = vok_design::project::list_project_checked(f.source, f.p, {}, 1, true);
  ASSERT_TRUE(listed) << error_text(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].dump(), R"({"document_id":"d1","name":"Home","revision":0})");
  // The third argument is an exclusive start: listing after "d1" leaves out "d1" itself, and with
  // no later design the page is empty.
  EXPECT_EQ(vok_design::project::list_project_checked(f.source, f.p, "d1", 1, true)->size(), 0u);

  // The published file edited by hand.
  vok_test::write_file(
      *f.source.workspace().path() / project::publication_names(f.p, "d1", "read")->published,
      "{}");
  {
    // Opening succeeds although the file of "d1" no longer matches its record; the mismatch is
    // reported when that design is read.
    auto handle = GuardedProject::open(f.source, f.p);
    ASSERT_TRUE(handle) << error_text(handle);
    EXPECT_EQ(error_text(vok_design::project::read_document(*handle, "d1")),
              "Publication outcome needs recovery: Design file changed or needs recovery");
    // One handle at a time: the lock is held until it is dropped.
    EXPECT_EQ(error_text(GuardedProject::open(f.source, f.p)), "Cannot lock project: Busy");
  }
  // A file of other content where a new design's file goes.
  auto opened = GuardedProject::open_for_creation(f.source, f.p);
  // The file of "d1" is still the damaged one, and that does not stop the project from opening for
  // another design.
  ASSERT_TRUE(opened) << error_text(opened);
  auto& creating = *opened;
  vok_test::write_file(
      *f.source.workspace().path() / project::publication_names(f.p, "d2", "create")->published,
      "{}");
  // Only the start of the message is compared, since the text after the last colon gives the
  // underlying cause.
  EXPECT_TRUE(error_text(creating.create_document(model::empty_document("d2", "Two")))
                  .starts_with("Cannot read publication: Cannot create design: "));
}

// A design whose history predates the identity registry opens read only.
TEST(DesignLegacyHandle, HistoryFromBeforeTheRegistryOpensReadOnly) {
  LegacyFixture f;
  f.with_old_journal_design();
  auto handle = GuardedProject::open(f.source, f.p);
  ASSERT_TRUE(handle) << error_text(handle);
  // The ordinary read is strict and refuses the old history outright, while read_snapshot_for_open
  // below returns the same design and reports its state through history_current.
  EXPECT_EQ(error_text(vok_design::project::read_document(*handle, "d1")),
            "Cannot read publication: Legacy design identity history needs migration");
  auto opened = handle->read_snapshot_for_open("d1");
  ASSERT_TRUE(opened) << error_text(opened);
  EXPECT_FALSE(opened->history_current);
  // The page shows that the stored document itself was loaded, not an empty substitute. The
  // missing undo target below means that no undo is offered on such a history.
  EXPECT_EQ(opened->snapshot.document.page_ids, std::vector<std::string>{"pa"});
  EXPECT_EQ(opened->snapshot.undo_target, std::nullopt);
}

}  // namespace design_legacy_handle_test
