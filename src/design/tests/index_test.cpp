// The project index in both forms: the initial point index, the size and design-count limits
// at their edges, a table of anchors, a table of pending publications with each refusal in the
// readers' order, and the legacy index held to its control record.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/project/index.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_index_test {

namespace project = vok_design::project;
namespace pa = vok_design::project::pending_actions;
using project::ArchiveAnchor;
using project::DocumentAnchor;
using project::PendingV2;
using project::ProjectIndex;
using project::ProjectIndexV2;

// Gives the message of a failed result and an empty string for a successful one, so the tables can
// use an empty string to mean accepted.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}
std::string text(const auto& v) {
  return *vok_core::json::to_text(v);
}

// Four digests of valid form that differ from each other, so a mix-up between the journal, file
// and archive digests below shows as a mismatch.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');

// Builds an anchor that the point index accepts. Its journal version keeps the default of 1, the
// journal digest is kA and the file digest kB. Pass false for the legacy form without an archive.
DocumentAnchor anchor(bool archive = true) {
  DocumentAnchor a{{}, "Home", 3, kA, kB, std::nullopt};
  if (archive) a.archive = ArchiveAnchor{kC};
  return a;
}

// The base for the pending cases: its one design d1 is at revision 3, and pending_manual repeats
// that id, revision and digests.
ProjectIndexV2 point_index() {
  ProjectIndexV2 i = ProjectIndexV2::initial("p1");
  i.generation = 5;
  i.documents.emplace("d1", anchor());
  return i;
}

// A publication that is valid against point_index. It starts from the anchor's file kB and journal
// kA, its command bears the transaction's id t1 and the anchor's revision 3, and its checkpoint
// builds on the archive root kC. Changing the anchor or these values separately breaks the cases
// that start from a valid pair.
PendingV2 pending_manual() {
  vok_design::model::Command c{"t1", "d1", 3, {}};
  c.operations.push_back(
      vok_design::model::Operation{vok_design::model::operations::SetText{"n1", "hello"}});
  return PendingV2{
      "d1",
      "t1",
      kB,
      kD,
      kA,
      kC,
      false,
      project::PendingActionV2{pa::Manual{c}},
      vok_design::pending_archive::PendingArchive{kD, {1, kD, kC, kC, 0}, std::nullopt}};
}

TEST(DesignIndex, InitialPointIndex) {
  const std::string initial = text(ProjectIndexV2::initial("p1"));
  // The whole text is compared, so the order of the fields and the written null are fixed as well.
  EXPECT_EQ(initial,
            R"({"version":2,"project_id":"p1","generation":0,"terminal":false,"documents":{},)"
            R"("pending":null})");
  EXPECT_TRUE(ProjectIndexV2::validate_initial(initial, "p1"));
  EXPECT_EQ(*ProjectIndexV2::from_bytes(initial, "p1"), ProjectIndexV2::initial("p1"));
  struct Case {
    const char* what;
    std::function<void(ProjectIndexV2&)> change;
  };
  // Each row changes one thing in an otherwise initial index, so the refusal can be traced to that
  // change.
  const Case refused[] = {
      {"generation 1", [](ProjectIndexV2& i) { i.generation = 1; }},
      {"terminal", [](ProjectIndexV2& i) { i.terminal = true; }},
      {"an anchor", [](ProjectIndexV2& i) { i.documents.emplace("d1", anchor()); }},
      {"pending", [](ProjectIndexV2& i) { i.pending = pending_manual(); }},
      {"other project", [](ProjectIndexV2& i) { i.project_id = "p2"; }},
      {"version 1", [](ProjectIndexV2& i) { i.version = 1; }},
  };
  for (const auto& c : refused) {
    // A new index for every row keeps the changes from adding up.
    ProjectIndexV2 i = ProjectIndexV2::initial("p1");
    c.change(i);
    EXPECT_EQ(error_of(ProjectIndexV2::validate_initial(text(i), "p1")),
              "Invalid initial design index")
        << c.what;
  }
  std::string big = initial;
  // Trailing spaces bring the text to exactly 4096 bytes without changing its content, so the next
  // check, one space longer, can fail by size alone.
  big.append(4096 - big.size(), ' ');
  EXPECT_TRUE(ProjectIndexV2::validate_initial(big, "p1"));
  EXPECT_EQ(error_of(ProjectIndexV2::validate_initial(big + " ", "p1")),
            "Initial design index exceeds limits");
  // Text that lacks a field gets the reader's detail after the message, unlike a complete index
  // with wrong values.
  EXPECT_EQ(error_of(ProjectIndexV2::validate_initial(R"({"version":2})", "p1")),
            "Invalid initial design index: missing field `project_id`");
}

