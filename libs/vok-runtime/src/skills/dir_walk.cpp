// Descriptor walks below an open folder for the skill areas (see dir_walk.hpp).
#include "skills/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "workspace/descriptor_walk.hpp"

namespace vok_runtime::skills::detail {

using vok_os::IoError;
using vok_os::fs::File;

vok_os::IoResult<File> folder_below(const File& root, std::string_view relative) {
  File current;
  const File* at = &root;
  for (const auto& name : workspace::detail::path_names(relative)) {
    // The child is opened through the parent before the assignment replaces it, so the parent's
    // descriptor stays open as long as it is needed.
    current = VOK_TRY(workspace::detail::open_below(*at, name, O_RDONLY | O_DIRECTORY));
    at = &current;
  }
  // With no component opened, `root` is duplicated, so the caller gets a descriptor of its own to
  // close.
  if (current.is_open()) return current;
  const int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

bool redirected(const IoError& error) {
  const auto code = error.os_error();
  return code && (*code == ELOOP || *code == ENOTDIR);
}

vok_os::IoResult<std::vector<std::string>> entry_names(const File& folder, std::size_t limit) {
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The error is saved first because close may overwrite errno.
    const IoError error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  int listing_error = 0;
  // One name past the limit is let in, so a caller can tell a full folder from an overfull one:
  // limit 2 stops at 3 names.
  while (names.size() <= limit) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      listing_error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (listing_error != 0) return std::unexpected(IoError::from_errno(listing_error));
  return names;
}

}  // namespace vok_runtime::skills::detail
