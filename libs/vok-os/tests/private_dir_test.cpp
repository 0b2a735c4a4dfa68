// Private folders and files, replacing a file in one step, and moving to a new name only.
#include "vok_os/fs/private_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vok_os/fs/replace.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::fs {
namespace {

using vok_test::mode_of;

TEST(PrivateDir, CreatesMissingFoldersWithTheirParentsPrivately) {
  vok_test::TempDir dir;
  // None of the three folders exists yet, so one call has to make the whole chain.
  auto deep = dir / "a/b/c";
  ASSERT_TRUE(private_dir(deep).has_value());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  // An existing private folder is accepted as it is.
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  // Others may read and enter a 0755 folder but not write to it, so it passes, and its mode is not
  // tightened back to 0700.
  EXPECT_TRUE(private_dir(deep).has_value());
  EXPECT_EQ(mode_of(deep), 0755u);
}

TEST(PrivateDir, RefusesWhatOthersCouldReach) {
  vok_test::TempDir dir;
  auto open_dir = dir / "open";
  std::filesystem::create_directory(open_dir);
  // The mode is set separately because the umask would take write bits away from a newly created
  // folder.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto file = dir.write("file", "x");
  auto link = dir / "link";
  // The link leads to a real folder that is open to everyone. Expecting "not a folder" for it,
  // rather than the complaint about other users, shows that the link itself is judged and not what
  // it points to.
  std::filesystem::create_directory_symlink(dir / "open", link);
  struct Case {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {open_dir, "other users can write to this folder"},
      {file, "not a folder"},
      {link, "not a folder"},
  };
  for (const auto& c : cases) {
    auto r = private_dir(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind(), IoErrorKind::permission_denied);
    // The message is the path, a colon and the reason, so the file case ends in "file: not a
    // folder".
    EXPECT_EQ(r.error().to_string(), c.path.string() + ": " + c.reason);
  }
}

TEST(PrivateDir, RefusesAFolderOfAnotherUser) {
  // Giving a folder to another user takes root's rights, so an ordinary run skips this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  vok_test::TempDir dir;
  auto theirs = dir / "theirs";
  std::filesystem::create_directory(theirs);
  // With mode 0700 the permissions are in order, which leaves the owner as the only ground for
  // refusal.
  ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto r = private_dir(theirs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::permission_denied);
  EXPECT_EQ(r.error().to_string(), theirs.string() + ": another user owns this folder");
}

TEST(CreatePrivateDir, CreatesExactlyOneNewFolder) {
  vok_test::TempDir dir;
  ASSERT_TRUE(create_private_dir(dir / "one").has_value());
  EXPECT_EQ(mode_of(dir / "one"), 0700u);
  // Unlike private_dir, a folder that already exists is an error here, even a private one this
  // user owns.
  EXPECT_EQ(create_private_dir(dir / "one").error().os_error(), EEXIST);
  // Parents are not created: "x" is missing, so "x/y" fails.
  EXPECT_EQ(create_private_dir(dir / "x/y").error().os_error(), ENOENT);
}

TEST(OwnerOnlyAndReplace, SetModeAndMoveIntoPlace) {
  vok_test::TempDir dir;
  // Starting from 0644 makes sure that the 0600 checked below comes from owner_only.
  auto tmp = dir.write("token.tmp", "new", 0644);
  auto target = dir.write("token", "old");
  ASSERT_TRUE(owner_only(tmp).has_value());
  EXPECT_EQ(mode_of(tmp), 0600u);
  ASSERT_TRUE(replace(tmp, target).has_value());
  EXPECT_EQ(vok_test::read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // The first move used up the temporary name, so a second one finds no source.
  EXPECT_EQ(replace(tmp, target).error().kind(), IoErrorKind::not_found);
  EXPECT_EQ(owner_only(dir / "missing").error().kind(), IoErrorKind::not_found);
}

TEST(WriteReplace, WritesAsideWithTheExactModeThenReplaces) {
  vok_test::TempDir dir;
  auto target = dir.write("state.json", "old", 0644);
  // A stale temporary file of another mode, and a link where the temporary file goes.
  auto stale = dir.write("state.json.tmp", "stale", 0666);
  // The result must be 0600, though the old target had 0644 and the stale temporary file was
  // written with 0666: neither mode may carry over.
  ASSERT_TRUE(write_replace(target, stale, "new", 0600).has_value());
  EXPECT_EQ(vok_test::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(stale));

  auto elsewhere = dir.write("elsewhere", "keep", 0644);
  std::filesystem::create_symlink(elsewhere, dir / "link.tmp");
  ASSERT_TRUE(write_replace(target, dir / "link.tmp", "newer", 0600).has_value());
  // Had the write gone through the link, this file would now hold "newer".
  EXPECT_EQ(vok_test::read_file(elsewhere), "keep");
  EXPECT_EQ(vok_test::read_file(target), "newer");

  // A failed move leaves the written temporary file behind.
  auto r = write_replace(dir / "no/such/folder", dir / "left.tmp", "x", 0600);
  // The target's parent folders do not exist, so the content is written aside first and only the
  // move fails.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::not_found);
  EXPECT_EQ(vok_test::read_file(dir / "left.tmp"), "x");
}

TEST(WriteNew, NeverReplacesAFileOrLinkAlreadyThere) {
  vok_test::TempDir dir;
  auto fresh = dir / "fresh.key";
  ASSERT_TRUE(write_new(fresh, dir / "fresh.tmp", "k1", 0600).has_value());
  EXPECT_EQ(vok_test::read_file(fresh), "k1");
  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "fresh.tmp"));

