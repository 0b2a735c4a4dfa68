// The single-file publishing step. The temporary entry is named with random bytes so that two
// publications cannot meet in the staging folder; it is removed on every path that does not
// end in the rename, and one left by a publication stopped before its rename (the program
// killed) is removed by the next publication.
#include "vok_design_drafts/files/asset_files.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/rand.h>
#include <stdio.h>  // renameat2
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "vok_os/fs/file.hpp"

namespace vok_design_drafts {

namespace {

std::unexpected<PublishError> system_error(int error) {
  if (error == EEXIST)
    return std::unexpected(PublishError{PublishError::Kind::already_exists, std::strerror(error)});
  return std::unexpected(PublishError{PublishError::Kind::system, std::strerror(error)});
}

// Copies the whole of `from` (from its start) into `to`.
int copy_all(int from, int to) {
  struct stat st {};
  if (fstat(from, &st) != 0) return errno;
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t n = sendfile(to, from, &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // the file shrank while it was copied
  }
  return 0;
}

constexpr std::string_view kTemporaryPrefix = ".publish-";
constexpr std::size_t kTemporaryHex = 24;

bool temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kTemporaryHex || !name.starts_with(kTemporaryPrefix))
    return false;
  for (const char c : name.substr(kTemporaryPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary entries earlier publications left in `staging` when they were stopped
// between creating the entry and its rename. The caller holds the project's lock, so no other
// publication is writing one meanwhile.
int remove_leftovers(const vok_os::fs::File& staging) {
  const int fd = ::fcntl(staging.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  ::rewinddir(dir);
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir))
    if (temporary_name(entry->d_name)) found.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : found)
    if (::unlinkat(staging.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

bool valid_storage_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

vok_core::Expected<void, PublishError> publish_file(const vok_os::fs::File& staged,
                                                    const vok_os::fs::File& staging,
                                                    const vok_os::fs::File& folder,
                                                    std::string_view name, PublishOptions options) {
  if (!valid_storage_name(name))
    return std::unexpected(
        PublishError{PublishError::Kind::invalid_name, "Invalid image storage identity"});
  if (const int error = remove_leftovers(staging); error != 0) return system_error(error);
  unsigned char random[kTemporaryHex / 2];
  if (RAND_bytes(random, sizeof random) != 1) return system_error(EIO);
  std::string temporary(kTemporaryPrefix);
  for (const unsigned char b : random) {
    static constexpr char kHex[] = "0123456789abcdef";
    temporary += kHex[b >> 4];
    temporary += kHex[b & 15];
  }
  const int fd = ::openat(staging.fd(), temporary.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno);
  vok_os::fs::File copy(fd);
  auto discard = [&](int error) {
    (void)::unlinkat(staging.fd(), temporary.c_str(), 0);  // the failure reported is `error`
    return system_error(error);
  };
  bool cloned = false;
  if (options.clone) {
    if (::ioctl(copy.fd(), FICLONE, staged.fd()) == 0) {
      cloned = true;
    } else if (errno != EOPNOTSUPP && errno != ENOTTY && errno != EXDEV && errno != EINVAL &&
               errno != ENOSYS) {
      return discard(errno);
    }
  }
  if (!cloned) {
    if (const int error = copy_all(staged.fd(), copy.fd()); error != 0) return discard(error);
  }
  while (::fsync(copy.fd()) != 0) {
    if (errno != EINTR) return discard(errno);
  }
  const std::string target(name);
  if (::renameat2(staging.fd(), temporary.c_str(), folder.fd(), target.c_str(), RENAME_NOREPLACE) !=
      0)
    return discard(errno);
  while (::fsync(folder.fd()) != 0) {
    if (errno != EINTR) return system_error(errno);
  }
  return {};
}

}  // namespace vok_design_drafts
