// The state root, the private-file rules and atomic replacement, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drovik_core/storage/private_file.hpp"
#include "drovik_core/storage/state_root.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace storage_test {

using namespace drovik_core;
using namespace drovik_core::storage;

// Makes a folder that passes the private-parent check. The chmod is needed because the umask alone
// may leave group or other access.
std::filesystem::path private_folder(const vok_test::TempDir& dir, const char* name) {
  const auto p = dir / name;
  std::filesystem::create_directories(p);
  ::chmod(p.c_str(), 0700);
  return p;
}

TEST(StateRoot, DrovikHomeIsCheckedAndUsedUnchanged) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"DROVIK_HOME", "HOME"};
  struct Case {
    std::string value;
    std::optional<std::string> message;
  };
  std::filesystem::create_directories(dir / "real");
  // The link leads to a folder that is accepted under its own name, so the refusal below is about
  // the link itself.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  vok_test::write_file(dir / "file", "x");
  // A row with a message must be refused with exactly that text; a row without one must be
  // accepted. The missing folder is in the second group, since the root need not exist yet.
  const Case cases[] = {
      {"", "DROVIK_HOME must not be empty"},
      {"relative/path", "DROVIK_HOME must be an absolute path, got 'relative/path'"},
      {(dir / "missing").string(), std::nullopt},
      {(dir / "real").string(), std::nullopt},
      {(dir / "link").string(),
       "DROVIK_HOME must not be a symlink: '" + (dir / "link").string() + "'"},
      {(dir / "file").string(),
       "DROVIK_HOME must be a directory: '" + (dir / "file").string() + "'"},
  };
  for (const Case& c : cases) {
    env.set("DROVIK_HOME", c.value);
    const auto root = resolve_configured_state_root();
    if (c.message) {
      ASSERT_FALSE(root) << c.value;
      EXPECT_EQ(root.error().display(), *c.message);
      ASSERT_TRUE(root.error().adapter());
      EXPECT_EQ(root.error().adapter()->code(), ErrorCode::invalid_args);
    } else {
      ASSERT_TRUE(root) << c.value;
      // The path comes back just as it was set, with nothing appended, unlike a root derived from
      // the home folder.
      EXPECT_EQ(*root, c.value);
    }
  }
}

TEST(StateRoot, HomeMustBeARealFolderOfTheUser) {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"DROVIK_HOME", "HOME", "USERPROFILE"};
  // Both variables are cleared because a value from the surrounding environment could otherwise
  // decide the result.
  env.unset("DROVIK_HOME").unset("USERPROFILE");
  env.set("HOME", dir.path().string());
  EXPECT_EQ(*resolve_configured_state_root(), dir / ".drovik");
  // The link points at the same folder that was accepted a moment ago. As HOME it is refused, and
  // with USERPROFILE unset no other home is left.
  std::filesystem::create_symlink(dir.path(), dir / "home-link");
  env.set("HOME", (dir / "home-link").string());
  EXPECT_EQ(resolve_configured_state_root().error().display(), "HOME directory not found");
  // USERPROFILE serves as the home folder once HOME is unset.
  env.unset("HOME").set("USERPROFILE", dir.path().string());
  EXPECT_EQ(*resolve_configured_state_root(), dir / ".drovik");
}

TEST(PrivateFile, OpensRefuseSharedLinkedAndForeignFiles) {
  vok_test::TempDir dir;
  const auto folder = private_folder(dir, "state");
  const auto good = dir.write("state/good", "x", 0600);
  EXPECT_TRUE(read_private_bounded(good, 10));
  const auto shared = dir.write("state/shared", "x", 0640);
  EXPECT_EQ(read_private_bounded(shared, 10).error().message(),
            "private file is accessible by group or other users");
  // The link count belongs to the file and not to a name, so adding a second name makes the first
  // one, readable until now, fail as well.
  ASSERT_EQ(::link(good.c_str(), (folder / "second").c_str()), 0);
  EXPECT_EQ(read_private_bounded(good, 10).error().message(),
            "private file must not be hard-linked");
  std::filesystem::create_symlink(shared, folder / "link");
  // The target is itself refused for its 0640 mode. Getting ELOOP in place of that message shows
  // that the link was not followed.
  EXPECT_EQ(read_private_bounded(folder / "link", 10).error().os_error(), ELOOP);
  // A plain read-only open of a FIFO waits for a writer, so this case also shows that the check
  // returns without hanging.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_private_bounded(folder / "fifo", 10).error().message(),
            "path is not a regular file");
  EXPECT_EQ(read_private_bounded(folder / "missing", 10).error().kind(),
            vok_os::IoErrorKind::not_found);
}

