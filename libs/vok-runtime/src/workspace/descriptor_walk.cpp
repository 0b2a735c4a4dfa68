// The component-by-component descriptor walk below a workspace folder.
#include "descriptor_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "vok_core/result.hpp"

namespace vok_runtime::workspace::detail {

namespace {

using vok_os::IoError;
using vok_os::fs::File;

}  // namespace

std::vector<std::string> path_names(std::string_view path) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") names.emplace_back(part);
    at = end + 1;
  }
  return names;
}

vok_os::IoResult<File> open_below(const File& dir, const std::string& name, int flags,
                                  mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

vok_os::IoResult<File> open_parent(const std::filesystem::path& root,
                                   const std::vector<std::string>& names, bool create) {
  File current = VOK_TRY(File::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (names.empty()) return current;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    constexpr int kFolder = O_RDONLY | O_DIRECTORY;
    auto next = open_below(current, names[i], kFolder);
    if (!next && create && next.error().os_error() == ENOENT) {
      // A folder made meanwhile by someone else is as good as one made here.
      if (::mkdirat(current.fd(), names[i].c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last_os_error());
      next = open_below(current, names[i], kFolder);
    }
    current = VOK_TRY(std::move(next));
  }
  return current;
}

}  // namespace vok_runtime::workspace::detail
