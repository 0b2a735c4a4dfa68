// The private directory handle (directory.hpp). Every call here works on descriptors: the
// handle's own, or one opened relative to it with O_NOFOLLOW, so nothing on the file system
// can redirect an operation once the handle is open.
#include "vok_cad/storage/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "vok_core/random.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"

namespace vok_cad {

Error Error::from_errno(int err) {
  return Error(vok_os::IoError::from_errno(err));
}
Error Error::last_os_error() {
  return from_errno(errno);
}
bool Error::not_found() const {
  return os_error_ == ENOENT;
}

}  // namespace vok_cad

namespace vok_cad::storage {

namespace {

constexpr std::string_view kChanged = "CAD storage changed. Retry setup";
constexpr std::string_view kOtherOwner = "CAD storage has another owner";
constexpr std::string_view kBadFile = "Invalid CAD storage file";
constexpr std::string_view kTooLarge = "CAD storage file is too large";
constexpr std::string_view kFileLimit = "CAD build exceeded its file limit";
constexpr std::string_view kStorageLimit = "CAD build exceeded its storage limit";

// An inode number is unique only within its device, so the pair identifies a folder. It cannot be
// reused while a descriptor keeps the inode open.
Identity identity_of_stat(const struct stat& st) {
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opens `entry` below `dir` as a folder of this user, without following a link.
Result<vok_os::fs::File> open_folder(int dir, std::string_view entry) {
  auto fd = VOK_TRY(at(dir, entry, O_RDONLY | O_DIRECTORY));
  struct stat st {};
  if (::fstat(fd.fd(), &st) != 0) return std::unexpected(Error::last_os_error());
  if (st.st_uid != ::geteuid()) return std::unexpected(Error(std::string(kOtherOwner)));
  return fd;
}

}  // namespace

// Accepts one path component only, which keeps openat, mkdirat and unlinkat inside the folder they
// are given: "a/b" and ".." are refused. NUL is refused because a C string would end there.
Result<std::string> name(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos)
    return std::unexpected(Error("Invalid CAD storage name"));
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(Error("file name contained an unexpected NUL byte"));
  return std::string(text);
}

Result<vok_os::fs::File> at(int dir, std::string_view entry, int flags) {
  const std::string checked = VOK_TRY(name(entry));
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so callers can fstat and refuse
  // it. The mode 0600 counts only when the flags hold O_CREAT.
  const int fd = ::openat(dir, checked.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  return vok_os::fs::File(fd);
}

Result<Identity> identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::last_os_error());
  return identity_of_stat(st);
}

Result<void> flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error());
  }
  return {};
}

Result<Directory> Directory::root(const std::filesystem::path& path, bool create) {
  // A relative "store" has no parent and "/" is its own parent, so both give "Missing CAD store";
  // "/a/b/" has a parent but no file name and gives "Invalid CAD store".
  if (!path.has_parent_path() || path.parent_path() == path || !path.has_filename())
    return std::unexpected(Error(path.has_filename() || path.relative_path().empty()
                                     ? "Missing CAD store"
                                     : "Invalid CAD store"));
  // Links above the store are resolved here, and child() then opens the last component, refusing a
  // link and checking the owner. The handle keeps this canonical path, which current() opens again
  // later.
  auto parent = vok_os::dirs::canonicalize(path.parent_path());
  if (!parent) return std::unexpected(Error(parent.error()));
  const int fd = ::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  Directory parent_dir(*parent, vok_os::fs::File(fd));
  const std::string last = path.filename().native();
  if (last.empty() || last == "." || last == ".." || !vok_core::text::valid_utf8(last))
    return std::unexpected(Error("Invalid CAD store"));
  return parent_dir.child(last, create);
}

