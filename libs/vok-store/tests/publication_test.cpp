// Output publication: preparing a completion and its blobs, publishing it with records in
// one guarded write, and loading it back, including every refusal, the limits at their
// edges, and the guarantee that nothing is visible unless the whole write committed.
#include "vok_store/guarded/output_publication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "guarded_fixtures.hpp"
#include "vok_core/hash.hpp"
#include "vok_store/store.hpp"
#include "vok_test/raw_sql.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vok_core::Artifact;
using vok_core::ArtifactKind;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::Project;
using vok_core::ids::ArtifactId;
using vok_core::ids::InvocationId;
using vok_store::DerivedRecord;
using vok_store::GuardedRecords;
using vok_store::GuardedWrite;
using vok_store::ImmutableEpochCondition;
using vok_store::PreparedOutputPublication;
using vok_store::PublicationWrite;
using vok_store::RecordCheck;
using vok_store::RecordGuard;
using vok_store::RecordUpdate;
using vok_store::Store;
using vok_store::StoreError;
using vok_store::WatchCondition;
using vok_test::query;
using vok_test::run_sql;
using Value = vok_core::json::Value;

using vok_store::fixtures::error_text;
using vok_store::fixtures::kConflict;
using vok_store::fixtures::kTooLarge;
// Serves both as the byte limit of the guarded writes below and as the total that a preparation's
// texts may reach together; one byte more is refused in either role.
constexpr std::uint64_t kMiB = 1048576;

// The provenance has to name the invocation being completed: preparation refuses an output
// produced by another invocation or one that was ingested.
Artifact produced_artifact(const ArtifactId& id, std::string name, std::uint64_t size,
                           const InvocationId& by) {
  return Artifact::create(id, ArtifactKind(ArtifactKind::Fixed::Text), std::move(name), size,
                          vok_core::artifact::Produced{by});
}

// Each test starts from a project, a running invocation and two blobs on disk. The artifacts exist
// just in memory at that point; their rows first appear when a publication commits.
class PublicationTest : public ::testing::Test {
 protected:
  // The order matters: the invocation is stored under the project's id, and add_output puts the
  // invocation's id into each artifact's provenance, so both must exist before the outputs are
  // made.
  void SetUp() override {
    auto opened = Store::open(dir / "store");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    project = Project::create("export", "target");
    ASSERT_TRUE(store->projects().put(project));
    observed =
        Invocation::create("design.export", vok_core::RiskTier::Read, Value{{"design", "d1"}});
    // Preparation accepts an observed invocation only while it is running, so a different starting
    // status would make the tests below fail for the wrong reason.
    ASSERT_EQ(observed.status, InvocationStatus::Running);
    ASSERT_TRUE(store->invocations().create(pid(), observed));
    add_output("first output", "one.txt");
    add_output("second output", "two.txt");
  }

  std::string pid() const { return project.id.str(); }
  fs::path db_path() const { return dir / "store" / "meta.db"; }
  // A blob's file is named by its artifact id, which lets the tests replace, link or move the
  // bytes behind the store's back.
  fs::path blob(const ArtifactId& id) const { return dir / "store" / "objects" / id.str(); }

  // Stores `bytes` as a blob and adds its artifact as the next output.
  void add_output(const std::string& bytes, std::string name) {
    // The id comes from the bytes, so putting the same bytes again gives the same id and path; the
    // replaced blob test depends on this.
    auto id = store->blobs().put(bytes);
    ASSERT_TRUE(id) << id.error().message();
    outputs.push_back(produced_artifact(*id, std::move(name), bytes.size(), observed.id));
  }

  // Copies the observed invocation so that the two differ just in what a completion may change.
  // The produced ids follow the order of `outputs`, because preparation pairs them by position.
  // With two outputs the output value is {"files":2}.
  Invocation completed_of(const Invocation& o) const {
    Invocation c = o;
    for (const Artifact& a : outputs) c.produced.push_back(a.id);
    c.mark_ok(Value{{"files", outputs.size()}});
    return c;
  }

  // Reads the fixture's members at the time of the call, so a test that changes `project`,
  // `observed` or `outputs` first gets a preparation of the changed values.
  vok_store::StoreResult<PreparedOutputPublication> prepare() {
    return store->guarded().prepare_publication(pid(), observed, completed_of(observed), outputs);
  }

  // Registers the watch of the design kind on `scope` and gives its current epoch.
  std::uint64_t watch(const std::string& scope) {
    // A failure is recorded by the EXPECT and 0 is returned, so the caller still gets a value to
    // build its write from.
    auto epoch = store->guarded().register_watch(scope, {"design"});
    EXPECT_TRUE(epoch) << epoch.error().message();
    return epoch.value_or(0);
  }

  // The guarded write that publishes `p` with the design record d1 in the project's scope.
  GuardedWrite write_of(PreparedOutputPublication p) {
    // The total and item limits are the largest a publication may ask for: the checks below refuse
    // 1048577 bytes and 129 items. The watch epoch is read here, so a write built early can hold
    // an old epoch by the time it is sent.
    return {.updates = design_update(),
            .limits = {.max_value_bytes = 131072, .max_total_bytes = kMiB, .max_items = 128},
            .watch = WatchCondition{pid(), {"design"}, watch(pid())},
            .publication = PublicationWrite{std::move(p), {{"design", "d1"}}}};
  }