  // A second writer finds the first one's file, and a link planted at the target stays a
  // link to what it named.
  auto again = write_new(fresh, dir / "fresh.tmp", "k2", 0600);
  ASSERT_FALSE(again.has_value());
  // The second call uses the same temporary name as the first, which is free again, so the refusal
  // is about the target.
  EXPECT_EQ(again.error().kind(), IoErrorKind::already_exists);
  EXPECT_EQ(vok_test::read_file(fresh), "k1");

  auto elsewhere = dir.write("elsewhere", "keep", 0644);
  std::filesystem::create_symlink(elsewhere, dir / "planted.key");
  // The name is taken by the link itself, so the call must fail without following it to
  // "elsewhere".
  auto planted = write_new(dir / "planted.key", dir / "planted.tmp", "k3", 0600);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().kind(), IoErrorKind::already_exists);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "planted.key"));
  EXPECT_EQ(vok_test::read_file(elsewhere), "keep");
}

TEST(RenameNew, MovesOnlyToAFreeName) {
  vok_test::TempDir dir;
  dir.write("a.tmp", "new");
  dir.write("taken", "old");
  // Both names given to rename_new are relative to this open folder, so the descriptor has to stay
  // open through all the calls below.
  const File folder = File::open(dir.path(), O_RDONLY | O_DIRECTORY).value();
  const auto taken = rename_new(folder, "a.tmp", "taken");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), IoErrorKind::already_exists);
  // A refused move changes neither side: the target keeps its content and the source keeps its
  // name.
  EXPECT_EQ(vok_test::read_file(dir / "taken"), "old");
  EXPECT_EQ(vok_test::read_file(dir / "a.tmp"), "new");

  ASSERT_TRUE(rename_new(folder, "a.tmp", "free").has_value());
  EXPECT_EQ(vok_test::read_file(dir / "free"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tmp"));
  // The source name went away with the successful move to "free".
  EXPECT_EQ(rename_new(folder, "a.tmp", "other").error().kind(), IoErrorKind::not_found);
  // The explicit length of 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "x" and be a valid name.
  EXPECT_EQ(rename_new(folder, "free", std::string("x\0y", 3)).error().message(),
            "path contained an unexpected NUL byte");
}

}  // namespace
}  // namespace vok_os::fs