TEST(DesignIndex, Limits) {
  std::string at_limit = text(point_index());
  // The same padding as for the initial index, now up to the point index's own limit.
  at_limit.append(project::kMostPointIndexBytes - at_limit.size(), ' ');
  EXPECT_TRUE(ProjectIndexV2::from_bytes(at_limit, "p1"));
  EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(at_limit + " ", "p1")),
            "Project index exceeds its limit");

  ProjectIndexV2 many = ProjectIndexV2::initial("p1");
  // Exactly 10,000 designs are still accepted; the entry added next is the first one too many.
  for (int i = 0; i < 10'000; ++i) many.documents.emplace("d" + std::to_string(i), anchor());
  EXPECT_TRUE(ProjectIndexV2::from_bytes(text(many), "p1"));
  many.documents.emplace("one-more", anchor());
  DocumentAnchor broken = anchor();
  broken.name = "";
  many.documents.emplace("zz", broken);  // the count is refused before any anchor
  EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(text(many), "p1")),
            "Invalid project index identity");
}

TEST(DesignIndex, Anchors) {
  struct Case {
    const char* what;
    std::function<void(DocumentAnchor&)> change;
    // The two flags differ in a few rows. The point index requires an archive and accepts journal
    // version 2, while the legacy index does without an archive and refuses that version.
    bool point_ok;
    bool legacy_ok;
  };
  // The name limit counts bytes and includes leading spaces: 2 + 510 = 512 passes and 513 does
  // not. An archive may have a null root at revision 0, but from revision 1 on it needs one.
  // Digests must be 64 characters in lowercase hex, so both 63 and 65 fail.
  const Case cases[] = {
      {"as made", [](DocumentAnchor&) {}, true, true},
      {"name of spaces", [](DocumentAnchor& a) { a.name = "   "; }, false, false},
      {"name of 513 bytes", [](DocumentAnchor& a) { a.name = std::string(513, 'n'); }, false,
       false},
      {"512 bytes with leading spaces",
       [](DocumentAnchor& a) { a.name = "  " + std::string(510, 'n'); }, true, true},
      {"name with a tab", [](DocumentAnchor& a) { a.name = "a\tb"; }, false, false},
      {"name with U+0085", [](DocumentAnchor& a) { a.name = "a\xc2\x85"; }, false, false},
      {"uppercase digest", [](DocumentAnchor& a) { a.file_digest = std::string(64, 'A'); }, false,
       false},
      {"63-digit digest", [](DocumentAnchor& a) { a.journal_digest = kA.substr(1); }, false, false},
      {"65-digit digest", [](DocumentAnchor& a) { a.journal_digest = kA + "a"; }, false, false},
      {"null root at revision 0",
       [](DocumentAnchor& a) {
         a.revision = 0;
         a.archive->root.reset();
       },
       true, true},
      {"null root at revision 1",
       [](DocumentAnchor& a) {
         a.revision = 1;
         a.archive->root.reset();
       },
       false, false},
      {"no archive", [](DocumentAnchor& a) { a.archive.reset(); }, false, true},
      {"journal version 2", [](DocumentAnchor& a) { a.journal_version.value = 2; }, true, false},
      {"journal version 3", [](DocumentAnchor& a) { a.journal_version.value = 3; }, false, false},
  };
  const std::string control = "{\"control\":1}";
  for (const auto& c : cases) {
    DocumentAnchor a = anchor();
    c.change(a);
    ProjectIndexV2 point = ProjectIndexV2::initial("p1");
    point.documents.emplace("d1", a);
    EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(text(point), "p1")),
              c.point_ok ? "" : "Invalid design anchor")
        << c.what;
    // The digest is computed from the same control text that the reader gets, so the identity
    // check passes and the anchor decides the outcome.
    ProjectIndex legacy{1,           "p1",        0, false, vok_design::encoding::hash(control),
                        {{"d1", a}}, std::nullopt};
    EXPECT_EQ(error_of(ProjectIndex::from_bytes(text(legacy), control, "p1", "p1")),
              c.legacy_ok ? "" : "Invalid design anchor")
        << c.what;
  }
  // A design id with a space is refused with the same message as a broken anchor.
  ProjectIndexV2 bad_key = ProjectIndexV2::initial("p1");
  bad_key.documents.emplace("d 1", anchor());
  EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(text(bad_key), "p1")), "Invalid design anchor");

  // The written anchor leaves out a journal version of 1 and an absent archive.
  EXPECT_EQ(text(anchor(false)), R"({"name":"Home","revision":3,"journal_digest":")" + kA +
                                     R"(","file_digest":")" + kB + R"("})");
  DocumentAnchor two = anchor();
  // Version 2 differs from the default, so it is written, and as the first field. An archive
  // without a root is written with a null and not left out.
  two.journal_version.value = 2;
  two.archive->root.reset();
  EXPECT_EQ(text(two), R"({"journal_version":2,"name":"Home","revision":3,"journal_digest":")" +
                           kA + R"(","file_digest":")" + kB + R"(","archive":{"root":null}})");
  // A version may be absent but not null. The short digests play no part, because the null is
  // refused while the text is being read.
  auto null_version = vok_design::model::read_strict<DocumentAnchor>(
      R"({"journal_version":null,"name":"x","revision":0,"journal_digest":"a","file_digest":"b"})");
  EXPECT_EQ(error_of(null_version), "invalid type: null, expected u8");
}

