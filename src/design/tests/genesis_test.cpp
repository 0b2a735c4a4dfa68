// Design genesis: the stored record's one byte form and its refusals, and the creation and
// recovery batches, each broken one rule at a time.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/archive_journal.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/project/genesis.hpp"
#include "vok_design/project/index.hpp"

namespace design_genesis_test {

namespace cs = vok_design::core_source;
namespace project = vok_design::project;
namespace history = vok_design::history;
namespace model = vok_design::model;
using project::GenesisRecordV2;

// An empty string stands for success, so a test can expect "" where the call must be accepted.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// The helpers below build their journals, hashes and anchors from this one record. Changing its
// ids or name has to be matched by the "p1", "d1" and "Home" written out in them.
GenesisRecordV2 genesis() {
  return {1, "p1", model::empty_document("d1", "Home")};
}
std::string genesis_bytes() {
  return *vok_design::encoding::encode(genesis());
}
// The initial authority counts as disabled; enable() gives the one under which designs can be
// created.
std::string authority(bool enabled = true) {
  auto a = vok_design::control::v2::Authority::initial("p1");
  return *vok_design::encoding::encode(enabled ? *a.enable() : a);
}
// An empty journal in the archive form, which the index anchors as version 2. legacy_journal holds
// the same document in the older form, anchored as version 1.
std::string point_journal() {
  return *vok_design::encoding::encode(*history::ArchiveJournalV2::new_empty(genesis().document));
}
std::string legacy_journal() {
  return *vok_design::encoding::encode(*history::Journal::create(genesis().document));
}

// The index before creation: generation 3 and no entry for d1. The index written by a batch must
// be exactly one generation on.
project::ProjectIndexV2 old_index() {
  auto i = project::ProjectIndexV2::initial("p1");
  i.generation = 3;
  return i;
}
// The index after creation: generation 4 and an anchor for d1. The anchor holds hashes of the
// encoded journal and document, so the journal and version passed in must be those of the journal
// the batch writes.
std::string created_index(const std::string& journal, std::uint8_t version) {
  auto i = old_index();
  i.generation = 4;
  i.documents.emplace(
      "d1", project::DocumentAnchor{
                {version},
                "Home",
                0,
                vok_design::encoding::hash(journal),
                vok_design::encoding::hash(*vok_design::encoding::encode(genesis().document)),
                project::ArchiveAnchor{std::nullopt}});
  return *vok_design::encoding::encode(i);
}

// A write carries a key, the new value and the value expected to be there before, where nullopt
// means that no record may exist yet. A check carries a key and an expected value and changes
// nothing.
struct Batch {
  std::vector<cs::RecordWrite> writes;
  std::vector<cs::RecordCheck> checks;
};

// The cases below edit this batch by position: writes 0, 1 and 2 are genesis, journal and index,
// and check 0 is the authority.
Batch creation(const std::string& journal = point_journal(), std::uint8_t version = 2) {
  return Batch{{{cs::keys::Genesis{"d1"}, genesis_bytes(), std::nullopt},
                {cs::keys::Journal{"d1"}, journal, std::nullopt},
                {cs::keys::Index{}, created_index(journal, version),
                 *vok_design::encoding::encode(old_index())}},
               {{cs::keys::Authority{}, authority()}}};
}

TEST(DesignGenesis, Record) {
  const std::string bytes = genesis_bytes();
  auto read = GenesisRecordV2::from_bytes(bytes, "p1", "d1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->document, genesis().document);
  // A space after the first comma leaves the JSON meaning the same, yet the record is refused:
  // only the bytes that encoding gives are accepted.
  std::string spaced = bytes;
  spaced.insert(spaced.find(',') + 1, " ");
  GenesisRecordV2 v2 = genesis();
  v2.version = 2;
  GenesisRecordV2 named = genesis();
  named.document.document_id = "d2";
  // Id and version still match here, so the refusal comes from the revision alone: a genesis
  // document has to be at revision 0.
  GenesisRecordV2 edited = genesis();
  edited.document.revision = 1;
  // Trailing spaces bring the record to exactly 4097 bytes. The message is that of the size and
  // not of the byte form, so the size is judged first. The subtraction is unsigned and needs the
  // record to be shorter than that.
  std::string padded = bytes;
  padded.append(4097 - padded.size(), ' ');
  const std::pair<std::string, std::string> cases[] = {
      {spaced, "Invalid design genesis identity"},
      {*vok_design::encoding::encode(v2), "Invalid design genesis identity"},
      {*vok_design::encoding::encode(named), "Invalid design genesis identity"},
      {*vok_design::encoding::encode(edited), "Archived design must start empty"},
      {padded, "Design genesis exceeds limits"},
      {R"({"version":1,"project_id":"p1"})", "Invalid design genesis: missing field `document`"},
  };
  for (const auto& [b, expected] : cases)
    EXPECT_EQ(error_of(GenesisRecordV2::from_bytes(b, "p1", "d1")), expected) << b;
  // The bytes are the valid ones from above; only the project asked for differs.
  EXPECT_EQ(error_of(GenesisRecordV2::from_bytes(bytes, "p2", "d1")),
            "Invalid design genesis identity");
}

TEST(DesignGenesis, CreationBatch) {
  // The last argument selects the rules: false for a creation, true for a recovery.
  EXPECT_TRUE(project::validate_genesis_batch("p1", creation().writes, creation().checks, false));
  // The legacy journal of the same document gives the design journal version 1.
  const Batch legacy = creation(legacy_journal(), 1);
  EXPECT_TRUE(project::validate_genesis_batch("p1", legacy.writes, legacy.checks, false));

  // Each change breaks one thing in an otherwise valid batch, so the message shows which rule
  // refused it.
  struct Case {
    const char* what;
    std::function<void(Batch&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"disabled authority", [](Batch& b) { b.checks[0].expected = authority(false); },
       "Design Studio is disabled"},
      {"no authority", [](Batch& b) { b.checks[0].expected.reset(); },
       "Genesis authority is missing"},
      {"no genesis written", [](Batch& b) { b.writes[0].key = cs::keys::Journal{"d0"}; },
       "Design genesis is missing"},
      {"genesis overwritten", [](Batch& b) { b.writes[0].expected = "x"; },
       "Design genesis cannot be overwritten"},
      {"journal of another design", [](Batch& b) { b.writes[1].key = cs::keys::Journal{"d2"}; },
       "Design journal is missing"},
      {"journal already there", [](Batch& b) { b.writes[1].expected = "x"; },
       "Design journal already exists"},
      {"journal of another document",
       [](Batch& b) {
         // A valid journal of a document with the same id but another name. The index no longer
         // fits this journal either, but the message about the journal is the one that must come
         // out.
         b.writes[1].value = *vok_design::encoding::encode(
             *history::ArchiveJournalV2::new_empty(model::empty_document("d1", "Other")));
       },
       "Design journal does not match genesis"},
      {"index not expected", [](Batch& b) { b.writes[2].expected.reset(); },
       "Design index is missing"},
      {"anchor of another name",
       [](Batch& b) {
         // The index is decoded, changed and encoded again, so its bytes stay in the proper form
         // and the name is all that differs.
         auto i = *project::ProjectIndexV2::from_bytes(b.writes[2].value, "p1");
         i.documents["d1"].name = "Other";
         b.writes[2].value = *vok_design::encoding::encode(i);
       },
       "Design index does not match genesis"},
      {"generation by two",
       [](Batch& b) {
         auto i = *project::ProjectIndexV2::from_bytes(b.writes[2].value, "p1");
         // The batch already writes generation 4 over 3; one more makes it 5, a step of two.
         i.generation += 1;
         b.writes[2].value = *vok_design::encoding::encode(i);
       },
       "Design index does not match genesis"},
      {"terminal index",
       [](Batch& b) {
         // Changes the index that the batch expects to replace, not the one it writes: a terminal
         // index takes no new design.
         auto i = old_index();
         i.terminal = true;
         b.writes[2].expected = *vok_design::encoding::encode(i);
       },
       "Design cannot be created"},
  };
  // Each case starts from a fresh batch, so no change carries over into the next.
  for (const auto& c : cases) {
    Batch b = creation();
    c.change(b);
    EXPECT_EQ(error_of(project::validate_genesis_batch("p1", b.writes, b.checks, false)),
              c.expected)
        << c.what;
  }
  // A creation has one check, the authority. A further one makes the batch refused as a whole,
  // whatever it names.
  Batch extra = creation();
  extra.checks.push_back({cs::keys::Journal{"d1"}, "x"});
  EXPECT_EQ(error_of(project::validate_genesis_batch("p1", extra.writes, extra.checks, false)),
            "Invalid genesis transaction");
  // A valid creation has three writes and one check, while a recovery has two of each, so it does
  // not pass under the recovery rules.
  EXPECT_EQ(
      error_of(project::validate_genesis_batch("p1", creation().writes, creation().checks, true)),
      "Invalid genesis transaction");
}

TEST(DesignGenesis, CreationAtTheDesignLimit) {
  // Builds an index that already holds n designs. Their ids start with x, so none meets d1, and
  // their hashes are fillers of 64 characters.
  auto full = [](int n) {
    auto i = old_index();
    for (int k = 0; k < n; ++k)
      i.documents.emplace("x" + std::to_string(k),
                          project::DocumentAnchor{{2},
                                                  "Old",
                                                  0,
                                                  std::string(64, 'a'),
                                                  std::string(64, 'b'),
                                                  project::ArchiveAnchor{std::nullopt}});
    return i;
  };
  // From 9,999 designs the new one makes 10,000 and is accepted; from 10,000 it would be the
  // 10,001st and is refused.
  for (const int n : {9'999, 10'000}) {
    Batch b = creation();
    auto before = full(n);
    auto after = before;
    after.generation += 1;
    after.documents.emplace(
        "d1", project::DocumentAnchor{
                  {2},
                  "Home",
                  0,
                  vok_design::encoding::hash(point_journal()),
                  vok_design::encoding::hash(*vok_design::encoding::encode(genesis().document)),
                  project::ArchiveAnchor{std::nullopt}});
    // Replaces the index write whole, so that the value and the expected old value both come from
    // the filled index and differ by d1 and one generation.
    b.writes[2] = {cs::keys::Index{}, *vok_design::encoding::encode(after),
                   *vok_design::encoding::encode(before)};
    EXPECT_EQ(error_of(project::validate_genesis_batch("p1", b.writes, b.checks, false)),
              n == 9'999 ? "" : "Design cannot be created");
  }
}

TEST(DesignGenesis, RecoveryBatch) {
  // A design whose journal begins at the genesis document and whose anchor is its current one.
  auto journal = *history::Journal::create(genesis().document);
  // Derives the anchor from the journal itself, as name, revision and both hashes have to agree
  // with it. The version is 1 because this journal is of the legacy form.
  auto anchor_of = [](const history::Journal& j) {
    return project::DocumentAnchor{
        {1},
        j.document.name,
        j.document.revision,
        vok_design::encoding::hash(*vok_design::encoding::encode(j)),
        vok_design::encoding::hash(*vok_design::encoding::encode(j.document)),
        project::ArchiveAnchor{std::nullopt}};
  };
  auto before = old_index();
  before.documents.emplace("d1", anchor_of(journal));
  // Recovery adds no design to the index: d1 is already anchored, and only the generation moves,
  // from 3 to 4.
  auto after = before;
  after.generation += 1;
  const std::string journal_bytes = *vok_design::encoding::encode(journal);
  // Writes are genesis and index, checks are authority and journal. The journal is checked and not
  // written, because a recovery adds the genesis record to a history that stays as it is.
  auto batch = [&] {
    return Batch{{{cs::keys::Genesis{"d1"}, genesis_bytes(), std::nullopt},
                  {cs::keys::Index{}, *vok_design::encoding::encode(after),
                   *vok_design::encoding::encode(before)}},
                 {{cs::keys::Authority{}, authority()}, {cs::keys::Journal{"d1"}, journal_bytes}}};
  };
  Batch ok = batch();
  EXPECT_TRUE(project::validate_genesis_batch("p1", ok.writes, ok.checks, true))
      << error_of(project::validate_genesis_batch("p1", ok.writes, ok.checks, true));

  Batch changed_history = batch();
  // The legacy journal of the genesis document with one space added: enough to change the hash, so
  // it no longer fits the anchor in the index.
  changed_history.checks[1].expected = legacy_journal() + " ";
  EXPECT_EQ(error_of(project::validate_genesis_batch("p1", changed_history.writes,
                                                     changed_history.checks, true)),
            "Design history changed");
  Batch changed_index = batch();
  // The terminal flag is what sets this index apart from the expected one; the revision is 0 in
  // both. A recovery may change nothing but the generation.
  auto renamed = after;
  renamed.documents["d1"].revision = 0;
  renamed.terminal = true;
  changed_index.writes[1].value = *vok_design::encoding::encode(renamed);
  EXPECT_EQ(error_of(project::validate_genesis_batch("p1", changed_index.writes,
                                                     changed_index.checks, true)),
            "Design index changed unexpectedly");
  // The genesis record is valid in itself, but its document is called "Other" while the journal
  // begins at "Home".
  Batch other_genesis = batch();
  GenesisRecordV2 g = genesis();
  g.document.name = "Other";
  other_genesis.writes[0].value = *vok_design::encoding::encode(g);
  EXPECT_EQ(error_of(project::validate_genesis_batch("p1", other_genesis.writes,
                                                     other_genesis.checks, true)),
            "Design genesis does not match history");
  Batch missing = batch();
  missing.checks[1].key = cs::keys::Journal{"d2"};
  EXPECT_EQ(error_of(project::validate_genesis_batch("p1", missing.writes, missing.checks, true)),
            "Design journal is missing");

  // The index the batch replaces: closed for good, at its last generation, or without the design.
  auto replacing = [&](const project::ProjectIndexV2& current) {
    Batch b = batch();
    b.writes[1].expected = *vok_design::encoding::encode(current);
    return error_of(project::validate_genesis_batch("p1", b.writes, b.checks, true));
  };
  auto terminal = before;
  terminal.terminal = true;
  EXPECT_EQ(replacing(terminal), "Design cannot be recovered");
  auto last = before;
  // This is two below 2^64, and an index at this generation is refused as unable to move on. One
  // lower could still move to it, so that index passes this rule and fails on the next, as the
  // batch writes 4.
  last.generation = 18'446'744'073'709'551'614ull;
  EXPECT_EQ(replacing(last), "Design cannot be recovered");
  last.generation -= 1;  // may still move on, but not to the generation the batch writes
  EXPECT_EQ(replacing(last), "Design index changed unexpectedly");
  auto gone = before;
  gone.documents.clear();
  EXPECT_EQ(replacing(gone), "Design is missing");
}

}  // namespace design_genesis_test
