// Folders and files private to the user: making them with mode 0700, checking owner and
// mode, and setting 0600.
#include "vok_os/fs/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "c_path.hpp"
#include "vok_core/text/utf8.hpp"

namespace vok_os::fs {

namespace {

// mkdir -p with mode 0700 for every folder it creates.
IoResult<void> create_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
  auto parent = path.parent_path();
  if (parent == path) return std::unexpected(IoError::from_errno(ENOENT));
  VOK_TRY(create_all(parent));
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(IoError::last_os_error());
}

// The path is shown as text: bytes that are not UTF-8 become U+FFFD.
IoError refusal(const std::filesystem::path& path, const char* reason) {
  return IoError(IoErrorKind::permission_denied,
                 fmt::format("{}: {}", vok_core::text::lossy_utf8(path.native()), reason));
}

}  // namespace

IoResult<void> private_dir(const std::filesystem::path& path) {
  VOK_TRY(detail::c_path(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    VOK_TRY(create_all(path));
  }
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refusal(path, "not a folder"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(refusal(path, "another user owns this folder"));
  if (st.st_mode & 022)
    return std::unexpected(refusal(path, "other users can write to this folder"));
  return {};
}

IoResult<void> create_private_dir(const std::filesystem::path& path) {
  if (::mkdir(VOK_TRY(detail::c_path(path)), 0700) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

IoResult<void> owner_only(const std::filesystem::path& path) {
  if (::chmod(VOK_TRY(detail::c_path(path)), 0600) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace vok_os::fs