  // The same write in the scope `scope` (its watch, and the design record's scope).
  GuardedWrite write_in(PreparedOutputPublication p, const std::string& scope) {
    // The update and the watch must change together, since a publication takes its scope from the
    // watch and refuses records outside it. The published key stays design d1, which is why the
    // new update keeps that kind and id.
    GuardedWrite w = write_of(std::move(p));
    w.updates = {{"design", "d1", scope, Value(1), std::nullopt}};
    w.watch = WatchCondition{scope, {"design"}, watch(scope)};
    return w;
  }

  // The last field is the value the record is expected to hold now. Here nullopt means that it
  // must not exist yet, as a published record has to be created by the same write.
  std::vector<RecordUpdate> design_update() const {
    return {{"design", "d1", pid(), Value{{"title", "exported"}}, std::nullopt}};
  }

  // There are three outcomes to tell apart: true when the write was applied, false when a
  // condition on the stored state did not hold, and an error when the write itself was refused.
  vok_store::StoreResult<bool> publish(const GuardedWrite& w) { return store->guarded().write(w); }

  // Nothing of a publication is visible: no rows, the invocation still running.
  void expect_nothing_published() {
    // The tables are read directly as well as through the store, so a row left behind by a partial
    // write would show even if loading passed over it. Loading must give an empty result here, not
    // an error.
    EXPECT_TRUE(query(db_path(), "SELECT * FROM invocation_publications").empty());
    EXPECT_TRUE(query(db_path(), "SELECT * FROM invocation_outputs").empty());
    EXPECT_TRUE(query(db_path(), "SELECT * FROM artifacts").empty());
    EXPECT_TRUE(query(db_path(), "SELECT * FROM records WHERE kind='design'").empty());
    auto inv = store->invocations().get(pid(), observed.id.str());
    ASSERT_TRUE(inv && *inv);
    EXPECT_EQ(**inv, observed);
    auto loaded = store->guarded().load_publication(pid(), observed.id.str());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_FALSE(*loaded);
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the store is closed before its directory is removed.
  vok_test::TempDir dir;
  std::optional<Store> store;
  Project project;
  Invocation observed;
  std::vector<Artifact> outputs;
};

// ---- the main path ----

TEST_F(PublicationTest, PublishesAtomicallyAndLoadsBackProvedAgainstTheBlobs) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->outputs.size(), 2u);
  EXPECT_EQ(prepared->blobs.size(), 2u);
  // The identity ties the preparation to this handle; a write through another handle is refused,
  // even on the same directory.
  EXPECT_EQ(prepared->store, store->identity());
  // The length is that of the output's JSON text, {"files":2}, which is 11 bytes and is found
  // again in the output_len column below.
  EXPECT_EQ(prepared->output_len, std::string(R"({"files":2})").size());
  // Copied now because the preparation is moved into the write, and the stored and loaded
  // invocations are compared with it afterwards.
  const Invocation completed = prepared->invocation;

  auto applied = publish(write_of(std::move(*prepared)));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(*applied);

  auto stored = store->invocations().get(pid(), observed.id.str());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, completed);
  EXPECT_EQ(query(db_path(), "SELECT status, output_len FROM invocations"),
            (std::vector<std::string>{"ok", "11"}));
  // Ordinals count from 0 in the order of the outputs, which is what lets loading return the
  // artifacts in that same order.
  EXPECT_EQ(query(db_path(), "SELECT ordinal FROM invocation_outputs ORDER BY ordinal"),
            (std::vector<std::string>{"0", "1"}));
  // The query helper gives the cells of the rows as one flat list, so two rows of two columns come
  // back as four strings.
  EXPECT_EQ(query(db_path(), "SELECT kind, name FROM artifacts ORDER BY name"),
            (std::vector<std::string>{"text", "one.txt", "text", "two.txt"}));

  auto loaded = store->guarded().load_publication(pid(), observed.id.str());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->invocation, completed);
  EXPECT_EQ((*loaded)->artifacts, outputs);
  // The records are optional in a loaded publication: they are left out once the project no longer
  // belongs to the scope's chain, as a later test shows.
  ASSERT_TRUE((*loaded)->published);
  EXPECT_EQ((*loaded)->published->scope, pid());
  ASSERT_EQ((*loaded)->published->records.size(), 1u);
  EXPECT_EQ((*loaded)->published->records[0].kind, "design");
  EXPECT_EQ((*loaded)->published->records[0].id, "d1");
  EXPECT_EQ((*loaded)->published->records[0].value, (Value{{"title", "exported"}}));

  // Each loaded artifact names bytes that are still stored under their content address.
  for (const Artifact& a : (*loaded)->artifacts) {
    auto bytes = store->blobs().read(a.id.str());
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(vok_core::hash::blake3_hex(*bytes), a.id.str());
    EXPECT_EQ(bytes->size(), a.size);
  }
}

// A completion that records an outside effect is found by the answer check's lookup.
TEST_F(PublicationTest, ACompletionWithAnEffectIsFoundByTheEffectLookup) {
  // The effect is set on the completion alone; the observed invocation has none. Preparation
  // allows this difference, and the effect must then be found under the invocation's id.
  Invocation completed = completed_of(observed);
  completed.effect = vok_core::ExternalEffect{.id = "export",
                                              .state = vok_core::ExternalEffectState::Unconfirmed,
                                              .retry_allowed = false,
                                              .user_message = std::nullopt};
  auto prepared = store->guarded().prepare_publication(pid(), observed, completed, outputs);
  ASSERT_TRUE(prepared) << prepared.error().message();
  auto applied = publish(write_of(std::move(*prepared)));
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_TRUE(*applied);
  auto effects = store->invocations().effects(pid(), std::vector<std::string>{observed.id.str()});
  ASSERT_TRUE(effects) << effects.error().message();
  ASSERT_EQ(effects->size(), 1u);
  EXPECT_EQ((*effects)[0].id, "export");
}

