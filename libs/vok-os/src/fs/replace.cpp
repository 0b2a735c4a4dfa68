// Replacing a file in one step, writing a file aside before it replaces the old one, and
// moving an entry to a name that must not exist yet.
#include "vok_os/fs/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename, renameat2

#include "c_path.hpp"
#include "vok_os/fs/file.hpp"

namespace vok_os::fs {

IoResult<void> replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  const char* from = VOK_TRY(detail::c_path(source));
  const char* to = VOK_TRY(detail::c_path(target));
  if (std::rename(from, to) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

namespace {

// Writes `bytes` as a new file at `temp` with exactly `mode`, synced and closed.
IoResult<void> write_aside(const std::filesystem::path& temp, std::string_view bytes, mode_t mode) {
  const char* temp_path = VOK_TRY(detail::c_path(temp));
  if (::unlink(temp_path) != 0 && errno != ENOENT) return std::unexpected(IoError::last_os_error());
  auto file = File::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!file) return std::unexpected(std::move(file).error());
  // The process's umask may have taken bits away; the mode is meant exactly.
  if (::fchmod(file->fd(), mode) != 0) return std::unexpected(IoError::last_os_error());
  if (auto written = file->write_all(bytes); !written) return written;
  if (auto synced = file->sync_data(); !synced) return synced;
  return file->close();
}

}  // namespace

IoResult<void> write_replace(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes, mode_t mode) {
  VOK_TRY(write_aside(temp, bytes, mode));
  return replace(temp, target);
}

IoResult<void> write_new(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes, mode_t mode) {
  VOK_TRY(write_aside(temp, bytes, mode));
  const char* from = VOK_TRY(detail::c_path(temp));
  const char* to = VOK_TRY(detail::c_path(target));
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last_os_error());
  // A volume without RENAME_NOREPLACE: link(2) never replaces either.
  if (::link(from, to) != 0) return std::unexpected(IoError::last_os_error());
  (void)::unlink(from);  // the file is in place; a left-over temporary name is harmless
  return {};
}

IoResult<void> rename_new(const File& folder, const std::string& from, const std::string& to) {
  VOK_TRY(detail::refuse_nul(from, "path"));
  VOK_TRY(detail::refuse_nul(to, "path"));
  if (::renameat2(folder.fd(), from.c_str(), folder.fd(), to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace vok_os::fs
