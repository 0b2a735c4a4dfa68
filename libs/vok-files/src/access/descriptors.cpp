// Directory-descriptor walks and bounded whole reads.
#include "access/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vok_os/fs/contained_path.hpp"
#include "vok_os/fs/dir.hpp"

namespace vok_files::detail {

using vok_os::IoError;

// O_NOFOLLOW judges only the last component of `path`; links in earlier components are still
// followed, so `parent_of` passes the canonical project folder.
IoResult<File> open_folder(const std::filesystem::path& path) {
  return File::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

namespace {

IoError invalid_path() {
  return IoError(vok_os::IoErrorKind::invalid_input, "invalid file path");
}

}  // namespace

IoResult<File> open_at(const File& dir, const std::string& name, int flags, mode_t mode) {
  // Keeps `name` to a single component: in "a/b" a link at "a" would be followed despite
  // O_NOFOLLOW.
  if (!vok_os::fs::plain_name(name)) return std::unexpected(invalid_path());
  return vok_os::fs::open_at(dir, name.c_str(), flags, mode);
}

IoResult<File> walk(const File& root, std::span<const std::string> names, bool create) {
  // The walk moves a duplicate, so `root` stays usable by the caller, and empty `names` yields the
  // root folder itself.
  File current = VOK_TRY(root.duplicate());
  for (const auto& name : names) {
    if (!vok_os::fs::plain_name(name)) return std::unexpected(invalid_path());
    // With `create`, a failure further down leaves the folders already made in place.
    current = VOK_TRY(create ? vok_os::fs::open_or_make_folder_at(current, name.c_str())
                             : vok_os::fs::open_folder_at(current, name.c_str()));
  }
  return current;
}

IoResult<struct stat> stat_at(const File& dir, const std::string& name) {
  return vok_os::fs::status_at(dir, name.c_str());
}

IoResult<std::string> read_all(const File& file, std::uint64_t size) {
  std::string out;
  // The spare byte exposes growth: with `size` 10, a file now 25 bytes long returns 11.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(file.fd(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace vok_files::detail