TEST_F(PublicationTest, PublishingTwiceIsNotApplied) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  // Kept as a named value, not moved away, so that exactly the same write can be sent a second
  // time at the end of the test.
  const GuardedWrite w = write_of(std::move(*prepared));
  ASSERT_EQ(publish(w), true);
  const auto rows = query(db_path(), "SELECT * FROM invocation_publications");
  // The invocation is no longer running, so even a fresh preparation cannot complete it.
  auto again = prepare();
  // Preparing still succeeds because `observed` in memory is still running. The stored row is
  // compared when the write is made, and that is where the publication stops.
  ASSERT_TRUE(again);
  GuardedWrite w2 = write_of(std::move(*again));
  // A fresh record d2 satisfies the record condition, so the false result comes from the
  // invocation no longer being as observed.
  w2.updates = {{"design", "d2", pid(), Value(1), std::nullopt}};
  w2.publication->published = {{"design", "d2"}};
  EXPECT_EQ(publish(w2), false);
  auto again2 = prepare();
  ASSERT_TRUE(again2);
  GuardedWrite same = write_of(std::move(*again2));
  // The expected value matches what is stored, so as a plain update this would be allowed. As a
  // published record it is refused with an error and not just left unapplied.
  same.updates = {{"design", "d1", pid(), Value(2), Value{{"title", "exported"}}}};
  EXPECT_EQ(error_text(publish(same)), kConflict);  // a published record must be a creation
  EXPECT_EQ(publish(w), false);
  EXPECT_EQ(query(db_path(), "SELECT * FROM invocation_publications"), rows);
  EXPECT_TRUE(query(db_path(), "SELECT * FROM records WHERE id='d2'").empty());
}

// ---- nothing is visible unless the write committed ----

TEST_F(PublicationTest, APreparedPublicationThatIsNotCommittedLeavesNothing) {
  {
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
  }  // dropped: its blob files are closed
  // The two blobs from SetUp are still on disk; what must be absent are the database rows that
  // would make them visible as outputs.
  expect_nothing_published();
}

TEST_F(PublicationTest, ABlobReplacedAfterPreparationStopsThePublication) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  // The same bytes under the same name, but another file.
  const fs::path path = blob(outputs[1].id);
  // The preparation keeps the old file open, so the file put next is a different one although its
  // path and bytes are the same. The write checks the file it prepared, not just the content
  // address.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(store->blobs().put("second output"));
  EXPECT_EQ(error_text(publish(write_of(std::move(*prepared)))), kConflict);
  expect_nothing_published();
}

TEST_F(PublicationTest, AnInvocationChangedSincePreparationIsNotApplied) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  Invocation changed = observed;
  // The status stays running and one unrelated field changes, which shows that the whole observed
  // invocation is compared and not its status alone. The result is false, as the stored state
  // moved on, and not an error.
  changed.narration = "still working";
  ASSERT_TRUE(store->invocations().put(pid(), changed));
  EXPECT_EQ(publish(write_of(std::move(*prepared))), false);
  EXPECT_TRUE(query(db_path(), "SELECT * FROM invocation_publications").empty());
  EXPECT_TRUE(query(db_path(), "SELECT * FROM artifacts").empty());
  EXPECT_TRUE(query(db_path(), "SELECT * FROM records").empty());
}

TEST_F(PublicationTest, RecordedOutputsOrAFailedConditionWriteNothing) {
  // One write is sent repeatedly while one condition at a time is broken and then repaired. Each
  // failed condition gives false and leaves the preparation usable, so the same write goes through
  // at the end.
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  GuardedWrite w = write_of(std::move(*prepared));
  // A record that already exists: the update condition fails after the publication's.
  ASSERT_EQ(store->guarded().write({.updates = {{"design", "d1", pid(), Value(0), std::nullopt}},
                                    .limits = {kMiB, kMiB}}),
            true);
  EXPECT_EQ(publish(w), false);
  // Removing d1 makes the creation in `w` possible again; without this the next refusals could
  // come from the record and not from the epochs under test.
  ASSERT_TRUE(store->records().remove("design", "d1"));
  // A wrong watched epoch, a wrong immutable epoch.
  const std::uint64_t epoch = watch(pid());
  // The epoch was read again after d1 was written and removed, so `epoch` is current and any other
  // number must fail. The correct value is put back before the next condition is tried.
  w.watch->epoch = epoch + 7;
  EXPECT_EQ(publish(w), false);
  w.watch->epoch = epoch;
  w.immutable = ImmutableEpochCondition{pid(), 3};
  EXPECT_EQ(publish(w), false);
  // 0 is the immutable epoch that holds for this scope: the final write keeps this condition and
  // is applied.
  w.immutable = ImmutableEpochCondition{pid(), 0};
  // Outputs already recorded for the invocation.
  ASSERT_EQ(run_sql(db_path(), "INSERT INTO invocation_outputs VALUES('" + pid() + "','" +
                                   observed.id.str() + "',0,'{}')"),
            "");
  EXPECT_EQ(publish(w), false);
  ASSERT_EQ(run_sql(db_path(), "DELETE FROM invocation_outputs"), "");
  EXPECT_TRUE(query(db_path(), "SELECT * FROM invocation_publications").empty());
  // Nothing about the write has changed since the last refusal but the removed row, so this also
  // shows that the earlier attempts left no outputs, records or status behind.
  EXPECT_EQ(publish(w), true);
}

