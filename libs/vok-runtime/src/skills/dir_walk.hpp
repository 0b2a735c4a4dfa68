// Walking folders below an open folder through descriptors, shared by the skill file
// listing and the checks of installed skill packages: every component is opened with
// openat(O_NOFOLLOW | O_DIRECTORY), so no symbolic link is ever followed below the root.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_runtime::skills::detail {

// The folder `relative` ("" for `root` itself; "/"-separated names) below the open `root`,
// one component at a time. A link or a non-folder on the way fails with ELOOP or ENOTDIR.
vok_os::IoResult<vok_os::fs::File> folder_below(const vok_os::fs::File& root,
                                                std::string_view relative);

// Whether a failed open met a link or a non-folder (ELOOP, ENOTDIR).
bool redirected(const vok_os::IoError& error);

// The names in the open `folder` (without "." and ".."), at most `limit` + 1 of them, in
// the system's order; a listing error is the system's error.
vok_os::IoResult<std::vector<std::string>> entry_names(const vok_os::fs::File& folder,
                                                       std::size_t limit);

}  // namespace vok_runtime::skills::detail
