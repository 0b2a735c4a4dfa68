// Paths the store takes from outside (a store root, an index folder) must not hold a NUL
// byte. The system calls read a path up to its first NUL, so "a\0b" would make the store
// create, lock and open the folder "a" instead of failing; such a path is refused before
// anything is touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vok_store/error.hpp"

namespace vok_store {

inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

inline bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Io (invalid input) when `path` holds a NUL byte.
inline StoreResult<void> refuse_nul(const std::filesystem::path& path) {
  if (holds_nul(path))
    return std::unexpected(
        StoreError::io(vok_os::IoErrorKind::invalid_input, std::string(kNulInPath)));
  return {};
}

}  // namespace vok_store
