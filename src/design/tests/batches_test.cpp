// Guarded batches of design records: the first batch of each form and its format fence, the
// refusals before the store is asked, the availability derived from every control write, a
// check that no longer holds, batches of the other form refused for good, and candidate
// records removed with the batch that commits them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vok_core/project.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/control/control.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/model/canonical.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/index.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_batches_test {

namespace cs = vok_design::core_source;
using vok_design::core_source::RecordWriteError;

// Everything a batch needs, set up on a temporary store. The order of the members matters: each is
// initialized from those above it. Destruction runs the other way, so the project lock is released
// first and the directory goes last, after its users.
struct Project {
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  std::shared_ptr<const cs::Engine> engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  // The project has to be in the store before the source is created for it, so this initializer
  // stores it and keeps just the id.
  std::string p = [this] {
    auto project = vok_core::Project::create("p", "t");
    EXPECT_TRUE(store->projects().put(project));
    return project.id.str();
  }();
  cs::CoreSource source = *cs::CoreSource::create(engine, p);
  // The lock is held for the whole life of the fixture. Each batch receives it as proof that the
  // caller holds this project.
  vok_design::atomic::ProjectLock guard = *source.lock_project(p);

  // The result has three outcomes: true when the batch was written, false when an expected value
  // or a check did not hold, and an error when the batch was refused.
  vok_core::Expected<bool, RecordWriteError> put(const std::vector<cs::RecordWrite>& writes,
                                                 const std::vector<cs::RecordCheck>& checks,
                                                 cs::BatchOptions options) {
    return vok_design::project::compare_put_inner(source, guard, p, writes, checks, options);
  }
  // The enabled form is the initial authority after one enable, so it stands at generation 1 and
  // no longer counts as initial.
  std::string authority(bool enabled = false) const {
    auto a = vok_design::control::v2::Authority::initial(p);
    return *vok_design::encoding::encode(enabled ? *a.enable() : a);
  }
  std::string index() const {
    return *vok_design::encoding::encode(vok_design::project::ProjectIndexV2::initial(p));
  }
  // The control record of the legacy form, as canonical text, so that the same arguments give the
  // same bytes and can be used as an expected value later.
  std::string control(bool enabled) const {
    vok_design::control::Control c;
    c.project_id = p;
    c.enabled = enabled;
    return *vok_design::model::canonical_text(c);
  }
};

// Keeps a batch that lost its precondition apart from one that was refused, which a plain truth
// test on the result would blur.
std::string outcome(const vok_core::Expected<bool, RecordWriteError>& r) {
  return r ? (*r ? "applied" : "not applied") : r.error().message();
}