TEST(DesignIndex, PointPendingPublications) {
  struct Case {
    const char* what;
    // The row may change the index and the publication together; the publication is put into the
    // index afterwards.
    std::function<void(ProjectIndexV2&, PendingV2&)> change;
    const char* expected;
  };
  namespace mo = vok_design::model;
  const Case cases[] = {
      {"as made", [](auto&, auto&) {}, ""},
      {"terminal and active, design missing",
       [](ProjectIndexV2& i, PendingV2& p) {
         // Both faults are present, and the message shows that the terminal state is checked
         // before the design is looked up.
         i.terminal = true;
         p.document_id = "gone";
       },
       "Terminal project has an active publication"},
      {"terminal and revoked",
       [](ProjectIndexV2& i, PendingV2& p) {
         // Revoking the publication is what lets a terminal project keep it.
         i.terminal = true;
         p.revoked = true;
       },
       ""},
      {"design missing", [](auto&, PendingV2& p) { p.document_id = "gone"; },
       "Pending design is missing"},
      {"another start file", [](auto&, PendingV2& p) { p.old_file_digest = kC; },
       "Invalid pending publication"},
      {"another start journal", [](auto&, PendingV2& p) { p.old_journal_digest = kC; },
       "Invalid pending publication"},
      {"the same file", [](auto&, PendingV2& p) { p.new_file_digest = kB; },
       "Invalid pending publication"},
      {"no archive state", [](auto&, PendingV2& p) { p.archive.reset(); },
       "Invalid pending publication"},
      {"bad transaction", [](auto&, PendingV2& p) { p.transaction_id = "t 1"; },
       "Invalid pending publication"},
      {"checkpoint of another base",
       [](auto&, PendingV2& p) {
         // The archive root of d1 is kC, so a checkpoint that starts from kA doesn't belong to it.
         p.archive->checkpoint = {1, kD, kA, kA, 0};
       },
       "Invalid archive checkpoint"},
      {"verification past preparation",
       [](auto&, PendingV2& p) {
         // The verification stands at 2 while the checkpoint is still at 0. The next row turns the
         // two around and passes.
         p.archive->verification =
             vok_design::pending_archive::ArchiveVerification{0, {1, kD, kC, kA, 2}};
       },
       "Archive verification exceeds preparation"},
      {"verification before preparation",
       [](auto&, PendingV2& p) {
         p.archive->checkpoint = {1, kD, kC, kA, 2};
         p.archive->verification =
             vok_design::pending_archive::ArchiveVerification{0, {1, kD, kC, kC, 0}};
       },
       ""},
      {"command of another transaction",
       [](auto&, PendingV2& p) { std::get<pa::Manual>(p.action.value).command.command_id = "t2"; },
       "Invalid pending command"},
      {"command at another revision",
       [](auto&, PendingV2& p) { std::get<pa::Manual>(p.action.value).command.base_revision = 2; },
       "Invalid pending command"},
      {"command without operations",
       [](auto&, PendingV2& p) { std::get<pa::Manual>(p.action.value).command.operations.clear(); },
       "Invalid command identity or operation count"},
      {"history",
       [](auto&, PendingV2& p) {
         p.action.value = pa::History{mo::HistoryCommand{"t1", "d1", "c0", 3}};
       },
       ""},
      {"history with a bad target",
       [](auto&, PendingV2& p) {
         p.action.value = pa::History{mo::HistoryCommand{"t1", "d1", "c 0", 3}};
       },
       "Invalid pending history"},
      {"keep",
       [](auto&, PendingV2& p) {
         // A keep must use the proposal's id as its transaction id, so both are pr1. The row after
         // it leaves the transaction at t1 and is refused.
         p.transaction_id = "pr1";
         p.action.value = pa::KeepV2{"pr1", kA, "turn 1", "n1", 9, kB, kC};
       },
       ""},
      {"keep of another proposal",
       [](auto&, PendingV2& p) {
         p.action.value = pa::KeepV2{"pr1", kA, "turn 1", "n1", 9, kB, kC};
       },
       "Invalid pending proposal binding"},
      {"keep with a bad turn",
       [](auto&, PendingV2& p) {
         p.transaction_id = "pr1";
         // A newline in the turn is refused, while the space in `turn 1` above is accepted.
         p.action.value = pa::KeepV2{"pr1", kA, "turn\n1", "n1", 9, kB, kC};
       },
       "Invalid pending proposal binding"},
  };
  for (const auto& c : cases) {
    ProjectIndexV2 i = point_index();
    PendingV2 p = pending_manual();
    c.change(i, p);
    // Set after the change has run, since the row edits p and not a copy already stored in the
    // index.
    i.pending = p;
    auto read = ProjectIndexV2::from_bytes(text(i), "p1");
    EXPECT_EQ(error_of(read), c.expected) << c.what;
    // An accepted index must also come back equal, so no field is lost between writing and
    // reading.
    if (read) {
      EXPECT_EQ(*read, i) << c.what;
    }
  }
  EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(R"({"version":2,"x":1})", "p1")),
            "Invalid project index: unknown field `x`, expected one of `version`, `project_id`, "
            "`generation`, `terminal`, `documents`, `pending`");
  // Column 25 is the closing brace, past the second value, and not the repeated key, which starts
  // at column 14.
  EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(R"({"version":2,"version":2})", "p1")),
            "Invalid JSON: duplicate object key at line 1 column 25");
  EXPECT_EQ(error_of(ProjectIndexV2::from_bytes(text(point_index()), "p2")),
            "Invalid project index identity");
}

