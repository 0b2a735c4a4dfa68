// Reading and copying a file under a byte limit while noticing that it changed or grew
// meanwhile, for captures and pre-change snapshots of files that other programs may be
// writing at the same moment.
//
// read_bounded never reserves more than 1 MiB ahead of the bytes actually read, so a
// misreported size cannot force a large allocation, and reads at most limit + 1 bytes to
// notice growth. copy_bounded prefers a copy-on-write clone (FICLONE) and falls back to a
// kernel copy; it never leaves a partial or unverified destination behind (unless removing
// it fails), and never overwrites an existing destination. Both consume the source file:
// it is closed whatever the outcome. Errors made here have kind other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_os::fs {

// The whole content of `file`: "file exceeds the capture limit" when its size is above
// `limit`, "file grew past the capture limit" when more than `limit` bytes arrive.
IoResult<std::string> read_bounded(File file, std::uint64_t limit);

// Copies `source` to the new file `destination` and returns the size copied: "file
// exceeds the snapshot limit" (not a regular file, or larger than `limit`), "file grew
// past the snapshot limit", "file changed during snapshot" (size or modification time
// moved during the copy), or the system's error (EEXIST for an existing destination).
IoResult<std::uint64_t> copy_bounded(File source, const std::filesystem::path& destination,
                                     std::uint64_t limit);

namespace detail {
// Test seam: runs between copy_bounded's first look at the source and the copy itself.
void set_copy_observer(std::function<void()> observer);
}  // namespace detail

}  // namespace vok_os::fs
