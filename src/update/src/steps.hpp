// File steps the update code shares, internal to the component: each answers the failure with
// the path and the system's words.
#pragma once

#include <filesystem>
#include <system_error>

#include "vok_update/minisign.hpp"

namespace vok_update::steps {

inline bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

inline UpdateResult<void> remove_tree(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return std::unexpected(UpdateError(p.string() + ": " + ec.message()));
  return {};
}

inline UpdateResult<void> rename_path(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(UpdateError(from.string() + ": " + ec.message()));
  return {};
}

}  // namespace vok_update::steps
