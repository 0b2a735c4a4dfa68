// Folder snapshots on real trees: the walk, copies and the comparison, the saved form,
// captures and recently written files.
#include "vok_runtime/folder/snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vok_runtime::folder;
using std::chrono::seconds;

// Sorts the paths, since the order in which a folder's entries are listed is unspecified and the
// expected lists are written in alphabetical order.
std::vector<std::string> paths_of(const Files& files) {
  std::vector<std::string> paths;
  for (const auto& [path, seen] : files) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Moves the file's modification time by `by`, keeping its content.
void touch(const fs::path& file, seconds by) {
  fs::last_write_time(file, fs::last_write_time(file) + by);
}

// The project and the copies live in two separate temporary folders. If the copies folder lay
// inside the project, or the project inside it, Before::take would make no copies and the tests on
// earlier versions would have nothing to compare.
struct SnapshotTest : ::testing::Test {
  vok_test::TempDir project;
  vok_test::TempDir work;
  // Only names the folder: nothing in the fixture creates it before Before::take is given the
  // path.
  fs::path copies() const { return work / "before"; }
};

TEST_F(SnapshotTest, TheWalkSkipsHiddenAndToolFoldersAndLinks) {
  // Ten files are written and three come back. The hidden file .env is listed although hidden
  // folders are skipped, and src/node_modules shows that the tool folders are skipped at any
  // depth, not just at the top.
  for (const char* path : {"a.txt", ".env", "src/b/c.txt", ".git/config", ".venv/x", "venv/x",
                           "target/x", "__pycache__/x", "node_modules/x", "src/node_modules/y"})
    project.write(path, "x");
  // If links were followed, a.txt would appear again as link.txt, and src/b/c.txt again as
  // linked-folder/b/c.txt.
  fs::create_symlink(project / "a.txt", project / "link.txt");
  fs::create_symlink(project / "src", project / "linked-folder");
  auto found = files(project.path());
  EXPECT_EQ(paths_of(found), (std::vector<std::string>{".env", "a.txt", "src/b/c.txt"}));
  const Seen seen = std::find_if(found.begin(), found.end(), [](const auto& e) {
                      return e.first == "a.txt";
                    })->second;
  EXPECT_EQ(seen.len, 1u);
  const auto mtime = fs::last_write_time(project / "a.txt");
  // The file clock may count from another epoch than the system clock, so the time is converted
  // with to_sys before its nanoseconds are counted. modified_ns therefore counts from the Unix
  // epoch.
  EXPECT_EQ(seen.modified_ns, static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                                      .count()));
}

