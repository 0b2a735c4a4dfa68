// FileStamp: the size, identity and change times of an open file, and its text form.
#include "vok_os/fs/file_stamp.hpp"

#include <fmt/format.h>
#include <time.h>
#include <algorithm>

#include "vok_core/result.hpp"

namespace vok_os::fs {

// Gathers what tells one state of a file from another out of a single stat result, so size,
// identity and times belong to the same moment. The clock functions further down give times that
// can be set against file times, which commonly advance in ticks of the kernel's coarse clock.
FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{
      static_cast<std::uint64_t>(st.st_size),
      {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
      {st.st_ctim.tv_sec, st.st_ctim.tv_nsec},
  };
}

// Asks the open descriptor, so the stamp stays with that file even if its name now leads to
// another.
IoResult<FileStamp> FileStamp::read(const File& file) {
  auto st = VOK_TRY(file.status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::other, "not a regular file"));
  return of(st);
}

std::string FileStamp::to_string() const {
  return fmt::format(
      "FileStamp {{ size: {}, identity: ({}, {}), modified: ({}, {}), changed: ({}, {}) }}", size,
      identity.first, identity.second, modified.first, modified.second, changed.first,
      changed.second);
}

// Steps back one tick, since a file time can lag the precise clock by that much. With a 4 ms tick,
// 10.002 s becomes 9.998 s. If the resolution cannot be read, 10 ms is used.
std::chrono::system_clock::time_point stamp_floor(std::chrono::system_clock::time_point taken) {
  std::chrono::nanoseconds tick = std::chrono::milliseconds(10);
  struct timespec res {};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0)
    tick = std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
  return taken - std::chrono::duration_cast<std::chrono::system_clock::duration>(tick);
}

std::chrono::system_clock::time_point stamp_clock_now() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
    return stamp_floor(std::chrono::system_clock::now());
  const auto coarse = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
  // If the clock is set back between the two reads, the earlier time wins.
  return std::min(coarse, std::chrono::system_clock::now());
}

}  // namespace vok_os::fs
