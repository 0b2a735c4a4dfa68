// Replacing a file by another in one step (rename).
#include "vok_os/fs/replace.hpp"

#include <cstdio>

#include "fs/c_path.hpp"

namespace vok_os::fs {

IoResult<void> replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  const char* from = VOK_TRY(detail::c_path(source));
  const char* to = VOK_TRY(detail::c_path(target));
  if (std::rename(from, to) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace vok_os::fs