TEST(DesignBatches, PointInitialization) {
  Project s;
  // The fields are the expected archive epoch, a migration request and the choice of the point
  // form. This one asks for the point form without naming an epoch.
  const cs::BatchOptions point{std::nullopt, std::nullopt, true};
  // Each write holds a key, the new bytes and the bytes expected in the store. No expected bytes
  // means that the record must not exist yet.
  const std::vector<cs::RecordWrite> init = {{cs::keys::Authority{}, s.authority(), std::nullopt},
                                             {cs::keys::Index{}, s.index(), std::nullopt}};
  // The first point batch may hold the authority and the index and nothing else, so an added
  // journal is refused.
  EXPECT_EQ(
      outcome(s.put({init[0], init[1], {cs::keys::Journal{"d1"}, "{}", std::nullopt}}, {}, point)),
      "Record write rejected: Invalid point design initialization");
  // Expecting an old authority contradicts a first initialization. This is refused as an error,
  // not reported as a comparison that failed.
  EXPECT_EQ(outcome(s.put({{cs::keys::Authority{}, s.authority(), "old"}, init[1]}, {}, point)),
            "Record write rejected: Point authority must initialize the design format");
  // The authority cannot be created alone, since that would leave a point project without its
  // index.
  EXPECT_EQ(outcome(s.put({init[0]}, {}, point)),
            "Record write rejected: Point design index is missing");
  // The authority is well formed but enabled at generation 1. The first one stored has to be
  // disabled at generation 0.
  EXPECT_EQ(outcome(s.put({{cs::keys::Authority{}, s.authority(true), std::nullopt}, init[1]}, {},
                          point)),
            "Record write rejected: Invalid initial design authority");
  // Epoch 5 says the project already has archived content, and the point form can start only on an
  // empty one. The same batch with epoch 0 is applied below.
  EXPECT_EQ(outcome(s.put(init, {}, {5, std::nullopt, true})),
            "Record write rejected: Point design requires an empty immutable scope");
  // The form chosen in the options must agree with the keys. A legacy control record cannot be
  // written by a point writer, even on a project that has no format yet.
  EXPECT_EQ(outcome(s.put({{cs::keys::LegacyControl{}, s.control(true), std::nullopt}}, {}, point)),
            "Record write rejected: Design record format does not match the writer");
  EXPECT_EQ(outcome(s.put(init, {}, {std::nullopt, cs::MigrationRequest{}, true})),
            "Record write rejected: Migration requires a watched transaction");

  EXPECT_EQ(outcome(s.put(init, {}, {0, std::nullopt, true})), "applied");
  // The batch also fixed the project's format. Every later writer is held to it.
  EXPECT_TRUE(*s.source.records().uses_v2());
  EXPECT_EQ(*s.source.records().read(s.p, cs::kAuthorityKind, {s.p}), s.authority());
  // The same initialization again: the format record now exists and the authority is there.
  EXPECT_EQ(outcome(s.put(init, {}, point)), "not applied");
  // A legacy writer can never write here.
  EXPECT_EQ(outcome(s.put({{cs::keys::LegacyControl{}, s.control(true), std::nullopt}}, {}, {})),
            "Record write rejected: Design record format does not match the writer");
  // Later point batches: compare-and-put against the current bytes.
  const std::string enabled = s.authority(true);
  // Replaces the initial authority by the enabled one and succeeds because the expected bytes are
  // still those in the store.
  EXPECT_EQ(outcome(s.put({{cs::keys::Authority{}, enabled, s.authority()}}, {}, point)),
            "applied");
  // The same expected bytes are stale now, since the previous batch replaced them. That is an
  // ordinary lost comparison, so the answer is false and not an error.
  EXPECT_EQ(outcome(s.put({{cs::keys::Authority{}, s.authority(), s.authority()}}, {}, point)),
            "not applied");
  // A turn record has a limit of 4096 bytes. At 4097 it is refused for its size, whatever the
  // bytes say.
  EXPECT_EQ(
      outcome(s.put({{cs::keys::Turn{"t1"}, std::string(4097, 'x'), std::nullopt}}, {}, point)),
      "Record write rejected: Design record exceeds limits");
}

TEST(DesignBatches, LegacyFormAndAvailability) {
  Project s;
  // A legacy project begins with its control record. Until that exists, no other legacy record can
  // be written.
  EXPECT_EQ(outcome(s.put({{cs::keys::Journal{"d1"}, "{}", std::nullopt}}, {}, {})),
            "Record write rejected: Legacy design authority is unavailable");
  // The reverse mismatch: a point authority offered by a legacy writer.
  EXPECT_EQ(outcome(s.put({{cs::keys::Authority{}, s.authority(), std::nullopt}}, {}, {})),
            "Record write rejected: Design record format does not match the writer");
  ASSERT_EQ(outcome(s.put({{cs::keys::LegacyControl{}, s.control(true), std::nullopt}}, {}, {})),
            "applied");
  EXPECT_FALSE(*s.source.records().uses_v2());
  // Reads the record again at each call, so that it shows the state after the latest batch.
  auto availability = [&] { return *s.source.records().read(s.p, cs::kAvailabilityKind, {s.p}); };
  // No batch here writes this record. It appears as a result of the control write, in the same
  // batch, and the next write turns it to false.
  EXPECT_EQ(availability(), R"({"version":1,"project_id":")" + s.p + R"(","enabled":true})");
  ASSERT_EQ(
      outcome(s.put({{cs::keys::LegacyControl{}, s.control(false), s.control(true)}}, {}, {})),
      "applied");
  EXPECT_EQ(availability(), R"({"version":1,"project_id":")" + s.p + R"(","enabled":false})");
  // A check that no longer holds: nothing is written.
  EXPECT_EQ(outcome(s.put({{cs::keys::Journal{"d1"}, "{}", std::nullopt}},
                          {{cs::keys::LegacyControl{}, s.control(true)}}, {})),
            "not applied");
  // The write itself could have gone through, as the journal was absent. The failed check on the
  // control record held it back.
  EXPECT_EQ(*s.source.records().read_optional(s.p, cs::kJournalKind, {s.p, "d1"}), std::nullopt);
  // The same write with a check that matches the control now stored. A check compares a record
  // without changing it.
  EXPECT_EQ(outcome(s.put({{cs::keys::Journal{"d1"}, "{}", std::nullopt}},
                          {{cs::keys::LegacyControl{}, s.control(false)}}, {})),
            "applied");
  // A point batch on this legacy project.
  EXPECT_EQ(outcome(s.put({{cs::keys::Journal{"d2"}, "{}", std::nullopt}}, {},
                          {std::nullopt, std::nullopt, true})),
            "Record write rejected: Design record format does not match the writer");
  // The archive epoch must still hold.
  EXPECT_EQ(
      outcome(s.put({{cs::keys::Journal{"d3"}, "{}", std::nullopt}}, {}, {1, std::nullopt, false})),
      "not applied");
  // The epoch is still 0, since the ordinary batches above did not advance it. The write refused
  // with epoch 1 goes through.
  EXPECT_EQ(
      outcome(s.put({{cs::keys::Journal{"d3"}, "{}", std::nullopt}}, {}, {0, std::nullopt, false})),
      "applied");
}

