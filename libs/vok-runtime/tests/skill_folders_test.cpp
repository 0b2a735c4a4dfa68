// Installed skill package folders: writing a release folder (owner-only, through a staging
// folder, never over an existing one), every refusal of the verification, the operation
// lock, receipts and the folders discovery reads.
#include "vok_runtime/skills/packages/folders.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skill_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::skills::packages {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::refusal_of;
using testing::report_package;
using testing::SkillEngine;

// Drives the release-folder functions against real scratch directories: `prepare` writes a package
// below the packages folder, `verify` compares it with the package, and `lock`, `receipts` and
// `directories` cover the steps around them. Most tests call `child_directory` first, because the
// later calls take its result as the packages folder. Tests that need receipts or discovery use a
// SkillEngine, whose store and folders share one root. Refusals are mostly compared as exact text,
// so a reworded message breaks these tests. The helper here collects names starting with
// `.stage-`, which shows whether a write left its staging folder behind.
std::vector<std::string> stage_folders(const fs::path& packages) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(packages))
    if (entry.path().filename().string().starts_with(".stage-"))
      found.push_back(entry.path().filename().string());
  return found;
}

TEST(SkillFolders, PrepareWritesOwnerOnlyReleaseFolder) {
  vok_test::TempDir dir;
  const auto packages = *child_directory(dir.path(), kPackagesFolder);
  EXPECT_EQ(mode_of(packages), 0700u);
  const auto package = report_package();
  const auto digest = prepare(package, packages);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, testing::digest_of(package));
  // The folder is named by the digest alone; id and version play no part in the path.
  const fs::path release_folder = packages / *digest;
  // A skill's name becomes a folder and the keys of its `files` become paths inside it, so
  // "ref/notes.md" of skill "report" lands at "report/ref/notes.md".
  EXPECT_EQ(vok_test::read_file(release_folder / "report/SKILL.md"),
            package.skills[0].files.at("SKILL.md"));
  EXPECT_EQ(vok_test::read_file(release_folder / "report/ref/notes.md"), "Notes.\n");
  // The "ref" folder exists just because a file key contains a slash, so its mode is checked apart
  // from the release and skill folders.
  for (const fs::path& folder :
       {release_folder, release_folder / "report", release_folder / "report/ref"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  EXPECT_EQ(mode_of(release_folder / "report/SKILL.md"), 0600u);
  EXPECT_TRUE(stage_folders(packages).empty());
  EXPECT_TRUE(verify(package, release_folder));
}

TEST(SkillFolders, PrepareAcceptsExistingFolderWithoutWriting) {
  vok_test::TempDir dir;
  const auto packages = *child_directory(dir.path(), kPackagesFolder);
  const auto package = report_package();
  const auto digest = *prepare(package, packages);
  struct stat before {};
  ASSERT_EQ(::stat((packages / digest / "report/SKILL.md").c_str(), &before), 0);
  ASSERT_TRUE(prepare(package, packages));
  struct stat after {};
  ASSERT_EQ(::stat((packages / digest / "report/SKILL.md").c_str(), &after), 0);
  // A replaced file would normally have a new inode, while one rewritten in place keeps its inode
  // but gets a new modification time. Comparing the inode and the nanosecond part of the time
  // covers both ways of writing.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(stage_folders(packages).empty());

  // An existing folder that does not verify is refused and left as it is.
  vok_test::write_file(packages / digest / "report/extra.md", "x");
  EXPECT_EQ(refusal_of(prepare(package, packages)),
            "Skill package has unowned files; local data was preserved");
  EXPECT_TRUE(fs::exists(packages / digest / "report/extra.md"));
}

// The stale folder stands for a write that stopped halfway. The next `prepare` must succeed beside
// it and must neither reuse nor delete it, so the half-written text is still there afterwards.
TEST(SkillFolders, LeftoverStagingFolderDoesNotStopTheNextWrite) {
  vok_test::TempDir dir;
  const auto packages = *child_directory(dir.path(), kPackagesFolder);
  const fs::path stale = packages / ".stage-00000000-0000-4000-8000-000000000000";
  fs::create_directories(stale / "report");
  vok_test::write_file(stale / "report/SKILL.md", "half");
  EXPECT_TRUE(prepare(report_package(), packages));
  EXPECT_EQ(vok_test::read_file(stale / "report/SKILL.md"), "half");
}

// Applies one change to a freshly prepared folder per case and compares the refusal. The messages
// fall into groups: additions are unowned files or directories, a missing file makes the package
// incomplete, and altered content or a changed kind of entry counts as changed files.
TEST(SkillFolders, VerifyRefusesEveryTampering) {
  // `what` is printed when a case fails; it takes no part in the check.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> tamper;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"extra file", [](const fs::path& f) { vok_test::write_file(f / "report/extra.md", "x"); },
       "Skill package has unowned files; local data was preserved"},
      {"extra top-level file", [](const fs::path& f) { vok_test::write_file(f / "x.md", "x"); },
       "Skill package has unowned files; local data was preserved"},
      {"extra empty folder", [](const fs::path& f) { fs::create_directory(f / "report/empty"); },
       "Skill package has unowned directories; local data was preserved"},
      {"edited file",
       [](const fs::path& f) { vok_test::write_file(f / "report/ref/notes.md", "Other.\n"); },
       "Skill package files changed; local data was preserved"},
      {"deleted file", [](const fs::path& f) { fs::remove(f / "report/ref/notes.md"); },
       "Skill package is incomplete; existing data was preserved"},
      {"file replaced by a link to an identical file",
       [](const fs::path& f) {
         // The copy lies beside the release folder, so it is not itself an unowned file. Its text
         // equals the original, so a check that read through the link would find nothing wrong;
         // the refusal has to come from the entry being a link.
         vok_test::write_file(f / "../copy.md", "Notes.\n");
         fs::remove(f / "report/ref/notes.md");
         fs::create_symlink(f / "../copy.md", f / "report/ref/notes.md");
       },
       "Skill package files changed; local data was preserved"},
      {"folder replaced by a link",
       [](const fs::path& f) {
         // The real folder moves out and stays reachable through the link, so
         // "report/ref/notes.md" still resolves to the right text. Again just the kind of entry
         // differs.
         fs::rename(f / "report/ref", f / "../ref-copy");
         fs::create_directory_symlink(f / "../ref-copy", f / "report/ref");
       },
       "Skill package files changed; local data was preserved"},
      {"named pipe in place of a file",
       [](const fs::path& f) {
         // Opening a pipe for reading normally blocks until a writer appears. A verification that
         // opened it that way would hang here instead of returning a refusal.
         fs::remove(f / "report/ref/notes.md");
         ::mkfifo((f / "report/ref/notes.md").c_str(), 0600);
       },
       "Skill package files changed; local data was preserved"},
      {"file over 64 KiB",
       [](const fs::path& f) {
         // 64 KiB is 65536 bytes, so this file is one byte over. The refusal is the same as for an
         // edited file.
         vok_test::write_file(f / "report/ref/notes.md", std::string(65537, 'a'));
       },
       "Skill package files changed; local data was preserved"},
  };
  // Each case gets its own scratch directory, because some of them also leave entries outside the
  // release folder, such as "copy.md" and "ref-copy".
  for (const auto& c : cases) {
    vok_test::TempDir dir;
    const auto packages = *child_directory(dir.path(), kPackagesFolder);
    const auto package = report_package();
    const fs::path folder = packages / *prepare(package, packages);
    c.tamper(folder);
    EXPECT_EQ(refusal_of(verify(package, folder)), c.message) << c.what;
  }
}

