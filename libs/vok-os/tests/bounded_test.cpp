// Reading and copying files under a byte limit, and noticing files that change meanwhile.
#include "vok_os/fs/bounded.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "vok_test/temp_dir.hpp"

namespace vok_os::fs {
namespace {

File open_read(const std::filesystem::path& p) {
  return File::open(p, O_RDONLY).value();
}

// An ASSERT in a helper returns from the helper only, so a failed write here marks the test as
// failed but lets the caller go on.
void append(const std::filesystem::path& p, const std::string& text) {
  auto f = File::open(p, O_WRONLY | O_APPEND).value();
  ASSERT_EQ(::write(f.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9, and an empty file
// passes with 0.
TEST(ReadBounded, ReadsUpToTheLimitAndRefusesLargerFiles) {
  vok_test::TempDir dir;
  auto ten = dir.write("ten", "0123456789");
  EXPECT_EQ(read_bounded(open_read(ten), 10).value(), "0123456789");
  // The largest possible limit must behave as no limit, not wrap round to a small one.
  EXPECT_EQ(read_bounded(open_read(ten), std::numeric_limits<std::uint64_t>::max()).value(),
            "0123456789");
  auto r = read_bounded(open_read(ten), 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::other);
  EXPECT_EQ(r.error().to_string(), "file exceeds the capture limit");
  EXPECT_EQ(read_bounded(open_read(dir.write("empty", "")), 0).value(), "");
  // Larger than the first 1 MiB buffer: grows as the data arrives.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  EXPECT_EQ(read_bounded(open_read(dir.write("big", big)), big.size()).value().size(), big.size());
}

TEST(ReadBounded, NoticesGrowthPastTheLimitAfterTheSizeCheck) {
  // A pipe reports size 0 and then delivers 11 bytes: the read notices the growth.
  vok_test::TempDir dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until the other end is opened too, so the writer needs a thread of its
  // own. The thread joins before `dir` is destroyed, as it is declared later.
  std::jthread writer([&] {
    auto w = File::open(fifo, O_WRONLY).value();
    ASSERT_EQ(::write(w.fd(), "01234567890", 11), 11);
  });
  // The message differs from the one for a file already too large when opened, which tells the two
  // checks apart.
  auto r = read_bounded(open_read(fifo), 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "file grew past the capture limit");
}

class CopyBounded : public ::testing::Test {
 protected:
  // The observer is set through a free function and outlives the test body, while its lambda
  // refers to locals of that body. Clearing it here also covers a test that leaves early through
  // an ASSERT.
  void TearDown() override { detail::set_copy_observer(nullptr); }
  vok_test::TempDir dir;
};

TEST_F(CopyBounded, CopiesContentAndPermissions) {
  auto src = dir.write("src", "snapshot me", 0640);
  auto dst = dir / "dst";
  EXPECT_EQ(copy_bounded(open_read(src), dst, 11).value(), 11u);
  EXPECT_EQ(vok_test::read_file(dst), "snapshot me");
  struct stat st {};
  ASSERT_EQ(::stat(dst.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions with the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyBounded, RefusesTooLargeOrIrregularSources) {
  auto src = dir.write("src", "0123456789");
  auto r = copy_bounded(open_read(src), dir / "dst", 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "file exceeds the snapshot limit");
  // A folder is refused whatever the limit, with the same message as a file that is too large.
  auto folder = File::open(dir.path(), O_RDONLY | O_DIRECTORY).value();
  EXPECT_EQ(copy_bounded(std::move(folder), dir / "dst", 100).error().to_string(),
            "file exceeds the snapshot limit");
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
}

TEST_F(CopyBounded, NeverOverwritesAnExistingDestination) {
  auto src = dir.write("src", "new");
  auto dst = dir.write("dst", "old");
  auto r = copy_bounded(open_read(src), dst, 100);
  ASSERT_FALSE(r.has_value());
  // EEXIST is what an exclusive create reports, and the old content must survive the refusal.
  EXPECT_EQ(r.error().os_error(), EEXIST);
  EXPECT_EQ(vok_test::read_file(dst), "old");
}

// The source has ten bytes and the append adds four, so 14 stays under a limit of 100 but passes a
// limit of 10. In each case the copy must fail and no partial file may remain.
TEST_F(CopyBounded, ChangeDuringTheCopyFailsAndLeavesNoDestination) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::function<void(const std::filesystem::path&)> change;
    std::vector<std::string> messages;  // either is right, depending on clone support
  } cases[] = {
      {"appended within the limit",
       100,
       [](auto& p) { append(p, "more"); },
       {"file changed during snapshot"}},
      {"appended past the limit",
       10,
       [](auto& p) { append(p, "more"); },
       {"file grew past the snapshot limit", "file changed during snapshot"}},
      {"rewritten at the same size",
       100,
       [](auto& p) {
         // UTIME_OMIT leaves the access time alone and the second entry moves the modification
         // time to 1000 seconds after the epoch. Size and content stay the same, so only the
         // timestamps can give this change away.
         timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       {"file changed during snapshot"}},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because the previous one changed it.
    auto src = dir.write("src", "0123456789");
    auto dst = dir / "dst";
    // The lambda holds references to this round's `c` and `src`, so each round installs its own
    // before copying.
    detail::set_copy_observer([&] { c.change(src); });
    auto r = copy_bounded(open_read(src), dst, c.limit);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), IoErrorKind::other) << c.name;
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), r.error().to_string()),
              c.messages.end())
        << c.name << ": " << r.error();
    EXPECT_FALSE(std::filesystem::exists(dst)) << c.name;
  }
}

}  // namespace
}  // namespace vok_os::fs