Result<Directory> Directory::child(std::string_view entry, bool create) const {
  const std::string checked = VOK_TRY(name(entry));
  // An existing folder is accepted, so creation can be repeated. mkdirat reports EEXIST for a file
  // or a link as well; open_folder then turns those down.
  if (create && ::mkdirat(fd(), checked.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::last_os_error());
  auto fd = VOK_TRY(open_folder(this->fd(), checked));
  return Directory(path_ / checked, std::move(fd));
}

Result<void> Directory::current() const {
  // Opens the remembered path afresh and compares it with the held descriptor. If another folder
  // has taken its place the identities differ and kChanged is returned; if the path is gone, the
  // open error is returned instead.
  auto again = VOK_TRY(root(path_, false));
  const Identity now = VOK_TRY(again.identity());
  const Identity held = VOK_TRY(identity());
  if (now != held) return std::unexpected(Error(std::string(kChanged)));
  return {};
}

Result<std::string> read_open_file(int fd, std::uint64_t size, std::uint64_t limit) {
  // The file may have grown since its status: read at most one byte past the limit to see.
  std::string bytes;
  // The extra byte lets a file of the reported size end without growing the buffer: with size 10
  // and limit 100 the buffer is 11. The result may hold limit + 1 bytes, so the caller must
  // compare its size with the limit.
  bytes.resize(static_cast<std::size_t>(std::min(size, limit) + 1));
  std::size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (have > limit) break;
      // A full buffer of 11 with limit 100 becomes min(101, 4118) = 101. It always grows by at
      // least one byte, since a read of 0 bytes would look like the end of the file.
      const std::size_t grown = std::min<std::uint64_t>(limit + 1, have * 2 + 4096);
      bytes.resize(grown);
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

Result<std::string> Directory::read(std::string_view entry, std::uint64_t limit) const {
  auto file = VOK_TRY(at(fd(), entry, O_RDONLY));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(Error::last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error(std::string(kBadFile)));
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return std::unexpected(Error(std::string(kBadFile)));
  auto bytes = VOK_TRY(read_open_file(file.fd(), static_cast<std::uint64_t>(st.st_size), limit));
  if (bytes.size() > limit) return std::unexpected(Error(std::string(kTooLarge)));
  return bytes;
}

Result<void> Directory::write(std::string_view entry, std::string_view bytes) const {
  // The old entry is removed and O_EXCL below insists on a new file, so the bytes never go into an
  // inode that a hard link or another descriptor shares. The previous contents are gone from this
  // name even when a later step fails.
  VOK_TRY(unlink_raw(fd(), entry));
  VOK_TRY(sync());
  auto file = VOK_TRY(at(fd(), entry, O_WRONLY | O_CREAT | O_EXCL));
  VOK_TRY(file.write_all(bytes));
  VOK_TRY(flush(file.fd()));
  VOK_TRY(sync());
  VOK_TRY(file.close());
  return {};
}

Result<void> Directory::keep(std::string_view entry, std::string_view bytes) const {
  // The rewrite is skipped only for a regular file with mode 0600, this owner and the same bytes.
  // A missing entry, a link or a failed read falls through to write().
  if (auto file = at(fd(), entry, O_RDONLY)) {
    struct stat st {};
    if (::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
        st.st_uid == ::geteuid() && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
      auto held = read_open_file(file->fd(), bytes.size(), bytes.size());
      if (held && *held == bytes) return {};
    }
  }
  return write(entry, bytes);
}

Result<void> Directory::unlink_raw(int dir, std::string_view entry) {
  const std::string checked = VOK_TRY(name(entry));
  // An entry that is already gone counts as removed, which lets write() begin with this call for a
  // new name.
  if (::unlinkat(dir, checked.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(Error::last_os_error());
  return {};
}

Result<void> Directory::unlink(std::string_view entry) const {
  VOK_TRY(unlink_raw(fd(), entry));
  return sync();
}

Result<std::vector<std::string>> Directory::names_capped(int dir,
                                                         std::optional<std::uint64_t> cap) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate. The duplicate
  // shares the read position, hence the rewinddir: a second listing would otherwise start where
  // the first ended.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(Error::last_os_error());
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(Error::from_errno(err));
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  Result<std::vector<std::string>> out = std::vector<std::string>{};
  while (true) {
    // readdir returns null both at the end and on error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      if (errno != 0) out = std::unexpected(Error::last_os_error());
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(vok_core::text::lossy_utf8(n));
    // Checked while reading, so a huge folder is abandoned at cap + 1 names; a cap of 0 accepts
    // only an empty folder.
    if (cap && names.size() > *cap) {
      out = std::unexpected(Error(std::string(kFileLimit)));
      break;
    }
  }
  ::closedir(stream);
  if (!out) return out;
  return names;
}

Result<void> Directory::remove_tree_child(std::string_view entry) const {
  auto opened = child(entry, false);
  if (!opened) {
    // Nothing to remove is success, so callers need not test for the folder first.
    if (opened.error().not_found()) return {};
    return std::unexpected(opened.error());
  }
  const Identity held = VOK_TRY(opened->identity());
  const auto names = VOK_TRY(names_capped(opened->fd(), std::nullopt));
  for (const auto& n : names) {
    // A folder of this user is emptied and removed; anything else (a file, a link, a folder
    // of another user) is unlinked, so nothing below is ever followed.
    if (auto sub = opened->child(n, false); sub) {
      VOK_TRY(opened->remove_tree_child(n));
      continue;
    }
    VOK_TRY(unlink_raw(opened->fd(), n));
  }
  // Removal goes by name, so the entry is opened again and compared with the folder just emptied;
  // a different folder found there ends the call with an error.
  auto again = VOK_TRY(open_folder(fd(), entry));
  if (VOK_TRY(identity_of(again.fd())) != held)
    return std::unexpected(Error("CAD storage changed during removal"));
  const std::string checked = VOK_TRY(name(entry));
  if (::unlinkat(fd(), checked.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(Error::last_os_error());
  return {};
}

Result<void> Directory::remove_child(std::string_view entry) const {
  VOK_TRY(remove_tree_child(entry));
  return sync();
}

Result<std::pair<std::uint64_t, std::uint64_t>> Directory::usage(std::uint64_t max_files,
                                                                 std::uint64_t max_bytes) const {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  VOK_TRY(walk(max_files, max_bytes, files, bytes));
  return std::pair{files, bytes};
}

Result<void> Directory::walk(std::uint64_t max_files, std::uint64_t max_bytes, std::uint64_t& files,
                             std::uint64_t& bytes) const {
  // With max_files 10 and files 3, this listing may hold 7 names. The clamp at 0 keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t left = files < max_files ? max_files - files : 0;
  const auto names = VOK_TRY(names_capped(fd(), left));
  for (const auto& n : names) {
    ++files;
    // The listing cap alone is not enough, since nested folders draw on the same counter. With a
    // limit of 10, a top folder of 8 names whose first is a folder of 5 files stands at 6 after
    // it, and the fifth remaining sibling makes 11.
    if (files > max_files) return std::unexpected(Error(std::string(kFileLimit)));
    if (auto sub = child(n, false); sub) {
      VOK_TRY(sub->walk(max_files, max_bytes, files, bytes));
    } else {
      auto file = at(fd(), n, O_RDONLY);
      if (!file) {
        // A vanished entry or a link (O_NOFOLLOW answers ELOOP) adds nothing.
        if (file.error().os_error() == ENOENT || file.error().os_error() == ELOOP) continue;
        return std::unexpected(file.error());
      }
      struct stat st {};
      if (::fstat(file->fd(), &st) != 0) return std::unexpected(Error::last_os_error());
      if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The sum sticks at the largest value instead of wrapping to a small one that would pass
        // the limit below.
        bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bytes + size;
      }
    }
    if (bytes > max_bytes) return std::unexpected(Error(std::string(kStorageLimit)));
  }
  return {};
}

Result<void> Directory::sync() const {
  return flush(fd());
}

Result<Identity> Directory::identity() const {
  return identity_of(fd());
}

Result<std::pair<std::string, Directory>> temp_child(const Directory& parent,
                                                     std::string_view prefix) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 64; ++attempt) {
    unsigned char random[6];
    if (!vok_core::random::fill(random, sizeof random))
      return std::unexpected(Error("Cannot create a CAD storage folder"));
    std::string entry(prefix);
    // A byte of 37 gives index 1, 'b'. The slight lean towards 'a' to 'd', from 256 % 36 = 4, does
    // no harm because mkdirat decides whether a name is free.
    for (unsigned char byte : random) entry += kAlphabet[byte % kAlphabet.size()];
    const std::string checked = VOK_TRY(name(entry));
    // Unlike child() with create set, an existing folder is not accepted: the next attempt draws
    // another name, so the folder returned is a new one.
    if (::mkdirat(parent.fd(), checked.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(Error::last_os_error());
    }
    auto made = VOK_TRY(parent.child(checked, false));
    return std::pair{checked, std::move(made)};
  }
  return std::unexpected(Error::from_errno(EEXIST));
}

RemoveOnDrop::~RemoveOnDrop() {
  if (parent_) (void)parent_->remove_child(entry_);  // best effort: a later clean removes it
}

}  // namespace vok_cad::storage