TEST(DesignIndex, LegacyIndexAndItsControl) {
  const std::string control = "{\"control\":1}";
  ProjectIndex i{
      1,           "p1", 4, false, vok_design::encoding::hash(control), {{"d1", anchor(false)}},
      std::nullopt};
  EXPECT_TRUE(ProjectIndex::from_bytes(text(i), control, "p1", "p1"));
  // The index stores the digest of its control record, so another control text fails the identity
  // check although the index itself is unchanged.
  EXPECT_EQ(error_of(ProjectIndex::from_bytes(text(i), "{\"control\":2}", "p1", "p1")),
            "Invalid project index identity");
  EXPECT_EQ(error_of(ProjectIndex::from_bytes(text(i), control, "p2", "p1")),
            "Invalid project index identity");
  // This is 64 × 1,048,576 + 1 bytes, one over 64 MiB. The text is all spaces, yet the message is
  // about size, so the length is checked before the content is read.
  EXPECT_EQ(error_of(ProjectIndex::from_bytes(std::string(67'108'865, ' '), control, "p1", "p1")),
            "Project record exceeds its limit");

  // The legacy keep names a proposal and one digest. Its transaction t1 differs from the proposal
  // pr1 and still passes, unlike in the point index.
  project::PendingPublication p{
      "d1", "t1", kB, kD, kA, kC, false, project::PendingAction{pa::Keep{"pr1", kA}}, std::nullopt};
  i.pending = p;
  EXPECT_TRUE(ProjectIndex::from_bytes(text(i), control, "p1", "p1"));
  // The anchor of d1 has no archive, and a publication that brings an archive state is refused
  // here.
  i.pending->archive =
      vok_design::pending_archive::PendingArchive{kD, {1, kD, std::nullopt, std::nullopt, 0}, {}};
  EXPECT_EQ(error_of(ProjectIndex::from_bytes(text(i), control, "p1", "p1")),
            "Invalid pending publication");
  // The archive is removed again so that the missing design is the one fault left.
  i.pending->archive.reset();
  i.pending->document_id = "gone";
  EXPECT_EQ(error_of(ProjectIndex::from_bytes(text(i), control, "p1", "p1")),
            "Pending design is missing");

  // The summary shows the id, name and revision and leaves out the digests and the archive.
  EXPECT_EQ(project::design_summary("d1", anchor()).dump(),
            R"({"document_id":"d1","name":"Home","revision":3})");
}

}  // namespace design_index_test

