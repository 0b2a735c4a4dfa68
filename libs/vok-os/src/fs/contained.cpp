// Opening a file strictly inside a root folder, one component at a time with openat and
// O_NOFOLLOW, so no symbolic link or ".." leads out of it.
#include "vok_os/fs/contained.hpp"

#include <fcntl.h>

#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"

namespace vok_os::fs {

IoResult<File> open_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  const auto names = names_below(root, path);
  if (!names)
    return std::unexpected(IoError(IoErrorKind::permission_denied, "file is outside the project"));
  File current = VOK_TRY(File::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  // Each name is checked when it is reached, so a missing folder before a ".." answers with
  // the system's own error.
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (piece_of(name) == Piece::parent)
      return std::unexpected(IoError(IoErrorKind::permission_denied, "invalid file path"));
    if (piece_of(name) == Piece::nul)
      return std::unexpected(
          IoError(IoErrorKind::other, "file name contained an unexpected NUL byte"));
    const bool last = i + 1 == names->size();
    const int flags = O_RDONLY | O_NONBLOCK | (last ? 0 : O_DIRECTORY);  // never through a link
    current = VOK_TRY(open_at(current, name.c_str(), flags));            // the previous one closes
  }
  const struct stat st = VOK_TRY(current.status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::invalid_input, "not a regular file"));
  return current;
}

IoResult<File> open_capture(const std::filesystem::path& root, const std::filesystem::path& path) {
  return open_within(root, path);
}

}  // namespace vok_os::fs