TEST(SkillFolders, RedirectedFoldersAreRefused) {
  SkillEngine fixture;
  const auto packages = *child_directory(fixture.root(), kPackagesFolder);
  const auto package = report_package();
  const auto digest = *prepare(package, packages);

  // A release folder that is a link to a correct copy.
  const fs::path copy = fixture.root() / "copy";
  // The correct folder is moved and then linked back under its digest. Its contents would still
  // verify, so the refusals below rest on the link alone.
  fs::rename(packages / digest, copy);
  fs::create_directory_symlink(copy, packages / digest);
  EXPECT_EQ(refusal_of(release(fixture.engine, digest)), std::string(kRedirected));
  EXPECT_EQ(refusal_of(verify(package, packages / digest)), std::string(kRedirected));
  // Writing again does not go through the link nor replace it.
  EXPECT_EQ(refusal_of(prepare(package, packages)), std::string(kRedirected));

  // A store whose packages folder is a link.
  SkillEngine other;
  // `other` has no packages folder yet, so the link can take that name. `release` and
  // `child_directory` must both refuse it, although it leads to a real directory.
  fs::create_directory_symlink(packages, other.packages());
  EXPECT_EQ(refusal_of(release(other.engine, digest)), std::string(kRedirected));
  EXPECT_EQ(refusal_of(child_directory(other.root(), kPackagesFolder)), std::string(kRedirected));
  // A text that is not a digest names no folder.
  EXPECT_EQ(refusal_of(release(fixture.engine, "../copy")), std::string(kRedirected));
  // A missing release folder is an I/O error.
  const auto missing = release(fixture.engine, std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<AgentError::Io>());
}