namespace design_index_test {

TEST(DesignIndex, LoadedLegacyProject) {
  vok_test::TempDir tmp;
  // Locks are taken through this directory handle, so it must stay open for the whole test.
  auto dir = vok_os::fs::File::open(tmp.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  vok_design::control::Control c;
  c.project_id = "p1";
  const std::string control = *vok_design::model::canonical_text(c);
  ProjectIndex i{
      1,           "p1", 4, false, vok_design::encoding::hash(control), {{"d1", anchor(false)}},
      std::nullopt};
  {
    // The lock is handed over to the loaded project. The surrounding block ends that project's
    // life, which frees the lock for the attempts further down.
    auto loaded = project::LoadedProject::from_records(
        *vok_design::atomic::try_project_lock(*dir, "p1"), text(i), control, "p1");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->index, i);
    EXPECT_EQ(loaded->control.project_id, "p1");
    // While the project is loaded, a second attempt for the same id must report busy rather than
    // wait.
    EXPECT_TRUE(vok_design::atomic::try_project_lock(*dir, "p1").error().is_busy());
  }
  // A terminal index with an enabled control record; the lock is released with the failure.
  c.enabled = true;
  const std::string enabled = *vok_design::model::canonical_text(c);
  i.terminal = true;
  // The control text has changed, so its digest must be renewed. Otherwise the identity check
  // would refuse the index before the terminal rule is reached.
  i.control_digest = vok_design::encoding::hash(enabled);
  auto refused = project::LoadedProject::from_records(
      *vok_design::atomic::try_project_lock(*dir, "p1"), text(i), enabled, "p1");
  EXPECT_EQ(error_of(refused), "Terminal project cannot be enabled");
  EXPECT_TRUE(vok_design::atomic::try_project_lock(*dir, "p1"));
  // The control record is read with its own rules.
  i.terminal = false;
  // This record has a foreign id and also lacks a field. The message names the missing field, so
  // the record is parsed before its id is compared.
  const std::string foreign = R"({"project_id":"p2"})";
  i.control_digest = vok_design::encoding::hash(foreign);
  EXPECT_EQ(error_of(project::LoadedProject::from_records(
                *vok_design::atomic::try_project_lock(*dir, "p1"), text(i), foreign, "p1")),
            "Invalid proposal state: missing field `enabled`");
}

}  // namespace design_index_test