// ---- preparation ----

TEST_F(PublicationTest, CompletionMayChangeOnlyItsOwnFields) {
  Invocation completed = completed_of(observed);
  // The command and the effect belong to the completion, like the produced ids and the fields set
  // by mark_ok. The loop below changes fields that must stay as observed.
  completed.command = std::vector<std::string>{"export"};
  completed.effect =
      vok_core::ExternalEffect{"e1", vok_core::ExternalEffectState::Confirmed, false, std::nullopt};
  EXPECT_TRUE(store->guarded().prepare_publication(pid(), observed, completed, outputs));
  for (auto change : std::vector<void (*)(Invocation&)>{
           [](Invocation& c) {
             c.input = Value{{"design", "d2"}};
           },
           [](Invocation& c) { c.action = "other"; },
           [](Invocation& c) { c.narration = "said"; },
           [](Invocation& c) { c.consumed.push_back(ArtifactId("x")); },
       }) {
    // A fresh completion for each change, so that every refusal comes from one altered field and
    // the changes do not add up.
    Invocation c = completed_of(observed);
    change(c);
    EXPECT_EQ(error_text(store->guarded().prepare_publication(pid(), observed, c, outputs)),
              kConflict);
  }
}

TEST_F(PublicationTest, PreparationRefusesABadCompletion) {
  const Invocation good = completed_of(observed);
  auto refused = [&](std::string_view project_id, const Invocation& o, const Invocation& c,
                     const std::vector<Artifact>& outs) {
    return error_text(store->guarded().prepare_publication(project_id, o, c, outs));
  };
  EXPECT_EQ(refused("", observed, good, outputs), kConflict);
  // The project id has a length limit: 129 bytes is refused just as the empty id is.
  EXPECT_EQ(refused(std::string(129, 'p'), observed, good, outputs), kConflict);
  Invocation long_id = observed;
  long_id.id = InvocationId(std::string(97, 'i'));
  EXPECT_EQ(refused(pid(), long_id, good, outputs), kConflict);
  Invocation not_running = observed;
  not_running.status = InvocationStatus::PendingApproval;
  EXPECT_EQ(refused(pid(), not_running, good, outputs), kConflict);
  Invocation failed = good;
  // A publication records success, so a completion with another status is refused, as is one that
  // carries an error text or has no finish time.
  failed.status = InvocationStatus::Failed;
  EXPECT_EQ(refused(pid(), observed, failed, outputs), kConflict);
  Invocation with_error = good;
  with_error.error = "boom";
  EXPECT_EQ(refused(pid(), observed, with_error, outputs), kConflict);
  Invocation unfinished = good;
  unfinished.finished_at.reset();
  EXPECT_EQ(refused(pid(), observed, unfinished, outputs), kConflict);
  EXPECT_EQ(refused(pid(), observed, good, {outputs[0]}), kConflict);  // count differs
  Invocation none = observed;
  // The counts agree here, zero produced ids and zero artifacts, but a publication needs at least
  // one output.
  none.mark_ok(Value());
  EXPECT_EQ(refused(pid(), observed, none, {}), kConflict);
  Invocation many = observed;
  std::vector<Artifact> many_outputs;
  // Again the counts agree, 65 and 65, so the number itself is refused. Repeating one blob is not
  // the reason: a later test prepares eight outputs that name the same blob.
  for (int i = 0; i < 65; ++i) {
    many.produced.push_back(outputs[0].id);
    many_outputs.push_back(outputs[0]);
  }
  many.mark_ok(Value());
  EXPECT_EQ(refused(pid(), observed, many, many_outputs), kConflict);
}

TEST_F(PublicationTest, PreparationRefusesBadOutputs) {
  const Invocation good = completed_of(observed);
  auto refused = [&](const std::vector<Artifact>& outs) {
    return error_text(store->guarded().prepare_publication(pid(), observed, good, outs));
  };
  auto swapped = outputs;
  // The same two artifacts in the other order: the first output must be the first produced id, so
  // a matching set of ids is not enough.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(refused(swapped), kConflict);
  auto bad = outputs;
  bad[1].name = "";
  EXPECT_EQ(refused(bad), kConflict);
  bad = outputs;
  // The name limit is inclusive: 513 bytes is refused here and 512 is accepted next.
  bad[1].name = std::string(513, 'n');
  EXPECT_EQ(refused(bad), kConflict);
  bad = outputs;
  bad[1].name = std::string(512, 'n');
  EXPECT_TRUE(store->guarded().prepare_publication(pid(), observed, good, bad));
  bad = outputs;
  bad[1].provenance = vok_core::artifact::Produced{InvocationId("another")};
  EXPECT_EQ(refused(bad), kConflict);
  bad = outputs;
  bad[1].provenance = vok_core::artifact::Ingested{"/x"};
  EXPECT_EQ(refused(bad), kConflict);
  // An id that is not a content address, even when the invocation produced it.
  Invocation upper = observed;
  // The id has the 64 characters of a content address, but in upper case. The artifact and the
  // produced list agree on it, so the refusal is about the form of the id.
  upper.produced = {outputs[0].id, ArtifactId(std::string(64, 'A'))};
  upper.mark_ok(Value());
  bad = outputs;
  bad[1].id = upper.produced[1];
  EXPECT_EQ(error_text(store->guarded().prepare_publication(pid(), observed, upper, bad)),
            kConflict);
  // Size limits are tested before any file is looked at.
  bad = outputs;
  // The real file is 13 bytes, so looking at it first would give a conflict. The too-large error
  // shows that the declared size is tested before that.
  bad[1].size = vok_store::kMaxOutputBytes + 1;
  EXPECT_EQ(refused(bad), kTooLarge);
  // Within the limit, the declared size must equal the file's: "second output" has 13 bytes, not
  // 3.
  bad[1].size = 3;  // a wrong size
  EXPECT_EQ(refused(bad), kConflict);
}

