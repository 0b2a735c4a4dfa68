// The identity and change state of one open regular file, taken from a single fstat.
// Comparing two stamps tells whether a file was replaced, resized or written in between;
// the text form is hashed by callers into a version fingerprint of the file, so it is fixed:
//
//   FileStamp { size: 12, identity: (2049, 88123), modified: (1700000000, 250000000),
//   changed: (1700000000, 250000000) }   (on one line)
//
// The device number is the kernel's st_dev as an unsigned 64-bit number.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_os::fs {

struct FileStamp {
  std::uint64_t size = 0;
  std::pair<std::uint64_t, std::uint64_t> identity;  // device, inode
  std::pair<std::int64_t, std::int64_t> modified;    // seconds, nanoseconds
  std::pair<std::int64_t, std::int64_t> changed;     // seconds, nanoseconds

  // fstat of `file`; kind other and "not a regular file" for anything else.
  static IoResult<FileStamp> read(const File& file);
  // The stamp of status values already read.
  static FileStamp of(const struct stat& st);

  std::string to_string() const;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The earliest modification time a file written after `taken` (a reading of the system
// clock) can carry. The kernel stamps file times from its coarse clock, which lags the
// system clock by up to one tick, so a file written within a tick of `taken` has an older
// time: the floor is `taken` less the coarse clock's resolution (10 ms where it cannot be
// read). Whatever compares modification times with a moment it read itself compares them
// with this floor.
std::chrono::system_clock::time_point stamp_floor(std::chrono::system_clock::time_point taken);

// A reading of the clock the kernel stamps file times from (its coarse real-time clock). That
// clock is moved on at the timer's ticks, and on a loaded machine a tick can come late, so it
// may lag the system clock by more than one tick: a file written after this reading carries a
// time at or after it all the same. What compares modification times with the moment it began
// takes that moment with this reading (and its `stamp_floor` then keeps a tick more).
std::chrono::system_clock::time_point stamp_clock_now();

}  // namespace vok_os::fs
