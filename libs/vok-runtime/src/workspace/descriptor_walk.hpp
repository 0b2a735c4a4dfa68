// Reaching a project file's folder from the workspace folder one component at a time,
// through directory descriptors (vok_os::fs: openat with O_NOFOLLOW | O_DIRECTORY), so that
// no symbolic link, whenever it appears, can lead a read or a write outside the workspace.
// Folders that are missing can be made on the way (mkdirat, ordinary permissions).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_runtime::workspace::detail {

// The names of a project path that passed project_file: empty and "." components dropped
// (vok_os::fs::contained_names); none for a path that does not stay below its folder.
std::vector<std::string> path_names(std::string_view path);

// The folder that holds the last of `names`, opened below `root` (itself opened as a folder
// that is not a link); with `create`, missing folders are made on the way. Fails with the
// system's error (ELOOP or ENOTDIR for a link, ENOENT for a missing folder).
vok_os::IoResult<vok_os::fs::File> open_parent(const std::filesystem::path& root,
                                               const std::vector<std::string>& names, bool create);

}  // namespace vok_runtime::workspace::detail
