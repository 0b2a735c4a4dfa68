// Opening files strictly inside a root folder.
#include "vok_os/fs/contained.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_count.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os::fs {
namespace {

// The tree holds one entry for each way an open can go wrong: links to a file and to a folder, a
// FIFO, a folder in place of a file, and a link to the root itself.
class OpenWithin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("p/a/file.txt", "inside");
    dir.write("p/top.txt", "top");
    std::filesystem::create_directories(dir / "p/dir");
    dir.write("outside.txt", "secret");
    std::filesystem::create_symlink(dir / "outside.txt", dir / "p/link.txt");
    // The target lies inside the root, so a refusal of this link shows that links are not followed
    // at all, wherever they lead.
    std::filesystem::create_directory_symlink(dir / "p/a", dir / "p/alink");
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. The
    // FIFO case would hang if open_within waited like that.
    ASSERT_EQ(::mkfifo((dir / "p/fifo").c_str(), 0600), 0);
    std::filesystem::create_directory_symlink(dir / "p", dir / "rootlink");
  }
  vok_test::TempDir dir;
};

TEST_F(OpenWithin, OpensRegularFilesBelowTheRoot) {
  auto root = dir / "p";
  // Joining paths does not normalize them, so the dots and doubled slashes reach open_within as
  // written.
  for (const char* rel : {"a/file.txt", "top.txt", "./a/./file.txt", "a//file.txt"}) {
    auto f = open_within(root, root / rel);
    ASSERT_TRUE(f.has_value()) << rel << ": " << f.error();
    EXPECT_FALSE(read_bounded(std::move(*f), 100).value().empty());
  }
  // open_capture is the same open.
  EXPECT_EQ(read_bounded(open_capture(root, root / "top.txt").value(), 100).value(), "top");
}

TEST_F(OpenWithin, RefusesEverythingThatWouldLeaveOrBendThePath) {
  auto root = dir / "p";
  struct Case {
    // "Outside" is judged by the leading components alone: root/../outside.txt still starts with
    // the root and fails later, on its "..", with the other message. The NUL row passes its length
    // of 8 because the literal would otherwise end after "nul".
    std::filesystem::path path;
    IoErrorKind kind;
    std::optional<std::string> message;  // none: the system's error
    // A link as the last name gives ELOOP, but a link in the middle gives ENOTDIR, since that name
    // is opened as a folder. Refusals made without a failed system call carry no number.
    std::optional<int> os_error;
  } cases[] = {
      {root / "a/../top.txt", IoErrorKind::permission_denied, "invalid file path", {}},
      {root / "../outside.txt", IoErrorKind::permission_denied, "invalid file path", {}},
      {dir / "q/x", IoErrorKind::permission_denied, "file is outside the project", {}},
      {dir / "outside.txt", IoErrorKind::permission_denied, "file is outside the project", {}},
      {root / "dir", IoErrorKind::invalid_input, "not a regular file", {}},
      {root, IoErrorKind::invalid_input, "not a regular file", {}},
      {root / "fifo", IoErrorKind::invalid_input, "not a regular file", {}},
      {root / "link.txt", IoErrorKind::other, std::nullopt, ELOOP},
      {root / "alink/file.txt", IoErrorKind::other, std::nullopt, ENOTDIR},
      // The names are opened in order, so a missing folder before the ".." fails first.
      {root / "missing/../top.txt", IoErrorKind::not_found, std::nullopt, ENOENT},
      {root / "a/missing/../file.txt", IoErrorKind::not_found, std::nullopt, ENOENT},
      {root / "a/file.txt/../x", IoErrorKind::other, std::nullopt, ENOTDIR},
      {root / "missing.txt", IoErrorKind::not_found, std::nullopt, ENOENT},
      {root / std::string("nul\0.txt", 8),
       IoErrorKind::other,
       "file name contained an unexpected NUL byte",
       {}},
  };
  // The count includes the descriptor used for counting, but it does so both times, so the
  // comparison holds. Taking it before the loop covers the refusals that come after some folders
  // were already opened.
  int before = testing::open_descriptor_count();
  for (const auto& c : cases) {
    auto f = open_within(root, c.path);
    ASSERT_FALSE(f.has_value()) << c.path;
    EXPECT_EQ(f.error().kind(), c.kind) << c.path << ": " << f.error();
    if (c.message) {
      EXPECT_EQ(f.error().to_string(), *c.message) << c.path;
    }
    EXPECT_EQ(f.error().os_error(), c.os_error) << c.path;
  }
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

// Root and path are spelled alike, so the comparison of names passes and the refusal comes from
// opening the root itself.
TEST_F(OpenWithin, RootThatIsASymbolicLinkIsRefused) {
  auto f = open_within(dir / "rootlink", dir / "rootlink/top.txt");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().os_error(), ENOTDIR);  // O_DIRECTORY | O_NOFOLLOW on a link
}

TEST_F(OpenWithin, OutsideCheckTouchesNothing) {
  // A root that does not exist still answers "outside" for a path elsewhere.
  auto f = open_within("/nonexistent/root", "/etc/passwd");
  ASSERT_FALSE(f.has_value());
  // Opening the root first would have failed with ENOENT, so this message shows that the names are
  // compared before anything is opened.
  EXPECT_EQ(f.error().to_string(), "file is outside the project");
}

}  // namespace
}  // namespace vok_os::fs
