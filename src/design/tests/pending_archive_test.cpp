// The pending archive state: its stored form, staging a step's nodes through the record
// source (bounded, idempotent, refused whole), completing the archive with every refusal,
// and the read budget of verified reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vok_core/project.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/pending_archive/pending_archive.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_pending_archive_test {

namespace cs = vok_design::core_source;
namespace am = vok_design::auth_map;
namespace archive = vok_design::archive;
namespace history = vok_design::history;
using vok_design::pending_archive::ArchiveBatch;
using vok_design::pending_archive::ArchiveVerification;
using vok_design::pending_archive::PendingArchive;

// Exercises the pending archive state against a real store in a temporary directory. A plan made
// from a manifest yields a checkpoint, and preparing a step yields the next checkpoint together
// with the nodes to store. Staging writes those nodes under the project's guard, and each new node
// moves the archive epoch. Completion returns the staged root only when the checkpoint, the
// verification, the epoch and the stored nodes all agree, so the cases add these one at a time.
// Reads made for verification are charged against a running total.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// A legacy project on a fresh store, with its guard held.
struct Legacy {
  // The members depend on their order. Each is built from those above it, and destruction runs in
  // reverse, so the guard is released first and the directory goes last.
  vok_test::TempDir tmp;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(tmp / "store"));
  std::shared_ptr<const cs::Engine> engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  std::string p = [this] {
    auto project = vok_core::Project::create("p", "t");
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and this lambda returns
    // a string.
    EXPECT_TRUE(store->projects().put(project));
    return project.id.str();
  }();
  cs::CoreSource source = *cs::CoreSource::create(engine, p);
  vok_design::atomic::ProjectLock guard = *source.lock_project(p);

  Legacy() {
    // The record marks the project as legacy. It is stored as base64 text in a JSON string and
    // written after the members are built, so the guard is already held.
    const std::string format = *cs::encode_format({1, p, cs::RecordFormatKind::legacy});
    EXPECT_TRUE(store->records().put(cs::kFormatKind, *cs::record_id({p}), p,
                                     vok_core::json::Value(vok_net::base64(format))));
  }
};

history::Receipt receipt() {
  history::Receipt r;
  r.command_id = "c1";
  r.document_id = "d1";
  r.revision = 1;
  // Each digest repeats its own letter, so exchanging two of them changes the receipt.
  r.request_digest = std::string(64, 'a');
  r.document_digest = std::string(64, 'b');
  r.history_digest = std::string(64, 'c');
  r.actor = vok_design::model::Actor{vok_design::model::actors::Person{}};
  r.action.value = history::actions::Apply{0, 1};
  return r;
}

ArchiveBatch leaves(const std::string& project, int count) {
  ArchiveBatch out;
  for (int i = 0; i < count; ++i) {
    // The number in the key gives each leaf its own address. The same project and count give the
    // same batch again, which the repeated staging relies on.
    auto e = *am::encode(am::Node{am::Node::Leaf{
        am::Key{project, "doc", am::Namespace::node, "n" + std::to_string(i)}, "v"}});
    out.emplace(e.address, e.bytes);
  }
  return out;
}

TEST(DesignPendingArchive, StoredForm) {
  const std::string d(64, 'd');
  // The checkpoint holds the version, the manifest digest, no base root, no staged root, and entry
  // 0 as the next one.
  const PendingArchive none{d, {1, d, std::nullopt, std::nullopt, 0}, std::nullopt};
  const std::string text = *vok_core::json::to_text(none);
  EXPECT_EQ(text,
            R"({"manifest_digest":")" + d + R"(","checkpoint":{"version":1,"manifest_digest":")" +
                d +
                R"(","base_root":null,"staged_root":null,"next_entry":0},"verification":null})");
  EXPECT_EQ(*vok_design::model::read_strict<PendingArchive>(text), none);
  const std::string without = R"({"manifest_digest":")" + d +
                              R"(","checkpoint":{"version":1,"manifest_digest":")" + d +
                              R"(","next_entry":0}})";
  // Absent values are written as null, but the reader also takes a missing key for them, both
  // inside the checkpoint and beside it.
  EXPECT_EQ(*vok_design::model::read_strict<PendingArchive>(without), none);
  // The unknown key is reported before the empty checkpoint is looked at.
  EXPECT_EQ(error_of(vok_design::model::read_strict<PendingArchive>(
                R"({"other":1,"manifest_digest":"x","checkpoint":{}})")),
            "unknown field `other`, expected one of `manifest_digest`, `checkpoint`, "
            "`verification`");
  EXPECT_EQ(error_of(vok_design::model::read_strict<ArchiveVerification>(R"({"epoch":1})")),
            "missing field `checkpoint`");
}

TEST(DesignPendingArchive, StagingNodes) {
  Legacy l;
  const ArchiveBatch batch = leaves(l.p, 512);
  ASSERT_TRUE(vok_design::pending_archive::stage_archive_nodes(l.source, l.guard, l.p, batch))
      << error_of(vok_design::pending_archive::stage_archive_nodes(l.source, l.guard, l.p, batch));
  // The epoch counts stored nodes: 512 new leaves move it from 0 to 512.
  EXPECT_EQ(*l.source.archive().epoch(l.p), 512u);
  // Again: nothing stored twice, nothing refused.
  EXPECT_TRUE(vok_design::pending_archive::stage_archive_nodes(l.source, l.guard, l.p, batch));
  EXPECT_EQ(*l.source.archive().epoch(l.p), 512u);
  // 512 nodes is the most one batch may hold. The limit counts the batch, although all but one of
  // these are stored already.
  EXPECT_EQ(error_of(vok_design::pending_archive::stage_archive_nodes(l.source, l.guard, l.p,
                                                                      leaves(l.p, 513))),
            "Archive batch exceeds its record limit");

  // One node that is not its address's: nothing of the batch is stored.
  ArchiveBatch mixed = leaves(l.p, 2);
  auto lone =
      *am::encode(am::Node{am::Node::Leaf{am::Key{l.p, "doc", am::Namespace::page, "x"}, "v"}});
  // The key is the address the bytes must match, and one added space is enough to break that.
  mixed.emplace(lone.address, lone.bytes + " ");
  mixed.emplace(std::string(64, '0'), lone.bytes);
  EXPECT_FALSE(vok_design::pending_archive::stage_archive_nodes(l.source, l.guard, l.p, mixed));
  EXPECT_EQ(*l.source.archive().epoch(l.p), 512u);
}