TEST(PrivateFile, BoundedReadsStopAtTheLimit) {
  vok_test::TempDir dir;
  private_folder(dir, "s");
  const auto f = dir.write("s/f", "12345", 0600);
  // The limit is inclusive: five bytes fit a limit of 5. With a limit of 4 the read fails and does
  // not return a shortened text.
  EXPECT_EQ(*read_private_bounded(f, 5), "12345");
  EXPECT_EQ(read_private_bounded(f, 4).error().message(), "file exceeds its read limit");
}

TEST(PrivateFile, ParentsAreWalkedAndChecked) {
  vok_test::TempDir dir;
  // The argument is the parent folder itself, not a file in it. All three missing levels are
  // created, and the last one ends up with mode 0700.
  EXPECT_TRUE(ensure_private_parent(dir / "a/b/c"));
  EXPECT_EQ(vok_test::mode_of(dir / "a/b/c"), 0700u);
  // The path would reduce to a harmless x in the same folder, yet any ".." is refused as written.
  EXPECT_EQ(ensure_private_parent(dir / "a/../x").error().message(),
            "private file parent must not contain parent traversal");
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "user-link");
  // A link owned by a user (this test may run as the superuser, whose links are trusted).
  if (::geteuid() == 0) {
    // lchown changes the owner of the link itself, where chown would follow it and change the
    // folder behind it.
    ASSERT_EQ(::lchown((dir / "user-link").c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(ensure_private_parent(dir / "user-link/x").error().message(),
            "private file parent path must not contain user-controlled symlinks");
  vok_test::write_file(dir / "plain", "x");
  EXPECT_EQ(ensure_private_parent(dir / "plain/x").error().message(),
            "private file parent path must contain only directories");
  // The mode is set separately because the umask would strip bits from 0777 at creation.
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  EXPECT_EQ(ensure_private_parent(dir / "open").error().message(),
            "private file parent is accessible by group or other users");
  // A folder below a shared one is fine: only the direct parent must be private.
  EXPECT_TRUE(ensure_private_parent(dir / "open/inner"));
}

TEST(PrivateFile, AtomicWritesReplaceWholeFiles) {
  vok_test::TempDir dir;
  const auto folder = private_folder(dir, "w");
  const auto target = folder / "usage.json";
  ASSERT_TRUE(write_atomic(target, "[1,2,3]"));
  EXPECT_EQ(vok_test::read_file(target), "[1,2,3]");
  EXPECT_EQ(vok_test::mode_of(target), 0600u);
  // The new text is shorter than the old one, so a write over the existing bytes would leave a
  // tail such as "2,3]" behind.
  ASSERT_TRUE(write_atomic(target, "[4]"));
  EXPECT_EQ(vok_test::read_file(target), "[4]");
  // No temporary file stays behind.
  std::size_t entries = 0;
  // Both writes are done by now, so the single entry expected is the target itself.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  const std::string name = temporary_file_name("usage.json");
  EXPECT_TRUE(name.starts_with(".usage.json."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  // The name is a dot, the target's name, a dot, 16 characters that vary and ".tmp": 12 + 16 + 4 =
  // 32 characters here.
  EXPECT_EQ(name.size(), std::string(".usage.json.").size() + 16 + 4);
}

TEST(PrivateFile, AtomicWriteGivesUpAfterThirtyTwoCollisions) {
  vok_test::TempDir dir;
  const auto target = private_folder(dir, "w") / "f";
  // The old file must be private, or the write would be refused for its mode before it tried any
  // temporary name.
  vok_test::write_file(target, "old");
  ::chmod(target.c_str(), 0600);
  // Makes the next 32 attempts to create a temporary file fail, which uses up every try of a
  // single write.
  fail_temporary_creations_for_testing(32);
  const auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not allocate a private temporary file");
  EXPECT_EQ(r.error().kind(), vok_os::IoErrorKind::already_exists);
  // The target is replaced only after a temporary file exists, so giving up leaves the old content
  // whole.
  EXPECT_EQ(vok_test::read_file(target), "old");
  // With 31 failures the thirty-second and last attempt succeeds, which fixes the number of tries
  // at exactly 32.
  fail_temporary_creations_for_testing(31);
  EXPECT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(vok_test::read_file(target), "new");
}

TEST(PrivateFile, AtomicWriteRefusesAnUnsafeDestinationBeforeWriting) {
  vok_test::TempDir dir;
  const auto folder = private_folder(dir, "w");
  // The folder is private and just the file's 0644 mode is wrong, so the refusal comes from the
  // check on the destination.
  const auto target = dir.write("w/f", "old", 0644);
  EXPECT_EQ(write_atomic(target, "new").error().message(),
            "private file is accessible by group or other users");
  EXPECT_EQ(vok_test::read_file(target), "old");
  // The link points at a name that does not exist. Following it would create that file, so its
  // absence afterwards shows that nothing was written through the link.
  std::filesystem::create_symlink(folder / "elsewhere", folder / "l");
  EXPECT_FALSE(write_atomic(folder / "l", "new"));
  EXPECT_FALSE(std::filesystem::exists(folder / "elsewhere"));
}

}  // namespace storage_test
