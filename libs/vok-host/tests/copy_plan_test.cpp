// The copy's changes since the last settled copy, the plan of a transfer, the paths both
// sides changed, and the deletion of one path by an incoming transfer.
#include "vok_host/copy/plan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::copy {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// Scans the named paths as they stand on disk now, so edits made after this call count as changes
// against the result. The scan is dereferenced unchecked: name only paths it can read.
Manifest settled(const fs::path& root, const Paths& paths) {
  return *scan(root, paths);
}

TEST(CopyChanges, EachPathInOneListAndTheBytesToSend) {
  vok_test::TempDir dir;
  const auto root = dir.path();
  dir.write("same", "s");
  dir.write("mode", "m");
  dir.write("content", "old");
  dir.write("linked", "l");
  dir.write("folder", "f");
  dir.write("gone", "g");
  const Manifest last = settled(root, {"same", "mode", "content", "linked", "folder", "gone"});
  ::chmod((root / "mode").c_str(), 0600);
  dir.write("content", "newer");
  fs::remove(root / "linked");
  fs::create_symlink("same", root / "linked");
  // "folder" starts as a plain file and must go before a directory can take its name. The
  // comparison then reports the old file as deleted and "folder/inner" as added.
  fs::remove(root / "folder");
  dir.write("folder/inner", "ii");
  fs::remove(root / "gone");
  dir.write("new", "nnn");
  // An empty directory appears in none of the lists below.
  fs::create_directory(root / "empty");
  auto c = changes(root, last);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->changed, (Paths{"content", "linked"}));
  EXPECT_EQ(c->added, (Paths{"folder/inner", "new"}));
  EXPECT_EQ(c->deleted, (Paths{"folder", "gone"}));
  EXPECT_EQ(c->modes, (Paths{"mode"}));
  // "newer" is 5 bytes, the link that replaced a file adds 0, "ii" 2 and "nnn" 3. The path whose
  // mode alone changed adds nothing.
  EXPECT_EQ(c->bytes, 5u + 0u + 2u + 3u);
  // The four lists merged in sorted order, 2 + 2 + 2 + 1 = 7 paths; the untouched "same" is
  // missing.
  EXPECT_EQ(c->all(),
            (Paths{"content", "folder", "folder/inner", "gone", "linked", "mode", "new"}));
  // No copy yet: everything is added.
  auto first = changes(root, Manifest{});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, select(root)->bytes);
  EXPECT_EQ(first->added, select(root)->paths);
}

// The bytes this process has read so far ("rchar" of /proc/self/io).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line of the file is a name ending in a colon and a number, so extraction in pairs stays
  // aligned.
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Each comparison reads every file of the last copy again, even one whose stat is as it was.
TEST(CopyChanges, EveryComparisonReadsEveryFileAgain) {
  vok_test::TempDir dir;
  const auto root = dir.path();
  // 4 MiB, far more than the small reads of /proc/self/io that the counter also includes.
  constexpr std::size_t kSize = 4u << 20;
  dir.write("big.bin", std::string(kSize, 'b'));
  const Manifest last = settled(root, {"big.bin"});
  // The second round would expose a comparison that reuses what the first one read.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t before = bytes_read();
    auto c = changes(root, last);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->all().empty());
    // A lower bound, because the counter covers the whole process. It counts bytes returned by
    // read calls, so data served from the page cache counts too.
    EXPECT_GE(bytes_read() - before, kSize);
  }
}

// The paths of the last copy are compared before the folder's walk is answered: when both
// fail, the error is the path's.
TEST(CopyChanges, ALastCopysPathFailsBeforeTheWalk) {
  vok_test::TempDir dir;
  Manifest last;
  // This key climbs out of the root, and the root passed below does not exist, so both steps have
  // a reason to fail.
  last.entries["../outside"] = Entry{};
  auto c = changes(dir.path() / "missing", last);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("`../outside`: ")) << c.error().message();
}

