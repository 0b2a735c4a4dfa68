// Folders through descriptors: openat, fstatat and mkdirat below an open folder, retried
// when interrupted, and listings read with getdents64.
//
// The listing reads the kernel's records straight into a buffer of its own rather than
// through opendir: fdopendir would take the descriptor over (callers keep using theirs for
// the lookups and opens of the walk, so each listing needed a duplicate), and readdir
// reports an interrupted read as the end of the folder.
#include "vok_os/fs/dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vok_os/fs/contained_path.hpp"

namespace vok_os::fs {

namespace {

// Large enough for a few hundred entries a read, as glibc's own directory streams use.
constexpr std::size_t kListingBuffer = 32 * 1024;

EntryType entry_type_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::file;
    case DT_DIR:
      return EntryType::folder;
    case DT_LNK:
      return EntryType::link;
    case DT_UNKNOWN:
      return EntryType::unknown;
    default:
      return EntryType::other;
  }
}

}  // namespace

IoResult<File> open_at(const File& dir, const char* name, int flags, mode_t mode, Links links) {
  flags |= O_CLOEXEC;
  if (links == Links::refused) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dir.fd(), name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

IoResult<File> open_folder_at(const File& dir, const char* name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY);
}

IoResult<File> open_or_make_folder_at(const File& dir, const char* name, mode_t mode) {
  auto opened = open_folder_at(dir, name);
  if (opened || opened.error().os_error() != ENOENT) return opened;
  if (auto made = make_folder_at(dir, name, mode); !made && made.error().os_error() != EEXIST)
    return std::unexpected(std::move(made).error());
  return open_folder_at(dir, name);
}

IoResult<File> open_folder_below(const File& dir, std::string_view relative) {
  const auto names = contained_names(relative);
  if (!names) {
    if (names.error() == Leaves::nul)
      return std::unexpected(
          IoError(IoErrorKind::other, "file name contained an unexpected NUL byte"));
    return std::unexpected(IoError(IoErrorKind::permission_denied, "invalid file path"));
  }
  if (names->empty()) return dir.duplicate();
  // The whole path in one call where the kernel can refuse every link on the way itself
  // (openat2, Linux 5.6): the folder the walk below reaches, without a descriptor opened and
  // closed for each name (and, as any path, needing only search permission on the folders on
  // the way, where the walk opens each for reading). Where it fails for any reason (an older
  // kernel, a filter that forbids the call, or a missing, linked or other name) the walk runs, so a
  // failure is always the walk's own error for the name it stopped at.
  {
    const std::string path(relative);
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, dir.fd(), path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return File(static_cast<int>(fd));
  }
  File current;
  const File* at = &dir;
  std::string name;
  for (const std::string_view part : *names) {
    name.assign(part);
    current = VOK_TRY(open_folder_at(*at, name.c_str()));  // the one before closes
    at = &current;
  }
  return current;
}

IoResult<struct stat> status_at(const File& dir, const char* name, Links links) {
  struct stat st {};
  const int flags = links == Links::refused ? AT_SYMLINK_NOFOLLOW : 0;
  int rc;
  do {
    rc = ::fstatat(dir.fd(), name, &st, flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

EntryType entry_type_of(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return EntryType::file;
  if (S_ISDIR(status.st_mode)) return EntryType::folder;
  if (S_ISLNK(status.st_mode)) return EntryType::link;
  return EntryType::other;
}

IoResult<EntryType> entry_type_at(const File& dir, const char* name, Links links) {
  return entry_type_of(VOK_TRY(status_at(dir, name, links)));
}

IoResult<void> make_folder_at(const File& dir, const char* name, mode_t mode) {
  int rc;
  do {
    rc = ::mkdirat(dir.fd(), name, mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<std::string> read_link_at(const File& dir, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    ssize_t got;
    do {
      got = ::readlinkat(dir.fd(), name, text.data(), text.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(IoError::last_os_error());
    if (static_cast<std::size_t>(got) < text.size()) {
      text.resize(static_cast<std::size_t>(got));
      return text;
    }
    text.resize(text.size() * 2);  // the text may have been cut: read it again, larger
  }
}

IoResult<void> make_link_at(const std::string& target, const File& dir, const char* name) {
  int rc;
  do {
    rc = ::symlinkat(target.c_str(), dir.fd(), name);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<void> remove_at(const File& dir, const char* name, bool folder) {
  int rc;
  do {
    rc = ::unlinkat(dir.fd(), name, folder ? AT_REMOVEDIR : 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<void> remove_tree_at(const File& dir, const char* name) {
  auto type = entry_type_at(dir, name);
  if (!type) {
    if (type.error().os_error() == ENOENT) return {};
    return std::unexpected(std::move(type).error());
  }
  if (*type != EntryType::folder) {
    auto removed = remove_at(dir, name);
    if (!removed && removed.error().os_error() == ENOENT) return {};
    return removed;
  }
  auto folder = open_folder_at(dir, name);
  if (!folder && folder.error().os_error() == EACCES) {
    // A folder left without search or read rights: given back to its owner first.
    (void)::fchmodat(dir.fd(), name, 0700, 0);
    folder = open_folder_at(dir, name);
  }
  if (!folder) return std::unexpected(std::move(folder).error());
  (void)::fchmod(folder->fd(), 0700);  // its entries can be removed
  for (const OwnedEntry& entry : VOK_TRY(entries(*folder))) {
    if (entry.type == EntryType::folder || entry.type == EntryType::unknown)
      VOK_TRY(remove_tree_at(*folder, entry.name.c_str()));
    else if (auto removed = remove_at(*folder, entry.name.c_str());
             !removed && removed.error().os_error() != ENOENT)
      return removed;
  }
  auto removed = remove_at(dir, name, true);
  if (!removed && removed.error().os_error() == ENOENT) return {};
  return removed;
}

Listing::Listing(const File& folder) : fd_(folder.fd()) {}

Listing::~Listing() = default;

IoResult<std::optional<Entry>> Listing::next() {
  if (!started_) {
    started_ = true;
    // The folder may have been listed before through this descriptor or a duplicate.
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
      ended_ = true;
      return std::unexpected(IoError::last_os_error());
    }
    buffer_ = std::make_unique_for_overwrite<char[]>(kListingBuffer);
  }
  for (;;) {
    if (at_ >= filled_) {
      if (ended_) return std::optional<Entry>();
      ssize_t got;
      do {
        got = ::getdents64(fd_, buffer_.get(), kListingBuffer);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        ended_ = true;
        if (got < 0) return std::unexpected(IoError::last_os_error());
        return std::optional<Entry>();
      }
      filled_ = static_cast<std::size_t>(got);
      at_ = 0;
    }
    // The kernel aligns every record; new[] aligns the buffer for any type.
    const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + at_);
    at_ += record->d_reclen;
    const std::string_view name(record->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<Entry>(Entry{name, entry_type_of_dirent(record->d_type)});
  }
}

IoResult<std::vector<OwnedEntry>> entries(const File& folder, std::size_t most) {
  std::vector<OwnedEntry> found;
  Listing listing(folder);
  while (found.size() < most) {
    const auto entry = VOK_TRY(listing.next());
    if (!entry) break;
    found.push_back(OwnedEntry{std::string(entry->name), entry->type});
  }
  return found;
}

}  // namespace vok_os::fs
