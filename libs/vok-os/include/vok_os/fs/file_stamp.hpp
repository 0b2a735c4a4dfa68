// The identity and change state of one open regular file, taken from a single fstat.
// Comparing two stamps tells whether a file was replaced, resized or written in between;
// the text form is hashed by callers into a version fingerprint of the file, so it is fixed:
//
//   FileStamp { size: 12, identity: (2049, 88123), modified: (1700000000, 250000000),
//   changed: (1700000000, 250000000) }   (on one line)
//
// The device number is the kernel's st_dev as an unsigned 64-bit number.
#pragma once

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

}  // namespace vok_os::fs
