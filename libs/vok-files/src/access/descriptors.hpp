// Reaching files below a project folder through directory descriptors (vok_os::fs): the
// folder is opened once (not itself a link) and every component below it with openat and
// O_NOFOLLOW, so no symbolic link, whenever it appears, leads a read, a write or a walk
// outside the folder. Folders are listed with vok_os::fs::entries.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "vok_os/fs/file.hpp"
#include "vok_os/io_error.hpp"

namespace vok_files::detail {

using vok_os::IoResult;
using vok_os::fs::File;

// The folder at `path`, opened read-only; fails when it is a link or not a folder.
IoResult<File> open_folder(const std::filesystem::path& path);
// openat(2) of one name below `dir`, never following a link there; O_CLOEXEC added. A name
// that is empty, ".", ".." or holds "/" or a NUL byte fails with "invalid file path".
IoResult<File> open_at(const File& dir, const std::string& name, int flags, mode_t mode = 0);
// The folder reached from `root` through `names`, each a folder; with `create` missing
// folders are made on the way (ordinary permissions).
IoResult<File> walk(const File& root, std::span<const std::string> names, bool create);
// fstatat(2) of a name below `dir`, not following a link.
IoResult<struct stat> stat_at(const File& dir, const std::string& name);

// The whole content of an open regular file of `size` bytes; never more than `size` + 1
// bytes are read, so a file that grew reads as over its size.
IoResult<std::string> read_all(const File& file, std::uint64_t size);

}  // namespace vok_files::detail
