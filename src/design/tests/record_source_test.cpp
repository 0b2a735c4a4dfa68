// The record source's operations for the transaction engine: the guard (the project lock
// with the store's workspace fence) taken, refused as busy and re-proved; the workspace made,
// opened and held to its identity; the point format check; the archive epoch; archive nodes
// stored within their limits, refused by format, and read back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vok_core/hash.hpp"
#include "vok_core/project.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/auth_map/auth_map.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_record_source_test {

namespace cs = vok_design::core_source;
namespace am = vok_design::auth_map;
using vok_core::Project;
using vok_design::core_source::RecordWriteError;

// Gives an empty string on success, so comparing with an expected message also fails when the call
// wrongly succeeds. It needs an error whose message is a method; lock errors carry it as a field,
// so the tests read those directly.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// Members are initialized in the order declared, and each uses the one before: the root needs the
// folder, the store needs the root, the engine needs the store. Reordering them would read a
// member before it is built. Destruction runs the other way, so the fixture drops its engine and
// store before the folder.
struct Fixture {
  vok_test::TempDir tmp;
  std::filesystem::path root = tmp / "store";
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(root));
  std::shared_ptr<const cs::Engine> engine = std::make_shared<const cs::Engine>(
      cs::Engine::create(store, vok_runtime::engine::Registry{}));
  // Numbers the project names p1, p2 and so on, so that two projects in one test differ by name.
  int made = 0;

  std::string project(std::optional<std::string> parent = std::nullopt) {
    Project p = Project::create("p" + std::to_string(++made), "t");
    // The parent has to be set before the put below, since the stored record is what a source
    // later reads ownership from.
    if (parent) p = std::move(p).with_parent(vok_core::ProjectId(*parent));
    EXPECT_TRUE(store->projects().put(p));
    return p.id.str();
  }
  cs::CoreSource source(const std::string& project) const {
    auto made_source = cs::CoreSource::create(engine, project);
    // Throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one. The exception ends the test at once.
    if (!made_source) throw std::runtime_error(made_source.error().message());
    return std::move(*made_source);
  }
  // Writes the format record straight into the store, past the source under test. The record id
  // depends on the project alone, so a second call for the same project replaces the kind. A
  // failed ASSERT here leaves this function, not the test that called it.
  void format(const std::string& p, cs::RecordFormatKind kind) const {
    const std::string bytes = *cs::encode_format({1, p, kind});
    ASSERT_TRUE(store->records().put(cs::kFormatKind, *cs::record_id({p}), p,
                                     vok_core::json::Value(vok_net::base64(bytes))));
  }
};

// The number goes into the key and the size sets the length of the value. Two leaves of equal size
// therefore differ by key alone, which is enough to give them different addresses.
am::Encoded leaf(const std::string& project, int n, std::size_t size = 8) {
  return *am::encode(am::Node{
      am::Node::Leaf{am::Key{project, "doc", am::Namespace::receipt, "r" + std::to_string(n)},
                     std::string(size, 'v')}});
}

// Builds leaves r0 to r(count - 1) under their own addresses. The same arguments give the same
// batch again, so a larger batch contains a smaller one of the same leaf size.
cs::ArchiveNodes nodes(const std::string& project, int count, std::size_t size = 8) {
  cs::ArchiveNodes out;
  for (int i = 0; i < count; ++i) {
    auto e = leaf(project, i, size);
    out.emplace(e.address, e.bytes);
  }
  return out;
}

TEST(DesignRecordSource, GuardIsTakenOnceAndProved) {
  Fixture s;
  const std::string p = s.project();
  const std::string q = s.project();
  cs::CoreSource source = s.source(p);
  {
    // The inner block bounds the guard's life: leaving it releases the project lock and the fence,
    // which the last check of the test depends on.
    auto guard = source.lock_project(p);
    ASSERT_TRUE(guard) << guard.error().message;
    EXPECT_TRUE(guard->fence().has_value());
    EXPECT_TRUE(source.verify_guard(p, *guard)) << source.verify_guard(p, *guard).error().message();
    // Another holder, in this process or another: busy at once.
    auto second = source.lock_project(p);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_busy());
    // Another project waits for the same store fence.
    auto other = s.source(q).lock_project(q);
    // The lock of q itself is free here. What is held is the fence, shared by the whole store, so
    // one guard keeps out the guards of other projects as well.
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is_busy());
    // This source was made for p, so a question about q is refused by identity, although the guard
    // passed in is a valid one for p.
    EXPECT_EQ(error_of(source.verify_guard(q, *guard)), "Project identity changed");
  }
  // Released with both locks: taken again.
  EXPECT_TRUE(source.lock_project(p));
}