TEST(SkillFolders, ChildDirectoryRefusesFilesAndLinks) {
  vok_test::TempDir dir;
  dir.write("file", "x");
  EXPECT_EQ(refusal_of(child_directory(dir.path(), "file")), std::string(kRedirected));
  // Here the parent is a regular file, so the refusal concerns the folder passed in rather than
  // the child's name.
  EXPECT_EQ(refusal_of(child_directory(dir.path() / "file", "x")), std::string(kRedirected));
  fs::create_directory_symlink(dir.path(), dir.path() / "link");
  EXPECT_EQ(refusal_of(child_directory(dir.path(), "link")), std::string(kRedirected));
  // ".." is an existing directory and not a link, yet it would lead out of the given folder, so
  // the name itself is refused.
  EXPECT_EQ(refusal_of(child_directory(dir.path(), "..")), std::string(kRedirected));
  const auto made = child_directory(dir.path(), "new");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, dir.path() / "new");
  EXPECT_TRUE(child_directory(dir.path(), "new"));  // an existing folder is fine
}

TEST(SkillFolders, ExistsDoesNotFollowLinks) {
  vok_test::TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // A check that followed the link would report nothing here although the name is taken. The
  // `packages::` qualifier matters: for a path argument, unqualified lookup would also consider
  // `std::filesystem::exists`, which follows links and returns a plain bool.
  EXPECT_TRUE(*packages::exists(dir.path() / "dangling"));
  EXPECT_FALSE(*packages::exists(dir.path() / "missing"));
}

TEST(SkillFolders, LockIsExclusiveAndNeverWaits) {
  vok_test::TempDir dir;
  const auto packages = *child_directory(dir.path(), kPackagesFolder);
  {
    // The lock lives as long as `held`, so the inner block sets the moment of release.
    auto held = lock(packages);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(mode_of(packages / "operation.lock"), 0600u);
    // The second attempt comes from the same process and must still fail, so a kind of lock that
    // excludes just other processes would not be enough.
    EXPECT_EQ(refusal_of(lock(packages)), "Another skill package operation is running");
  }
  EXPECT_TRUE(lock(packages));  // closing released it; the file stays
  EXPECT_TRUE(fs::exists(packages / "operation.lock"));

  vok_test::TempDir fifo_dir;
  // An entry of the right name that is not a regular file is refused with its own message, and the
  // call must return rather than block on the pipe.
  ASSERT_EQ(::mkfifo((fifo_dir.path() / "operation.lock").c_str(), 0600), 0);
  EXPECT_EQ(refusal_of(lock(fifo_dir.path())), "Invalid skill package operation lock");

  vok_test::TempDir link_dir;
  link_dir.write("target", "");
  // The link leads to an ordinary empty file that could be locked, so the failure is due to the
  // link. It surfaces as an I/O error, not as the message used for the pipe.
  fs::create_symlink(link_dir.path() / "target", link_dir.path() / "operation.lock");
  const auto linked = lock(link_dir.path());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<AgentError::Io>());
}