TEST(DesignPendingArchive, CompletingTheArchive) {
  Legacy l;
  auto manifest = *archive::TransactionManifest::create(
      l.p, "d1", receipt(),
      history::ClaimSet{history::IdentityClaim{history::IdentityKind::node, "n1"}});
  auto plan = *archive::ArchivePlan::of(manifest);
  // Begins without a base root, as for an archive that holds nothing yet.
  auto start = *plan.begin(std::nullopt);
  // The outer optional is set and the inner one is empty: there is an archive, but it has no root.
  // This differs from passing std::nullopt, where there is no archive state at all.
  const std::optional<std::optional<std::string>> empty_archive{std::optional<std::string>()};
  auto complete = [&](const std::optional<PendingArchive>& pending) {
    return vok_design::pending_archive::completed_archive_root(l.source, l.p, empty_archive,
                                                               pending, manifest);
  };

  // With no archive, no pending state and no manifest there is nothing to complete, and that is a
  // success with no root. A manifest without pending state is refused.
  EXPECT_EQ(*vok_design::pending_archive::completed_archive_root(l.source, l.p, std::nullopt,
                                                                 std::nullopt, std::nullopt),
            std::nullopt);
  EXPECT_EQ(error_of(vok_design::pending_archive::completed_archive_root(
                l.source, l.p, std::nullopt, std::nullopt, manifest)),
            "Pending archive state is inconsistent");
  EXPECT_EQ(error_of(complete(std::nullopt)), "Pending archive state is inconsistent");
  // The checkpoint is still the starting one, so the manifest's claim has not been worked through.
  PendingArchive pending{plan.manifest_digest(), start, std::nullopt};
  EXPECT_EQ(error_of(complete(pending)), "Archive preparation is incomplete");

  // The outer value is the result and the inner one an optional step, hence two dereferences.
  // Preparing only computes the nodes; it stores none.
  auto step = **plan.prepare_step(
      start, vok_design::pending_archive::read_archive_for_verification(l.source, l.p));
  pending.checkpoint = step.checkpoint;
  EXPECT_EQ(error_of(complete(pending)), "Archive verification is incomplete");
  // Epoch 0 is right while nothing is stored, so this passes the epoch check and fails only at
  // reading the root.
  pending.verification = ArchiveVerification{0, step.checkpoint};
  // Verified, but its nodes are not stored yet: the root is unavailable.
  EXPECT_EQ(error_of(complete(pending)), "Completed archive root is unavailable");
  ASSERT_TRUE(vok_design::pending_archive::stage_archive_nodes(l.source, l.guard, l.p, step.nodes));
  // Storing moved the epoch past the verification's.
  EXPECT_EQ(error_of(complete(pending)), "Archive verification changed");
  // The verification counts only for the epoch it was made at, so it is renewed after the nodes
  // are stored.
  pending.verification->epoch = *l.source.archive().epoch(l.p);
  auto root = complete(pending);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, step.checkpoint.staged_root);
  auto older = pending;
  // A current epoch is not enough: the verified checkpoint must also be the pending one.
  older.verification->checkpoint = start;
  EXPECT_EQ(error_of(complete(older)), "Archive verification changed");
}

TEST(DesignPendingArchive, ReadBudget) {
  const std::string node(100, 'n');
  am::NodeReader read =
      [&](std::string_view address) -> vok_design::Result<std::optional<std::string>> {
    if (address == "absent") return std::optional<std::string>();
    if (address == "broken") return vok_design::fail("Runtime store changed");
    return std::optional<std::string>(node);
  };
  // The budget counts upwards to the limit. This read of a 100-byte node costs 612, that is 512
  // more than its length, and lands exactly on the limit, which is allowed.
  std::uint64_t budget = vok_design::pending_archive::kMostVerificationBytes - 612;
  EXPECT_EQ(**vok_design::pending_archive::read_archive_with_budget(read, "a", budget), node);
  EXPECT_EQ(budget, vok_design::pending_archive::kMostVerificationBytes);
  EXPECT_EQ(error_of(vok_design::pending_archive::read_archive_with_budget(read, "a", budget)),
            "Verification exceeds limits");
  // A refused read leaves the total as it was.
  EXPECT_EQ(budget, vok_design::pending_archive::kMostVerificationBytes);
  // A node that is absent can still be looked up with the budget used up.
  EXPECT_EQ(*vok_design::pending_archive::read_archive_with_budget(read, "absent", budget),
            std::nullopt);
  EXPECT_EQ(error_of(vok_design::pending_archive::read_archive_with_budget(read, "broken", budget)),
            "Runtime store changed");
  // Adding 612 here would wrap around to 601, far below the limit, so the sum must be checked for
  // overflow.
  std::uint64_t huge = UINT64_MAX - 10;
  EXPECT_EQ(error_of(vok_design::pending_archive::read_archive_with_budget(read, "a", huge)),
            "Verification exceeds limits");
  EXPECT_EQ(huge, UINT64_MAX - 10);
}

}  // namespace design_pending_archive_test