TEST(DesignRecordSource, BusyFenceLeavesNoProjectLock) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  auto fence = s.store->try_workspace_fence();  // the store's own fence, held elsewhere
  ASSERT_TRUE(fence) << fence.error().message();
  auto guard = source.lock_project(p);
  // The project lock was free, so the fence alone makes this fail, and the failure must still
  // count as busy.
  ASSERT_FALSE(guard);
  EXPECT_TRUE(guard.error().is_busy());
  // Taking the bare project lock succeeds only if the failed attempt above gave it back. A lock
  // left behind would keep the project busy after the fence is free again.
  EXPECT_TRUE(vok_design::atomic::try_project_lock(source.lock_directory(), p));
}

TEST(DesignRecordSource, GuardRefusals) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  // A lock on the right project but taken directly, without the fence that lock_project adds.
  // Holding the project lock alone is not proof enough.
  auto bare = vok_design::atomic::try_project_lock(source.lock_directory(), p);
  ASSERT_TRUE(bare);
  EXPECT_EQ(error_of(source.verify_guard(p, *bare)), "Workspace fence is missing");
  // This lock lacks the fence too, yet the mismatch is what is reported: the lock's project is
  // compared before the fence is looked for.
  auto another = vok_design::atomic::try_project_lock(source.lock_directory(), "another");
  ASSERT_TRUE(another);
  EXPECT_EQ(error_of(source.verify_guard(p, *another)), "Project lock does not match");
  auto invalid = source.lock_project("not the owner");
  ASSERT_FALSE(invalid);
  // A wrong project is not a matter of waiting, so it must not look busy to a caller that tries
  // again on busy.
  EXPECT_FALSE(invalid.error().is_busy());
  EXPECT_EQ(invalid.error().message, "Project identity changed");
}

TEST(DesignRecordSource, PointFormatCheck) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  auto guard = source.lock_project(p);
  ASSERT_TRUE(guard);
  // The same guard is used through three states of the record: absent, legacy, then v2. The format
  // is read anew on each call, so the answer follows the store and not what was true when the
  // guard was taken.
  EXPECT_EQ(error_of(source.verify_v2_format(p, *guard)), "Point design format is missing");
  s.format(p, cs::RecordFormatKind::legacy);
  EXPECT_EQ(error_of(source.verify_v2_format(p, *guard)), "Point design format changed");
  s.format(p, cs::RecordFormatKind::v2);
  EXPECT_TRUE(source.verify_v2_format(p, *guard));
}

TEST(DesignRecordSource, ArchiveNodesByFormat) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  auto guard = source.lock_project(p);
  ASSERT_TRUE(guard);
  const auto three = nodes(p, 3);
  // A project with no archive nodes has epoch 0, which is a value and not an error.
  EXPECT_EQ(*source.archive().epoch(p), 0u);
  auto refused = source.archive().put(*guard, p, three);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            RecordWriteError::rejected("Legacy archive staging requires an initialized format"));
  EXPECT_EQ(refused.error().message(),
            "Record write rejected: Legacy archive staging requires an initialized format");
  EXPECT_EQ(source.archive().put_v2(*guard, p, three).error(),
            RecordWriteError::rejected("Point design format is missing"));

  s.format(p, cs::RecordFormatKind::legacy);
  ASSERT_TRUE(source.archive().put(*guard, p, three));
  // The epoch grows by the number of nodes newly stored: three here. Putting the same three again
  // adds none, so it stays at 3.
  EXPECT_EQ(*source.archive().epoch(p), 3u);
  ASSERT_TRUE(source.archive().put(*guard, p, three));  // the same again: harmless
  EXPECT_EQ(*source.archive().epoch(p), 3u);
  for (const auto& [key, bytes] : three) EXPECT_EQ(*source.archive().read(p, key), bytes);
  auto reader = source.archive().manifest_reader(p);
  ASSERT_TRUE(reader);
  EXPECT_EQ(*(*reader)(three.begin()->first), three.begin()->second);
  // A well-formed address that was never stored reads as nullopt inside a successful result, so a
  // caller can tell absence from failure.
  EXPECT_EQ(*(*reader)(leaf(p, 99).address), std::nullopt);
  EXPECT_EQ(source.archive().put_v2(*guard, p, three).error(),
            RecordWriteError::rejected("Point design format changed"));

  // A node under another node's key is refused before anything is stored.
  cs::ArchiveNodes wrong = nodes(p, 1);
  // Stores the bytes of leaf 51 under the address of leaf 50. Each is valid alone; only
  // recomputing the address from the bytes shows that they do not belong together.
  wrong.emplace(leaf(p, 50).address, leaf(p, 51).bytes);
  EXPECT_EQ(source.archive().put(*guard, p, wrong).error(),
            RecordWriteError::rejected("Archive node does not match its address"));
  EXPECT_EQ(*source.archive().epoch(p), 3u);
}