TEST_F(SnapshotTest, TheWalkStopsAfterTwentyThousandEntries) {
  const fs::path many = project / "many";
  fs::create_directories(many);
  // With the folder itself there are 20,011 entries, 11 more than the walk examines, so 11 of the
  // 20,010 files stay out of the result. Empty files are enough because the limit counts entries,
  // not bytes.
  for (int i = 0; i < 20'010; ++i) {
    const int fd = ::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // The folder "many" itself is the first entry examined.
  EXPECT_EQ(files(project.path()).size(), 19'999u);
}

TEST_F(SnapshotTest, ChangesAreFoundAndEarlierVersionsHandedOver) {
  project.write("same.txt", "same");
  project.write("touched.txt", "touched");
  project.write("edited.txt", "first");
  project.write("dir/gone.txt", "gone");
  const Before before = Before::take(project.path(), copies());
  EXPECT_EQ(before.copied.size(), 4u);
  EXPECT_EQ(vok_test::read_file(copies() / "dir/gone.txt"), "gone");

  // The time moves but the bytes stay, and the file must not be listed as changed below. A newer
  // time alone is no change when there is a copy to compare with.
  touch(project / "touched.txt", seconds(5));
  // The new text is also longer (7 bytes instead of 5), so the edit doesn't depend on the two
  // writes getting different modification times.
  project.write("edited.txt", "second!");
  fs::remove(project / "dir/gone.txt");
  project.write("new.txt", "new");

  const Kept kept = before.changed(project.path());
  EXPECT_EQ(kept.changed, (std::vector<std::string>{"edited.txt", "new.txt"}));
  EXPECT_EQ(kept.removed, (std::vector<std::string>{"dir/gone.txt"}));
  EXPECT_TRUE(kept.no_copy.empty());
  // Only files that existed at the snapshot have an earlier version. new.txt is listed as changed,
  // yet it appears neither here nor in no_copy.
  std::vector<vok_tools::ProducedArtifact> expected = {
      vok_tools::ProducedArtifact::before(vok_core::ArtifactKind::Fixed::Blob, "edited.txt",
                                          "first"),
      vok_tools::ProducedArtifact::before(vok_core::ArtifactKind::Fixed::Blob, "dir/gone.txt",
                                          "gone"),
  };
  std::vector<vok_tools::ProducedArtifact> got = kept.before;
  auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
  std::sort(got.begin(), got.end(), by_path);
  std::sort(expected.begin(), expected.end(), by_path);
  EXPECT_EQ(got, expected);
  // "dir/gone.txt" sorts before "edited.txt", so index 0 is the removed file. Its name is the last
  // part of the path, without the folder.
  EXPECT_EQ(got[0].name, "gone.txt");
  EXPECT_TRUE(got[0].pre_change);
}

TEST_F(SnapshotTest, WithoutCopiesChangedAndRemovedFilesHaveNone) {
  project.write("a.txt", "a");
  project.write("b.txt", "b");
  // Copies inside the project folder: no copies, and the copies folder is left as it is.
  project.write("keep/old", "old");
  // The snapshot still records the files when copying is refused, which is why the same object can
  // find changes further down.
  const Before inside = Before::take(project.path(), project / "keep");
  EXPECT_TRUE(inside.copied.empty());
  EXPECT_EQ(vok_test::read_file(project / "keep/old"), "old");
  // The project inside the copies folder: the same.
  EXPECT_TRUE(Before::take(project.path(), project.path().parent_path()).copied.empty());

  fs::remove(project / "a.txt");
  // Without a copy there is no content to compare, but the length goes from 1 to 2.
  project.write("b.txt", "bb");
  const Kept kept = inside.changed(project.path());
  EXPECT_EQ(kept.changed, (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ(kept.removed, (std::vector<std::string>{"a.txt"}));
  // A removed file without a copy is listed here as well as a changed one. The list is sorted
  // first because its order follows the walk.
  auto no_copy = kept.no_copy;
  std::sort(no_copy.begin(), no_copy.end());
  EXPECT_EQ(no_copy, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_TRUE(kept.before.empty());
}

TEST_F(SnapshotTest, AtMostFiftyEarlierVersionsAreHandedOver) {
  for (int i = 0; i < 60; ++i) project.write("f" + std::to_string(i), "v1");
  const Before before = Before::take(project.path(), copies());
  for (int i = 0; i < 60; ++i) project.write("f" + std::to_string(i), "v2!");
  const Kept kept = before.changed(project.path());
  EXPECT_EQ(kept.changed.size(), 60u);
  // These two sizes are asserted rather than expected because the loops below index into both
  // lists. Together they account for all 60 changed files: 50 + 10.
  ASSERT_EQ(kept.before.size(), 50u);
  ASSERT_EQ(kept.no_copy.size(), 10u);
  // In snapshot order: the first 50 walked files, then the rest without copies.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(kept.before[i].path, before.files[i].first);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(kept.no_copy[i], before.files[50 + i].first);
}

TEST_F(SnapshotTest, AFileAboveTheCopyLimitIsSeenButNotCopied) {
  const fs::path big = project / "big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The length is 268,435,457 bytes, one more than 256 MiB.
    ASSERT_EQ(::ftruncate(fd, (256ll << 20) + 1), 0);  // sparse: costs no disk
    ::close(fd);
  }
  project.write("small.txt", "s");
  const Before before = Before::take(project.path(), copies());
  EXPECT_EQ(before.files.size(), 2u);
  EXPECT_EQ(before.copied, (std::set<std::string>{"small.txt"}));
  // Same content, later time, as with touched.txt in the earlier test, but here the file counts as
  // changed: with no copy to compare against, the recorded length and time decide.
  touch(big, seconds(3));
  const Kept kept = before.changed(project.path());
  EXPECT_EQ(kept.changed, (std::vector<std::string>{"big.bin"}));
  EXPECT_EQ(kept.no_copy, (std::vector<std::string>{"big.bin"}));
}

TEST_F(SnapshotTest, SavedSnapshotsLoadBackEqual) {
  project.write("x/y.txt", "y");
  const Before before = Before::take(project.path(), copies());
  const fs::path saved = work / "before.json";
  ASSERT_TRUE(before.save(saved).has_value());
  EXPECT_EQ(Before::load(saved), before);

  // The time is above 2^53, so its final 1 would be lost if the number passed through a double on
  // its way to or from the file.
  Before tiny{{{"a b", Seen{3, 1700000000000000001}}}, "/c", {"a b"}};
  ASSERT_TRUE(tiny.save(saved).has_value());
  // Compares the exact bytes, so the order of the keys and the form of each file, a pair of path
  // and record, belong to the saved format.
  EXPECT_EQ(
      vok_test::read_file(saved),
      R"({"files":[["a b",{"len":3,"modified_ns":1700000000000000001}]],"copies":"/c","copied":["a b"]})");

  EXPECT_FALSE(Before::load(work / "missing.json").has_value());
  // Valid JSON, but without the "copied" key: an incomplete snapshot is refused as a whole, not
  // filled in with defaults.
  work.write("broken.json", R"({"files":[],"copies":"/c"})");
  EXPECT_FALSE(Before::load(work / "broken.json").has_value());
  work.write("broken.json", "{not json");
  EXPECT_FALSE(Before::load(work / "broken.json").has_value());
}

TEST_F(SnapshotTest, CapturesAreBoundedAndContained) {
  project.write("out/log.txt", "0123456789");
  // The limit is inclusive: ten bytes pass a limit of 10. With a limit of 9 the read fails instead
  // of returning the first nine bytes.
  EXPECT_EQ(read_capture(project.path(), "out/log.txt", 10).value(), "0123456789");
  EXPECT_EQ(read_capture(project.path(), "out/log.txt", 9).error().message(),
            "io: file exceeds the capture limit");
  vok_test::TempDir elsewhere;
  elsewhere.write("secret", "s");
  fs::create_symlink(elsewhere.path(), project / "away");
  // The target exists and its single byte is within the limit, so the refusal comes from the link
  // leading out of the project.
  EXPECT_FALSE(read_capture(project.path(), "away/secret", 10).has_value());
  EXPECT_FALSE(read_capture(project.path(), "../secret", 10).has_value());
}

TEST_F(SnapshotTest, WrittenSinceListsNewestFirst) {
  project.write("old.txt", "o");
  project.write("b.txt", "bb");
  project.write("a.txt", "aaa");
  // The reference time is read from a file, so the times set below are exact offsets from it,
  // whatever the system clock says.
  const auto now = fs::last_write_time(project / "a.txt");
  fs::last_write_time(project / "old.txt", now - std::chrono::hours(2));
  // Both files now have the same time, and the tie is expected to come out with a.txt ahead of
  // b.txt. The numbers listed beside the paths are lengths in bytes.
  fs::last_write_time(project / "b.txt", now);
  const auto since = std::chrono::file_clock::to_sys(now - std::chrono::hours(1));
  using Listed = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(written_since(project.path(),
                          std::chrono::time_point_cast<std::chrono::system_clock::duration>(since)),
            (Listed{{"a.txt", 3}, {"b.txt", 2}}));
  EXPECT_TRUE(
      written_since(project.path(), std::chrono::system_clock::now() + std::chrono::hours(1))
          .empty());
}

TEST_F(SnapshotTest, WrittenSinceAlsoListsTheChangedFilesItIsGiven) {
  project.write("old.txt", "o");
  project.write("kept.txt", "kk");
  const auto now = fs::last_write_time(project / "kept.txt");
  fs::last_write_time(project / "old.txt", now - std::chrono::hours(2));
  // kept.txt is now the oldest file and the start time below lies in the future, so only the given
  // list can bring it in. missing.txt is on that list too, but is left out because no such file
  // exists.
  fs::last_write_time(project / "kept.txt", now - std::chrono::hours(3));
  const std::vector<std::string> changed{"kept.txt", "missing.txt"};
  using Listed = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(written_since(project.path(), std::chrono::system_clock::now() + std::chrono::hours(1),
                          changed),
            (Listed{{"kept.txt", 2}}));
}

}  // namespace