TEST_F(PublicationTest, BlobFilesMustBeSingleLinkRegularFilesOfTheirContent) {
  const ArtifactId& id = outputs[1].id;
  const fs::path root = dir / "store";
  const fs::path path = blob(id);
  const std::uint64_t size = outputs[1].size;
  // The untouched blob is accepted first, so each refusal below can be put down to the one change
  // made before it.
  ASSERT_TRUE(GuardedRecords::prepare_blob(root, id.str(), size));

  // The link lies in the same temporary directory as the store because a hard link cannot cross
  // file systems. It raises the file's link count to two, which is enough for a refusal although
  // the bytes are unchanged.
  const fs::path link = dir / "second-link";
  fs::create_hard_link(path, link);
  EXPECT_EQ(error_text(GuardedRecords::prepare_blob(root, id.str(), size)), kConflict);
  EXPECT_EQ(error_text(prepare()), kConflict);
  fs::remove(link);

  const fs::path moved = dir / "moved";
  fs::rename(path, moved);
  auto missing = GuardedRecords::prepare_blob(root, id.str(), size);
  ASSERT_FALSE(missing);
  // A missing file is reported as an Io error, unlike a file that is there but is not the expected
  // one, which is a conflict.
  EXPECT_TRUE(missing.error().is<StoreError::Io>()) << missing.error().message();
  // The target is the original file with the right bytes and a single link, so following the
  // symlink would find nothing wrong. The link itself is what must be refused.
  fs::create_symlink(moved, path);
  EXPECT_EQ(error_text(GuardedRecords::prepare_blob(root, id.str(), size)), kConflict);
  EXPECT_EQ(error_text(prepare()), kConflict);
  fs::remove(path);

  // Bytes of the right size that do not hash to the name.
  { std::ofstream(path) << std::string(size, 'z'); }
  EXPECT_EQ(error_text(GuardedRecords::prepare_blob(root, id.str(), size)), kConflict);
  fs::remove(path);
  // Puts the original file back, so the next two refusals come from the arguments, a wrong size
  // and a bad id, and the last call can succeed.
  fs::rename(moved, path);
  EXPECT_EQ(error_text(GuardedRecords::prepare_blob(root, id.str(), size + 1)), kConflict);
  // Seen from the objects directory this path leads to the store's own database, which exists. An
  // id must therefore be a content address before it is used to build a path.
  EXPECT_EQ(error_text(GuardedRecords::prepare_blob(root, "../meta.db", size)), kConflict);
  auto prepared = GuardedRecords::prepare_blob(root, id.str(), size);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->verify());
}

TEST_F(PublicationTest, InvocationTextsAreLimitedTo131072Bytes) {
  // An observed and a completed invocation whose completed text has exactly `length` bytes.
  auto sized = [&](std::size_t length) {
    // Measures the completed text with an empty pad, then fills the rest: each x adds exactly one
    // byte, as it needs no escaping in JSON. Both invocations get the same input, since a
    // completion may not change it.
    Invocation o = observed;
    Invocation c = completed_of(o);
    c.input = Value{{"pad", ""}};
    const std::size_t base = vok_core::json::to_text(c)->size();
    o.input = c.input = Value{{"pad", std::string(length - base, 'x')}};
    EXPECT_EQ(vok_core::json::to_text(c)->size(), length);
    return std::pair{o, c};
  };
  auto [over_o, over_c] = sized(131073);
  EXPECT_EQ(error_text(store->guarded().prepare_publication(pid(), over_o, over_c, outputs)),
            kTooLarge);

  auto [o, c] = sized(131072);
  // The write compares the stored invocation with the observed one, so the padded version must be
  // in the store before it can be published.
  ASSERT_TRUE(store->invocations().put(pid(), o));
  observed = o;
  auto prepared = store->guarded().prepare_publication(pid(), o, c, outputs);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The limit is inclusive: 131072 bytes is prepared, published and loaded back, while 131073 was
  // refused above.
  EXPECT_EQ(prepared->completed_json.size(), 131072u);
  EXPECT_EQ(publish(write_of(std::move(*prepared))), true);
  auto loaded = store->guarded().load_publication(pid(), observed.id.str());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->invocation, c);
}