TEST(DesignRecordSource, ArchiveNodesOfAPointProject) {
  Fixture s;
  const std::string q = s.project();
  cs::CoreSource point = s.source(q);
  auto qguard = point.lock_project(q);
  ASSERT_TRUE(qguard);
  s.format(q, cs::RecordFormatKind::v2);
  // The mirror of the legacy project: put serves the legacy format and put_v2 the point format,
  // and each refuses the other's project.
  EXPECT_EQ(point.archive().put(*qguard, q, nodes(q, 1)).error(),
            RecordWriteError::rejected("Legacy archive staging is unavailable for this format"));
  ASSERT_TRUE(point.archive().put_v2(*qguard, q, nodes(q, 2)));
  EXPECT_EQ(*point.archive().epoch(q), 2u);
}

TEST(DesignRecordSource, PointArchiveLimits) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  auto guard = source.lock_project(p);
  ASSERT_TRUE(guard);
  s.format(p, cs::RecordFormatKind::v2);
  EXPECT_EQ(source.archive().put_v2(*guard, p, nodes(p, 513)).error(),
            RecordWriteError::rejected("Archive batch exceeds its record limit"));
  // The refused batch of 513 held valid nodes, so an epoch still at 0 shows that the count is
  // checked before the first one is stored.
  EXPECT_EQ(*source.archive().epoch(p), 0u);
  ASSERT_TRUE(source.archive().put_v2(*guard, p, nodes(p, 512)));
  EXPECT_EQ(*source.archive().epoch(p), 512u);

  // The byte count is summed before any node is decoded: 4 MiB passes it (and the junk is
  // then refused as a node), one byte more does not.
  auto junk = [](std::uint64_t total) {
    cs::ArchiveNodes out;
    // Four parts, with the remainder on the last: 4,194,305 gives three of 1,048,576 bytes and one
    // of 1,048,577. Four nodes stay far below the record limit, so only the byte limit can be met.
    const std::uint64_t each = total / 4;
    for (int i = 0; i < 4; ++i)
      out.emplace(std::string(64, static_cast<char>('a' + i)),
                  std::string(each + (i == 3 ? total % 4 : 0), 'x'));
    return out;
  };
  EXPECT_EQ(source.archive().put_v2(*guard, p, junk(4'194'304)).error(),
            RecordWriteError::rejected("Invalid archive node address or size"));
  EXPECT_EQ(source.archive().put_v2(*guard, p, junk(4'194'305)).error(),
            RecordWriteError::rejected("Archive batch exceeds its byte limit"));
}

TEST(DesignRecordSource, Workspace) {
  Fixture s;
  const std::string top = s.project();
  const std::string child = s.project(top);
  // The source is made for the child but locks and opens the parent: a child's records belong to
  // the project at the top, and that is the identity the source accepts.
  cs::CoreSource source = s.source(child);
  EXPECT_FALSE(source.workspace().open(top));  // nothing made yet
  auto guard = source.lock_project(top);
  ASSERT_TRUE(guard);
  auto made = source.workspace().create(*guard, top);
  ASSERT_TRUE(made) << made.error().message();
  // The workspace and the folder above it are open to their owner alone, whatever the process's
  // umask would have given.
  EXPECT_EQ(vok_test::mode_of(s.root / "workspaces" / top), 0700u);
  EXPECT_EQ(vok_test::mode_of(s.root / "workspaces"), 0700u);
  auto opened = source.workspace().open(top);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(source.workspace().verify(top, *opened));
  EXPECT_TRUE(source.workspace().create(*guard, top));  // there already

  // Re-created under the same path: another folder.
  std::filesystem::rename(s.root / "workspaces" / top, s.root / "workspaces" / "old");
  // The first folder is renamed, not removed, so its inode stays in use and the new folder cannot
  // be given the same one. The path is equal again, and only the folder's identity tells them
  // apart.
  std::filesystem::create_directory(s.root / "workspaces" / top);
  EXPECT_EQ(error_of(source.workspace().verify(top, *opened)), "Project workspace changed");

  // While the guard is held, the store cannot move the project under another parent.
  const std::string above = s.project();
  Project p = **s.store->projects().get(top);
  p.parent = vok_core::ProjectId(above);
  auto moved = s.store->projects().put(p);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "project storage is busy; try again");
  // Once it is released and the project moved, the source refuses the old binding.
  guard = vok_core::Expected<vok_design::atomic::ProjectLock, vok_design::atomic::LockError>(
      std::unexpect, vok_design::atomic::LockError::busy());
  ASSERT_TRUE(s.store->projects().put(p));
  // The project now has a parent, so it is no longer the top one this source was bound to when
  // made. The source keeps its binding and refuses; opening the workspace, which takes no guard,
  // refuses in the same way.
  auto again = source.lock_project(top);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Project ownership changed");
  EXPECT_EQ(error_of(source.workspace().open(top)), "Project ownership changed");
}

