// Folders and files that only the user may reach: the client server's and the window
// shell's state, SSH material, contained code runs, the access-token file.
#pragma once

#include <filesystem>

#include "vok_os/io_error.hpp"

namespace vok_os::fs {

// Makes sure `path` is a folder owned by this user that nobody else may write to. A
// missing folder is created with its missing parents, mode 0700; an existing folder keeps
// its mode. Fails with kind permission_denied and "<path>: not a folder" (a symbolic link
// counts as not a folder), "<path>: another user owns this folder" or "<path>: other users
// can write to this folder".
IoResult<void> private_dir(const std::filesystem::path& path);

// Creates exactly one new folder with mode 0700; fails when it exists.
IoResult<void> create_private_dir(const std::filesystem::path& path);

// Sets the permissions of the file at `path` to 0600.
IoResult<void> owner_only(const std::filesystem::path& path);

}  // namespace vok_os::fs
