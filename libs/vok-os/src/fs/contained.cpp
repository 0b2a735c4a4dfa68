#include "vok_os/fs/contained.hpp"

#include <fcntl.h>

#include <cerrno>

#include "fs/path_components.hpp"

namespace vok_os::fs {

namespace {

IoResult<File> open_at(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

}  // namespace

IoResult<File> open_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto root_parts = detail::components(root.native());
  auto path_parts = detail::components(path.native());
  if (path_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
    return std::unexpected(IoError(IoErrorKind::permission_denied, "file is outside the project"));

  auto current = File::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!current) return current;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    const auto& part = path_parts[i];
    if (part.kind != detail::Component::normal)
      return std::unexpected(IoError(IoErrorKind::permission_denied, "invalid file path"));
    if (part.name.find('\0') != std::string_view::npos)
      return std::unexpected(
          IoError(IoErrorKind::other, "file name contained an unexpected NUL byte"));
    bool last = i + 1 == path_parts.size();
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    std::string name(part.name);
    auto next = open_at(current->fd(), name.c_str(), flags);
    if (!next) return next;
    current = std::move(next);  // the previous descriptor closes here
  }
  auto st = current->status();
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode))
    return std::unexpected(IoError(IoErrorKind::invalid_input, "not a regular file"));
  return current;
}

IoResult<File> open_capture(const std::filesystem::path& root, const std::filesystem::path& path) {
  return open_within(root, path);
}

}  // namespace vok_os::fs
