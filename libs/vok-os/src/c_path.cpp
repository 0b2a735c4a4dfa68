// The NUL check of paths and arguments handed to the system.
#include "c_path.hpp"

#include <fmt/format.h>

namespace vok_os::fs::detail {

IoResult<const char*> c_path(const std::filesystem::path& path) {
  VOK_TRY(refuse_nul(path.native(), "path"));
  return path.c_str();
}

IoResult<void> refuse_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(IoError(IoErrorKind::invalid_input,
                                 fmt::format("{} contained an unexpected NUL byte", what)));
}

}  // namespace vok_os::fs::detail