TEST(DesignRecordSource, TurnRecords) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  // A turn without a record is an empty result, while an identity with a line break is an error
  // before any lookup.
  EXPECT_EQ(*source.turns().read_v2(p, "turn 1"), std::nullopt);
  EXPECT_EQ(error_of(source.turns().read_v2(p, "a\nb")), "Invalid turn identity");
  // The record id is made from the project and a key derived from the turn. The value is stored as
  // base64, and read_v2 must return the decoded bytes.
  const std::string key = *cs::turn_record_key("turn 1");
  ASSERT_TRUE(s.store->records().put(cs::kTurnKind, *cs::record_id({p, key}), p,
                                     vok_core::json::Value(vok_net::base64("{}"))));
  EXPECT_EQ(*source.turns().read_v2(p, "turn 1"), "{}");
}

TEST(DesignRecordSource, TurnLeases) {
  Fixture s;
  const std::string p = s.project();
  cs::CoreSource source = s.source(p);
  vok_design::core_source::TurnOwner owner;
  {
    auto lease = source.turns().lease("turn 1");
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(lease->identity_text(), cs::turn_lease_identity(p, "turn 1"));
    // Spells out the derivation, since the lease file's name depends on it. The zero byte keeps
    // the parts separate: without it "ab" with "c" and "a" with "bc" would give one digest. It is
    // built by count because a "\0" literal would append nothing.
    EXPECT_EQ(lease->identity_text(),
              "turn-" + vok_core::hash::sha256_hex(p + std::string(1, '\0') + "turn 1"));
    EXPECT_TRUE(source.turns().lease("turn 1").error().is_busy());
    auto described = source.turns().v2_owner(p, "turn 1", *lease);
    ASSERT_TRUE(described) << described.error().message();
    // Copied out of the block so that the description outlives the lease, as a recorded owner
    // would after its process lets go.
    owner = *described;
    EXPECT_EQ(owner.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(owner.lease);
    ASSERT_TRUE(owner.lease_identity);
    EXPECT_EQ(error_of(source.turns().v2_owner(p, "turn 2", *lease)), "Turn lease does not match");
    // The lease fits neither this turn nor the one above, but the malformed identity is reported
    // first.
    EXPECT_EQ(error_of(source.turns().v2_owner(p, "a\nb", *lease)), "Invalid turn identity");
    // While the lease is held, its owner is alive.
    EXPECT_TRUE(std::holds_alternative<cs::probe::Alive>(source.turns().probe("turn 1", owner)));
  }
  // Free and the very file recorded: taken over.
  auto probed = source.turns().probe_v2(p, "turn 1", owner);
  ASSERT_TRUE(std::holds_alternative<cs::probe::Reclaimed>(probed));
  // The Reclaimed result itself holds the lease, so the turn is busy for as long as that value
  // lives. Overwriting it below gives the lease up.
  EXPECT_TRUE(source.turns().lease("turn 1").error().is_busy());
  probed = cs::probe::Gone{};  // released

  // The lease file was replaced since it was recorded.
  const auto file = s.root / "design-locks" /
                    (vok_design::atomic::hash(cs::turn_lease_identity(p, "turn 1")) + ".lock");
  std::filesystem::rename(file, s.root / "kept");  // the old file stays: a new inode
  auto failed = source.turns().probe("turn 1", owner);
  // The lease at this path is free, but its file is not the one the owner recorded. That proves
  // nothing about the old owner, so the probe must fail and not report it gone.
  ASSERT_TRUE(std::holds_alternative<cs::probe::Failed>(failed));
  EXPECT_EQ(std::get<cs::probe::Failed>(failed).message,
            "Turn lease changed; recovery needs review");

  // Without a lease, the recorded process decides.
  const vok_design::core_source::TurnOwner here{
      static_cast<std::uint32_t>(::getpid()), vok_runtime::process::own_start(), false, {}};
  EXPECT_TRUE(std::holds_alternative<cs::probe::Alive>(source.turns().probe("turn 3", here)));
  auto earlier = here;
  // Same process id, start time one less: it stands for an earlier process whose id was used
  // again. The id alone would call it alive; the start time shows that the recorded one is gone.
  earlier.start = *here.start - 1;
  EXPECT_TRUE(std::holds_alternative<cs::probe::Gone>(source.turns().probe("turn 3", earlier)));
  // The same living process, but asked for a project that is not the source's: the probe fails
  // before the process is considered.
  EXPECT_TRUE(std::holds_alternative<cs::probe::Failed>(source.turns().probe_v2("x", "t", here)));
}

}  // namespace design_record_source_test