// Writes a receipt straight into the records, past the checks of an install, so tests can store
// ones that `receipts` must reject. It returns void because ASSERT_TRUE needs that; a failure ends
// this helper but not the calling test.
void put_receipt(const vok_store::Store& store, const Receipt& receipt) {
  ASSERT_TRUE(store.records().put("skill_package", receipt.package.id, "store",
                                  *vok_core::json::to_value(receipt)));
}

// The digest is computed from the package passed in, so the receipt starts out consistent. Tests
// that need a bad one change a field afterwards.
Receipt receipt_for(const SkillPackage& package, bool active = true) {
  return Receipt{.package = package, .digest = testing::digest_of(package), .active = active};
}

TEST(SkillFolders, ReceiptsAreReadInOrderAndCheckedWhole) {
  SkillEngine fixture;
  const auto& store = *fixture.folder.store;
  auto second = testing::package_of("vok.second", {testing::packaged("second")});
  put_receipt(store, receipt_for(report_package()));
  put_receipt(store, receipt_for(second, false));
  const auto read = receipts(store);
  ASSERT_TRUE(read) << read.error();
  // The inactive receipt is returned as well; leaving it out is up to the callers.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].package.id, "vok.reports");
  EXPECT_FALSE((*read)[1].active);

  // Another schema version, or a package that no longer matches its digest, fails the read.
  auto other_version = receipt_for(second);
  other_version.schema_version = 2;
  // The valid "vok.reports" receipt is still stored, yet the whole read fails: one bad receipt is
  // not skipped.
  put_receipt(store, other_version);
  EXPECT_EQ(refusal_of(receipts(store)), std::string(kBadReceipt));
  auto edited = receipt_for(second);
  // The version changes after the digest was taken, so the stored digest still belongs to 1.0.0
  // and no longer matches the package.
  edited.package.version = "2.0.0";
  put_receipt(store, edited);
  EXPECT_EQ(refusal_of(receipts(store)), std::string(kBadReceipt));
}

TEST(SkillFolders, MoreThan128ReceiptsAreRefused) {
  SkillEngine fixture;
  const auto& store = *fixture.folder.store;
  // Ids "p0" to "p127" make 128 receipts, which is still accepted; "p128" below is the 129th and
  // tips the read into a refusal.
  testing::put_receipts(store, testing::numbered_packages(128), true);
  EXPECT_TRUE(receipts(store));
  put_receipt(store, receipt_for(testing::package_of("p128", {testing::packaged("s")})));
  EXPECT_EQ(refusal_of(receipts(store)), "Too many installed skill packages");
  // Discovery reads the same receipts, so it fails as a whole instead of returning the first 128.
  EXPECT_EQ(refusal_of(directories(fixture.engine)), "Too many installed skill packages");
}

TEST(SkillFolders, DirectoriesLeaveOutTamperedPackages) {
  SkillEngine fixture;
  const auto& store = *fixture.folder.store;
  const auto packages = *child_directory(fixture.root(), kPackagesFolder);
  const auto good = report_package();
  const auto bad = testing::package_of("vok.bad", {testing::packaged("bad")});
  const auto removed = testing::package_of("vok.gone", {testing::packaged("gone")});
  const auto good_digest = *prepare(good, packages);
  const auto bad_digest = *prepare(bad, packages);
  // The removed package gets a correct folder too, so its absence from the result comes from the
  // inactive receipt and not from missing files.
  ASSERT_TRUE(prepare(removed, packages));
  put_receipt(store, receipt_for(bad));
  put_receipt(store, receipt_for(good));
  put_receipt(store, receipt_for(removed, false));
  vok_test::write_file(packages / bad_digest / "bad/SKILL.md", "changed");

  // The capture has to exist before `directories` runs, or the warning would not be recorded.
  vok_os::log::Capture capture;
  const auto found = directories(fixture.engine);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].first, "vok.reports");
  EXPECT_EQ((*found)[0].second, packages / good_digest);
  const auto events = capture.events();
  // Exactly one event: the tampered package is logged, while the inactive one is left out
  // silently.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Installed skill package needs attention");
  // Vectors compare in order, so the log entry must carry "package" before "error".
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"package", "vok.bad"}, {"error", "Skill package files changed; local data was preserved"}};
  EXPECT_EQ(events[0].fields, fields);
}

}  // namespace
}  // namespace vok_runtime::skills::packages