TEST_F(PublicationTest, TheOutputValueIsLimitedTo131072Bytes) {
  Invocation c = completed_of(observed);
  c.output = Value(std::string(131072 - 2, 'o'));  // the quotes make it exactly the limit
  auto prepared = store->guarded().prepare_publication(pid(), observed, c, outputs);
  // The completed text holds the output too and so passes the limit first.
  EXPECT_EQ(error_text(prepared), kTooLarge);
  c.output = Value(std::string(1000, 'o'));
  prepared = store->guarded().prepare_publication(pid(), observed, c, outputs);
  ASSERT_TRUE(prepared);
  // 1000 letters and the two quotes of the JSON string.
  EXPECT_EQ(prepared->output_len, 1002u);
}

TEST_F(PublicationTest, TheInvocationAndOutputTextsShareOneMebibyte) {
  // Eight outputs naming the first blob, each padded through its metadata, so that the
  // observed, completed and output texts together come to exactly `total` bytes.
  constexpr std::size_t kOutputs = 8;
  Invocation completed = observed;
  // Repeated ids are allowed, so one small blob can back eight outputs while their metadata
  // supplies the bytes.
  completed.produced.assign(kOutputs, outputs[0].id);
  completed.mark_ok(Value{{"files", kOutputs}});
  auto padded = [&](std::size_t total) {
    Artifact base = outputs[0];
    base.meta = Value("");
    const std::size_t empty = vok_core::json::to_text(base)->size();
    const std::size_t rest = total - vok_core::json::to_text(observed)->size() -
                             vok_core::json::to_text(completed)->size();
    std::vector<Artifact> outs(kOutputs, base);
    for (std::size_t i = 0; i < kOutputs; ++i) {
      // The first seven texts get an equal share and the last takes the remainder: a rest of 8001
      // gives seven of 1000 and one of 1001. The completed text holds eight 64-character ids, so
      // each share stays under 131072 bytes and it is the shared total that is tested.
      const std::size_t size =
          i + 1 < kOutputs ? rest / kOutputs : rest - (kOutputs - 1) * (rest / kOutputs);
      // The empty text already counts the two quotes of the metadata string, so each m adds
      // exactly one byte.
      outs[i].meta = Value(std::string(size - empty, 'm'));
      EXPECT_EQ(vok_core::json::to_text(outs[i])->size(), size);
    }
    return outs;
  };
  auto fits = store->guarded().prepare_publication(pid(), observed, completed, padded(kMiB));
  ASSERT_TRUE(fits) << fits.error().message();
  // Adds up the texts that the preparation really holds, which proves that the accepted case lies
  // exactly on the limit and not just under it.
  std::size_t sum = fits->observed_json.size() + fits->completed_json.size();
  for (const auto& [artifact, text] : fits->outputs) sum += text.size();
  EXPECT_EQ(sum, kMiB);
  EXPECT_EQ(error_text(
                store->guarded().prepare_publication(pid(), observed, completed, padded(kMiB + 1))),
            kTooLarge);
}

// ---- the write's own checks ----

TEST_F(PublicationTest, TheWriteChecksHandleRecordsAndLimits) {
  // Builds a new preparation for each case, as the write takes it over. The edit runs last, so it
  // can change the limits, the watch or the published keys after the updates are in place.
  auto with = [&](auto edit, std::vector<RecordUpdate> updates) {
    auto prepared = prepare();
    EXPECT_TRUE(prepared);
    GuardedWrite w = write_of(std::move(*prepared));
    w.updates = std::move(updates);
    edit(w);
    return error_text(store->guarded().write(w));
  };
  const auto update = design_update();
  auto other = update;
  other.push_back({"design", "d2", pid(), Value(2), std::nullopt});

  // Another handle's publication.
  EXPECT_EQ(with([](GuardedWrite& w) { ++w.publication->prepared.store; }, update), kConflict);
  // There must be one prepared blob for each output; here two outputs are left with one blob.
  EXPECT_EQ(with([](GuardedWrite& w) { w.publication->prepared.blobs.pop_back(); }, update),
            kConflict);
  EXPECT_EQ(with([](GuardedWrite& w) { w.publication->published.clear(); }, update), kConflict);
  EXPECT_EQ(with(
                [](GuardedWrite& w) {
                  // The keys are too many and also repeated; a single repeated key is tried on its
                  // own further down.
                  w.publication->published.assign(65, {"design", "d1"});
                },
                update),
            kConflict);
  // The limits a caller may set are bounded themselves: this is refused although the data would
  // fit easily.
  EXPECT_EQ(with([](GuardedWrite& w) { w.limits.max_total_bytes = kMiB + 1; }, update), kTooLarge);
  EXPECT_EQ(with([](GuardedWrite& w) { w.limits.max_items = 129; }, update), kTooLarge);
  // Two outputs and one update need an item limit above three.
  EXPECT_EQ(with([](GuardedWrite& w) { w.limits.max_items = 3; }, update), kTooLarge);
  // The publication's own texts count towards the write's total, and together with the record they
  // do not fit in 600 bytes.
  EXPECT_EQ(with([](GuardedWrite& w) { w.limits.max_total_bytes = 600; }, update), kTooLarge);
  EXPECT_EQ(with(
                [](GuardedWrite& w) {
                  w.publication->published.push_back({"design", "d1"});
                },
                update),
            kConflict);
  EXPECT_EQ(with(
                [](GuardedWrite& w) {
                  // A published key must name one of the write's own updates, and no update here
                  // creates d9.
                  w.publication->published = {{"design", "d9"}};
                },
                update),
            kConflict);
  // The update carries an expected old value, so it would replace a record and not create one.
  EXPECT_EQ(with([](GuardedWrite&) {}, {{"design", "d1", pid(), Value(1), Value(0)}}), kConflict);
  EXPECT_EQ(with([](GuardedWrite& w) { w.watch->kinds.clear(); }, update), kConflict);
  // The watch gives the publication its scope: a publication without one is refused.
  EXPECT_EQ(with([](GuardedWrite& w) { w.watch.reset(); }, update), kConflict);
  // A scope that is not the project nor its root.
  EXPECT_EQ(with([](GuardedWrite& w) { w.watch->scope = "elsewhere"; },
                 {{"design", "d1", "elsewhere", Value(1), std::nullopt}}),
            kConflict);
  // Items outside the publication scope.
  EXPECT_EQ(with([](GuardedWrite&) {}, {{"design", "d1", "elsewhere", Value(1), std::nullopt}}),
            kConflict);
  expect_nothing_published();

  // Two outputs and two updates make four, and as above the limit must be larger than that count:
  // 4 is refused and 5 is accepted.
  EXPECT_EQ(with([](GuardedWrite& w) { w.limits.max_items = 4; }, other), kTooLarge);
  // Comes after the check that nothing was published, because this write is no longer refused and
  // can complete the invocation.
  EXPECT_EQ(with([](GuardedWrite& w) { w.limits.max_items = 5; }, other), "(no error)");
}

