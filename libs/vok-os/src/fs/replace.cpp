#include "vok_os/fs/replace.hpp"

#include <cstdio>

namespace vok_os::fs {

IoResult<void> replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace vok_os::fs