TEST(CopyChanges, PlansKeepBackWhatBothSidesChanged) {
  vok_test::TempDir dir;
  const auto root = dir.path();
  for (const char* p : {"a", "b", "c", "d"}) dir.write(p, p);
  const Manifest last = settled(root, {"a", "b", "c", "d"});
  dir.write("a", "a2");    // changed here only
  dir.write("b", "b2");    // changed here, changed there
  fs::remove(root / "c");  // deleted here, changed there
  fs::remove(root / "d");  // deleted on both sides
  // The last argument names the paths changed on the other side. A local change or deletion found
  // there is kept back, even "d", which both sides deleted.
  auto plan = plan_send(root, last, {"b", "c", "d"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->send, (Paths{"a"}));
  EXPECT_TRUE(plan->delete_.empty());
  EXPECT_EQ(plan->kept_back, (Paths{"b", "c", "d"}));
  auto alone = plan_send(root, last, {});
  EXPECT_EQ(alone->send, (Paths{"a", "b"}));
  EXPECT_EQ(alone->delete_, (Paths{"c", "d"}));
  const Changes theirs{
      .changed = {"b", "c"}, .added = {}, .deleted = {"d"}, .modes = {}, .bytes = 0};
  // Unlike the plan above, "d" is left out here: deleted on both sides, it leaves nothing to
  // disagree about. "a" is absent because only this side changed it.
  EXPECT_EQ(*both_changed(root, theirs, last), (Paths{"b", "c"}));
}

TEST(CopyRemove, DeletesFilesAndLinksKeepingTheVersionAndRefusesTheRest) {
  vok_test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  dir.write("a/b/c.txt", "c");
  dir.write("a/keep.txt", "k");
  Paths kept;
  const Keeper keep = [&](const std::string& p) -> Status {
    kept.push_back(p);
    return {};
  };
  EXPECT_EQ(remove(root, "a/b/c.txt", keep), true);
  EXPECT_EQ(kept, (Paths{"a/b/c.txt"}));
  // Deleting the last file in "a/b" removes that emptied folder too, while "a" stays because it
  // still holds keep.txt.
  EXPECT_FALSE(fs::exists(root / "a/b"));
  EXPECT_TRUE(fs::exists(root / "a"));
  // A path that is already gone answers false rather than an error.
  EXPECT_EQ(remove(root, "missing", keep), false);
  EXPECT_EQ(remove(root, "a", keep).error(), "it is a folder here");
  EXPECT_EQ(remove(root, ".git/config", keep).error(), "`.git` is taken only with the first copy");
  fs::create_symlink("a/keep.txt", root / "l");
  // Cleared so that the check after the link's removal speaks for the link alone: the keeper is
  // not called for it, and its target survives.
  kept.clear();
  EXPECT_EQ(remove(root, "l", keep), true);
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(fs::exists(root / "a/keep.txt"));
  const Keeper refuse = [](const std::string&) -> Status {
    return std::unexpected(HostError("disk full"));
  };
  // The keeper runs before the deletion, so its failure stops the removal and the file remains.
  EXPECT_EQ(remove(root, "a/keep.txt", refuse).error(),
            "its version here could not be kept: disk full");
  EXPECT_TRUE(fs::exists(root / "a/keep.txt"));
  EXPECT_EQ(remove(root, "a/keep.txt", keep), true);
  EXPECT_FALSE(fs::exists(root / "a"));
  // With "a" and the link gone the root is empty, yet the clearing of emptied parents stops below
  // it.
  EXPECT_TRUE(fs::exists(root));
}

TEST(CopyRecords, ChangesAndAppliedInTheirJson) {
  // The text lacks "bytes", and a missing member is refused rather than read as 0.
  EXPECT_FALSE(
      vok_core::json::from_text<Changes>(R"({"changed":[],"added":[],"deleted":[],"modes":[]})"));
  auto applied = vok_core::json::from_text<Applied>(
      R"({"written":[],"deleted":[],"refused":[["a","it is a folder here"]]})");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->refused,
            (std::vector<std::pair<std::string, std::string>>{{"a", "it is a folder here"}}));
  EXPECT_EQ(*vok_core::json::to_text(*applied),
            R"({"written":[],"deleted":[],"refused":[["a","it is a folder here"]]})");
}

}  // namespace
}  // namespace vok_host::copy
