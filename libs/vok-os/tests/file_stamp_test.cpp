// File stamps: the text form and what a change to the file does to them.
#include "vok_os/fs/file_stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "vok_test/temp_dir.hpp"

namespace vok_os::fs {
namespace {

TEST(FileStamp, TextFormHasTheFieldsInDeclarationOrder) {
  FileStamp s{12, {16777232, 88123}, {1700000000, 250000000}, {1700000000, 250000000}};
  EXPECT_EQ(s.to_string(),
            "FileStamp { size: 12, identity: (16777232, 88123), modified: (1700000000, "
            "250000000), changed: (1700000000, 250000000) }");
}

TEST(FileStamp, ReadsAnOpenFileAndNoticesChanges) {
  vok_test::TempDir dir;
  auto path = dir.write("a.txt", "hello");
  auto file = File::open(path, O_RDONLY).value();
  auto before = FileStamp::read(file).value();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(before.size, 5u);
  EXPECT_EQ(before.identity, std::make_pair(std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)));
  EXPECT_EQ(before, FileStamp::read(file).value());
  // A different modification time is a different stamp, even at the same size.
  timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto after = FileStamp::read(file).value();
  EXPECT_NE(before, after);
  EXPECT_EQ(after.modified, std::make_pair(std::int64_t(1000), std::int64_t(5)));
}

// The kernel stamps files from a clock that lags the system clock, by more than a tick when a
// tick comes late: a file written right after a reading of the system clock can carry an
// older time, never one below the reading of the stamping clock taken before it.
TEST(FileStamp, AFileWrittenAfterAReadingIsStampedAtOrAfterTheReadingsFloor) {
  vok_test::TempDir dir;
  for (int i = 0; i < 200; ++i) {
    const auto taken = stamp_clock_now();
    EXPECT_LE(taken, std::chrono::system_clock::now());
    const auto path = dir.write("f" + std::to_string(i), "x");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto stamped = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto floor = stamp_floor(taken);
    EXPECT_LE(floor, taken);
    ASSERT_GE(stamped, floor) << "write " << i;
  }
}

TEST(FileStamp, RefusesAFolder) {
  vok_test::TempDir dir;
  auto folder = File::open(dir.path(), O_RDONLY | O_DIRECTORY).value();
  auto r = FileStamp::read(folder);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::other);
  EXPECT_EQ(r.error().to_string(), "not a regular file");
}

}  // namespace
}  // namespace vok_os::fs