// A final publication's candidate records go with the batch that commits it, only while they
// hold what it names; no other record is ever removed.
TEST(DesignBatches, CandidateRecordsRemovedWithTheirBatch) {
  Project s;
  // Puts in place the control record and both candidates for document "d1" and candidate "c1", in
  // one batch.
  ASSERT_EQ(outcome(s.put({{cs::keys::LegacyControl{}, s.control(true), std::nullopt},
                           {cs::keys::PendingJournal{"d1", "c1"}, "[1]", std::nullopt},
                           {cs::keys::PendingControl{"d1", "c1"}, "[2]", std::nullopt}},
                          {}, {})),
            "applied");
  // Each attempt writes the same journal and expects it to be absent. The last one can therefore
  // succeed only if the earlier ones left nothing behind.
  const auto put_removing = [&](std::vector<cs::RecordRemove> removals) {
    return outcome(vok_design::project::compare_put_inner(
        s.source, s.guard, s.p, {{cs::keys::Journal{"d1"}, "[3]", std::nullopt}}, {}, {},
        removals));
  };
  // Only the pending kinds can be removed. A committed journal is refused by its kind, before its
  // value matters.
  EXPECT_EQ(put_removing({{cs::keys::Journal{"d1"}, "[3]"}}),
            "Record write rejected: Design record cannot be removed");
  // The value given is exactly the stored one, so the refusal rests on the kind of record alone.
  EXPECT_EQ(put_removing({{cs::keys::LegacyControl{}, s.control(true)}}),
            "Record write rejected: Design record cannot be removed");
  // Another value than stored: nothing is written or removed.
  EXPECT_EQ(put_removing({{cs::keys::PendingJournal{"d1", "c1"}, "[1]"},
                          {cs::keys::PendingControl{"d1", "c1"}, "[9]"}}),
            "not applied");
  EXPECT_EQ(*s.source.records().read_optional(s.p, cs::kJournalKind, {s.p, "d1"}), std::nullopt);
  // This candidate did match, yet it is still there. One mismatch among the removals holds back
  // the whole batch.
  EXPECT_EQ(*s.source.records().read_optional(s.p, cs::kPendingJournalKind, {s.p, "d1", "c1"}),
            "[1]");
  // Both candidates now match, so the journal is written and the two records disappear in one
  // step.
  EXPECT_EQ(put_removing({{cs::keys::PendingJournal{"d1", "c1"}, "[1]"},
                          {cs::keys::PendingControl{"d1", "c1"}, "[2]"}}),
            "applied");
  EXPECT_EQ(*s.source.records().read_optional(s.p, cs::kJournalKind, {s.p, "d1"}), "[3]");
  EXPECT_EQ(*s.source.records().read_optional(s.p, cs::kPendingJournalKind, {s.p, "d1", "c1"}),
            std::nullopt);
  EXPECT_EQ(*s.source.records().read_optional(s.p, cs::kPendingControlKind, {s.p, "d1", "c1"}),
            std::nullopt);
}

TEST(DesignBatches, GuardRequired) {
  Project s;
  // A real lock in the same directory, but taken for another project. It can be acquired while the
  // fixture holds its own, because locks are per project.
  auto bare = vok_design::atomic::try_project_lock(s.source.lock_directory(), "other");
  ASSERT_TRUE(bare);
  // Holding some lock is not enough. The lock must be the one for the project being written, and a
  // mismatch is an error instead of a lost comparison.
  EXPECT_EQ(outcome(vok_design::project::compare_put_inner(
                s.source, *bare, s.p, {{cs::keys::LegacyControl{}, s.control(true), std::nullopt}},
                {}, {})),
            "Record write rejected: Project lock does not match");
}

}  // namespace design_batches_test
