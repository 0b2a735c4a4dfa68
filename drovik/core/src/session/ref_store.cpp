// The ref store folder, its lock and no-follow opens.
#include "drovik_core/session/ref_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "drovik_core/session/session.hpp"
#include "drovik_core/storage/private_file.hpp"
#include "drovik_core/storage/state_root.hpp"

namespace drovik_core {

AppResult<RefStore> RefStore::for_session(const std::optional<std::string_view>& session_id) {
  const auto root = VOK_TRY(storage::resolve_configured_state_root());
  if (!session_id) return RefStore{root, true};
  if (auto valid = session::validate_session_id(*session_id); !valid)
    return std::unexpected(AppError(valid.error()));
  return RefStore{root / "sessions" / std::string(*session_id), false};
}

Result<RefStoreLock> RefStoreLock::acquire_with_deadline(const std::filesystem::path& path,
                                                         const Deadline& deadline) {
  auto file = storage::open_private_lock(path, true);
  if (!file) return std::unexpected(storage::io_error(file.error()));
  storage::FileLock lock =
      VOK_TRY(storage::lock_file(std::move(*file), deadline, "ref store lock", path));
  return RefStoreLock(std::move(lock));
}

vok_os::IoResult<vok_os::fs::File> open_nofollow(const std::filesystem::path& path) {
  vok_os::fs::File file = VOK_TRY(vok_os::fs::File::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  const struct stat st = VOK_TRY(file.status());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        vok_os::IoError(vok_os::IoErrorKind::permission_denied, "path is not a regular file"));
  return file;
}

}  // namespace drovik_core