TEST_F(PublicationTest, APublicationBelongsToTheHandleThatPreparedIt) {
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  // A second handle on the same directory sees the same data but has its own identity, and the
  // identity decides who may write a preparation.
  auto guarded = Store::open_guarded(dir / "store");
  ASSERT_TRUE(guarded) << guarded.error().message();
  EXPECT_NE(guarded->identity(), store->identity());
  EXPECT_EQ(error_text(guarded->guarded().write(write_of(std::move(*prepared)))), kConflict);
  expect_nothing_published();
}

// ---- scopes and loading ----

TEST_F(PublicationTest, TheRootOfTheProjectChainIsAPublicationScope) {
  Project root = Project::create("root", "t");
  ASSERT_TRUE(store->projects().put(root));
  project = std::move(project).with_parent(root.id);
  ASSERT_TRUE(store->projects().put(project));
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  // The scope is the parent, not the project that owns the invocation. This is accepted because
  // the parent has no parent of its own and so is the top of the chain.
  ASSERT_EQ(publish(write_in(std::move(*prepared), root.id.str())), true);
  auto loaded = store->guarded().load_publication(pid(), observed.id.str());
  ASSERT_TRUE(loaded && *loaded) << error_text(loaded);
  ASSERT_TRUE((*loaded)->published);
  EXPECT_EQ((*loaded)->published->scope, root.id.str());

  // Once the project is no longer in that chain, the records are left out.
  project.parent.reset();
  ASSERT_TRUE(store->projects().put(project));
  // Whether the scope still covers the project is decided again at each load. The invocation and
  // its artifacts belong to the project itself and are returned either way.
  loaded = store->guarded().load_publication(pid(), observed.id.str());
  ASSERT_TRUE(loaded && *loaded) << error_text(loaded);
  EXPECT_FALSE((*loaded)->published);
  EXPECT_EQ((*loaded)->artifacts, outputs);
  EXPECT_EQ((*loaded)->invocation.status, InvocationStatus::Ok);
}

TEST_F(PublicationTest, AChainOfMoreThanEightProjectsNeverReachesItsTop) {
  // project -> 7 ancestors: the eighth project read is the root and matches.
  std::vector<Project> chain;
  for (int i = 0; i < 8; ++i) chain.push_back(Project::create("p" + std::to_string(i), "t"));
  ASSERT_TRUE(store->projects().put(chain[0]));
  for (int i = 1; i < 8; ++i) {
    // chain[0] is the top and chain[7] the lowest; each project names the one before it as its
    // parent.
    chain[i] = std::move(chain[i]).with_parent(chain[i - 1].id);
    ASSERT_TRUE(store->projects().put(chain[i]));
  }
  auto attempt = [&](const Project& top) {
    auto prepared = prepare();
    EXPECT_TRUE(prepared);
    return publish(write_in(std::move(*prepared), top.id.str()));
  };
  // The project and chain[7] down to chain[0] make nine, one more than is read, so the top is not
  // reached. The refusal leaves the invocation running, which the second attempt needs.
  project = std::move(project).with_parent(chain[7].id);  // nine projects from the top
  ASSERT_TRUE(store->projects().put(project));
  EXPECT_EQ(error_text(attempt(chain[0])), kConflict);
  // Skipping chain[7] leaves the project and chain[6] down to chain[0], exactly eight, and the top
  // is the last one read.
  project.parent = chain[6].id;  // eight projects
  ASSERT_TRUE(store->projects().put(project));
  EXPECT_EQ(attempt(chain[0]), true);
}

TEST_F(PublicationTest, AParentCycleNeverMatches) {
  Project a = Project::create("a", "t");
  Project b = Project::create("b", "t");
  // The chain runs from the project to a, to b and back to a, so it has no project without a
  // parent.
  a.parent = b.id;
  b.parent = a.id;
  project.parent = a.id;
  for (const Project* p : {&a, &b, &project}) {
    // The text is placed between single quotes in the statement, which works because none of these
    // projects holds a quote character.
    const std::string json = *vok_core::json::to_text(*p);
    ASSERT_EQ(run_sql(db_path(), "INSERT OR REPLACE INTO projects(id, created_at, json) VALUES('" +
                                     p->id.str() + "','x','" + json + "')"),
              "");
  }
  auto prepared = prepare();
  ASSERT_TRUE(prepared);
  // The scope a does lie on the project's chain, but it is not a root, and the bounded walk ends
  // without finding one.
  EXPECT_EQ(error_text(publish(write_in(std::move(*prepared), a.id.str()))), kConflict);
}

