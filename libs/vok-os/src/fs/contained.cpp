// Opening a file strictly inside a root folder, one component at a time with openat and
// O_NOFOLLOW, so no symbolic link or ".." leads out of it.
#include "vok_os/fs/contained.hpp"

#include <fcntl.h>

#include "fs/path_components.hpp"
#include "vok_os/fs/dir.hpp"

namespace vok_os::fs {

IoResult<File> open_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto root_parts = detail::components(root.native());
  auto path_parts = detail::components(path.native());
  if (path_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
    return std::unexpected(IoError(IoErrorKind::permission_denied, "file is outside the project"));

  File current = VOK_TRY(File::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    const auto& part = path_parts[i];
    if (part.kind != detail::Component::normal)
      return std::unexpected(IoError(IoErrorKind::permission_denied, "invalid file path"));
    if (part.name.find('\0') != std::string_view::npos)
      return std::unexpected(
          IoError(IoErrorKind::other, "file name contained an unexpected NUL byte"));
    bool last = i + 1 == path_parts.size();
    const int flags = O_RDONLY | O_NONBLOCK | (last ? 0 : O_DIRECTORY);  // never through a link
    const std::string name(part.name);
    current = VOK_TRY(open_at(current, name.c_str(), flags));  // the previous one closes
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
