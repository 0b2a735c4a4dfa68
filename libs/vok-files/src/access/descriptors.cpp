// Directory-descriptor walks, the folder listing and bounded whole reads.
#include "access/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vok_files::detail {

using vok_os::IoError;

IoResult<File> open_folder(const std::filesystem::path& path) {
  return File::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

IoResult<File> open_at(const File& dir, const std::string& name, int flags, mode_t mode) {
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos || name.empty() ||
      name == "." || name == "..")
    return std::unexpected(IoError(vok_os::IoErrorKind::invalid_input, "invalid file path"));
  int fd;
  do {
    fd = ::openat(dir.fd(), name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

IoResult<File> walk(const File& root, std::span<const std::string> names, bool create) {
  const int copy = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::last_os_error());
  File current(copy);
  for (const auto& name : names) {
    constexpr int kFolder = O_RDONLY | O_DIRECTORY;
    auto next = open_at(current, name, kFolder);
    if (!next && create && next.error().os_error() == ENOENT) {
      // A folder made meanwhile by someone else is as good as one made here.
      if (::mkdirat(current.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(IoError::last_os_error());
      next = open_at(current, name, kFolder);
    }
    current = VOK_TRY(std::move(next));
  }
  return current;
}

IoResult<struct stat> stat_at(const File& dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::last_os_error());
  return st;
}

IoResult<std::vector<Entry>> list_entries(const File& dir) {
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    const IoError error = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  ::rewinddir(stream);
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (!d) {
      const int err = errno;
      ::closedir(stream);
      if (err != 0) return std::unexpected(IoError::from_errno(err));
      return entries;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{name, Entry::Type::Other};
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
    }
    if (type == DT_DIR) e.type = Entry::Type::Folder;
    if (type == DT_REG) e.type = Entry::Type::File;
    if (type == DT_LNK) e.type = Entry::Type::Link;
    entries.push_back(std::move(e));
  }
}

IoResult<std::string> read_all(const File& file, std::uint64_t size) {
  std::string out;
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