// Starts where the main path ends: the invocation is completed and d1 is published. The tests then
// change the stored rows directly or through the store and look at what loading makes of them.
class PublishedTest : public PublicationTest {
 protected:
  void SetUp() override {
    PublicationTest::SetUp();
    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    ASSERT_EQ(publish(write_of(std::move(*prepared))), true);
  }
  std::string load_error() {
    return error_text(store->guarded().load_publication(pid(), observed.id.str()));
  }
  std::string sql(const std::string& text) { return run_sql(db_path(), text); }
};

TEST_F(PublishedTest, LoadingAfterAPublishedRecordChangedIsAConflict) {
  EXPECT_EQ(load_error(), "(no error)");
  // An ordinary guarded update is allowed to change a published record. Loading then refuses,
  // because the record no longer holds what was published.
  ASSERT_EQ(store->guarded().write(
                {.updates = {{"design", "d1", pid(), Value(5), Value{{"title", "exported"}}}},
                 .limits = {kMiB, kMiB}}),
            true);
  EXPECT_EQ(load_error(), kConflict);
}

TEST_F(PublishedTest, LoadingNothingGivesNone) {
  auto none = store->guarded().load_publication(pid(), "no-such-invocation");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The invocation exists and is published, but under another project. Both ids must match, and a
  // miss is an empty result, not an error.
  none = store->guarded().load_publication("other-project", observed.id.str());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(PublishedTest, StoredRowsThatDisagreeAreRefused) {
  // The text is still valid JSON and the status is still ok, yet the action differs from what was
  // published. The replacement is undone next, which shows that this difference alone caused the
  // conflict.
  ASSERT_EQ(sql("UPDATE invocations SET json=replace(json,'design.export','design.other')"), "");
  EXPECT_EQ(load_error(), kConflict);
  ASSERT_EQ(sql("UPDATE invocations SET json=replace(json,'design.other','design.export')"), "");
  EXPECT_EQ(load_error(), "(no error)");

  // Just the status column changes and the JSON text still says ok. The failure comes back as a
  // Sqlite error, unlike the conflicts around it.
  ASSERT_EQ(sql("UPDATE invocations SET status='running'"), "");
  auto no_row = store->guarded().load_publication(pid(), observed.id.str());
  ASSERT_FALSE(no_row);
  EXPECT_TRUE(no_row.error().is<StoreError::Sqlite>()) << no_row.error().message();
  ASSERT_EQ(sql("UPDATE invocations SET status='ok'"), "");

  // There are still two rows, but their ordinals are 0 and 5; loading requires them to run on from
  // 0 without a gap.
  ASSERT_EQ(sql("UPDATE invocation_outputs SET ordinal=5 WHERE ordinal=1"), "");
  EXPECT_EQ(load_error(), kConflict);
  ASSERT_EQ(sql("UPDATE invocation_outputs SET ordinal=1 WHERE ordinal=5"), "");
  // A trailing space leaves the parsed value the same, so the outputs are compared by their exact
  // text.
  ASSERT_EQ(sql("UPDATE invocation_outputs SET json=json||' ' WHERE ordinal=1"), "");
  EXPECT_EQ(load_error(), kConflict);
  ASSERT_EQ(sql("UPDATE invocation_outputs SET json=rtrim(json) WHERE ordinal=1"), "");
  // Left for last, as the row is not put back: one output remains where the invocation produced
  // two.
  ASSERT_EQ(sql("DELETE FROM invocation_outputs WHERE ordinal=1"), "");
  EXPECT_EQ(load_error(), kConflict);
}

TEST_F(PublishedTest, OversizedOrMalformedPublicationRows) {
  // zeroblob(n) in hex is n pairs of zeros, and replacing each pair gives n letters. Adding 131072
  // of them takes the text over its limit and also breaks the JSON, so the too-large error shows
  // that the size is tested before parsing.
  ASSERT_EQ(sql("UPDATE invocations SET json=json||replace(hex(zeroblob(131072)),'00','x')"), "");
  EXPECT_EQ(load_error(), kTooLarge);
  // The invocation row is still oversized here, yet the malformed publication row is what gets
  // reported, so that row is judged first. Three elements do not read as a publication; the four
  // used next do.
  ASSERT_EQ(sql("UPDATE invocation_publications SET json='[\"s\",\"i\",[]]'"), "");
  auto malformed = store->guarded().load_publication(pid(), observed.id.str());
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().is<StoreError::Json>()) << malformed.error().message();
  ASSERT_EQ(sql("UPDATE invocation_publications SET json='[\"s\",\"i\",[],[]]'"), "");
  EXPECT_EQ(load_error(), kConflict);  // no published record
  // 1048577 letters, one byte above the mebibyte that a publication row may hold.
  ASSERT_EQ(sql("UPDATE invocation_publications SET json=replace(hex(zeroblob(1048577)),'00','x')"),
            "");
  EXPECT_EQ(load_error(), kTooLarge);
}

}  // namespace
