// Opening a file strictly inside a root folder (a project, a capture root) so that nothing
// on the file system can redirect the open elsewhere.
//
// The path must lie below the root by its components (`names_below`, checked before any
// file is touched: kind permission_denied, "file is outside the project"), and the names
// below it must hold no ".." (permission_denied, "invalid file path") and no NUL byte (kind
// other, "file name contained an unexpected NUL byte"), also checked first. The root is
// opened as a folder that is not itself a symbolic link; then each component is opened with
// openat relative to the previous one, with O_NOFOLLOW (so a symbolic link anywhere below
// the root fails with the system's ELOOP/ENOTDIR error), O_NONBLOCK (so a named pipe or
// device cannot stall the open) and O_DIRECTORY for every component but the last. The
// result must be a regular file (invalid_input, "not a regular file"). No descriptor is
// left open on failure.
#pragma once

#include <filesystem>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_os::fs {

// The file at `path`, below `root`, opened read-only.
IoResult<File> open_within(const std::filesystem::path& root, const std::filesystem::path& path);
// The same open, for the pre-change copies of a capture root.
IoResult<File> open_capture(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace vok_os::fs
