// The state root from DROVIK_HOME or the home folder.
#include "drovik_core/storage/state_root.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vok_core/text/utf8.hpp"

namespace drovik_core::storage {

namespace {

AdapterError invalid(std::string message, std::string hint) {
  return AdapterError(ErrorCode::invalid_args, std::move(message))
      .with_suggestion(std::move(hint))
      .with_retry(RetryDisposition::unsafe);
}

std::string shown(std::string_view value) {
  return vok_core::text::lossy_utf8(value);
}

}  // namespace

Result<void> validate_env_root(std::string_view value) {
  if (value.empty())
    return std::unexpected(invalid("DROVIK_HOME must not be empty",
                                   "Unset the variable or set it to an absolute directory path."));
  if (value.front() != '/')
    return std::unexpected(
        invalid(fmt::format("DROVIK_HOME must be an absolute path, got '{}'", shown(value)),
                "Set DROVIK_HOME to an absolute directory path."));
  const std::string path(value);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        invalid(fmt::format("Cannot access DROVIK_HOME '{}': {}", shown(value),
                            vok_core::text::lossy_utf8(std::strerror(errno))),
                "Check permissions on the parent directory or choose a different path."));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(
        invalid(fmt::format("DROVIK_HOME must not be a symlink: '{}'", shown(value)),
                "Point DROVIK_HOME at a real directory, not a symlink."));
  if (S_ISDIR(st.st_mode)) {
    if (st.st_uid != ::getuid())
      return std::unexpected(
          invalid(fmt::format("DROVIK_HOME is owned by a different user: '{}'", shown(value)),
                  "Choose a directory you own for DROVIK_HOME."));
    return {};
  }
  return std::unexpected(
      invalid(fmt::format("DROVIK_HOME must be a directory: '{}'", shown(value)),
              "Remove the file at this path or choose a different DROVIK_HOME."));
}

AppResult<std::filesystem::path> resolve_configured_state_root() {
  if (const char* env = std::getenv("DROVIK_HOME")) {
    auto valid = validate_env_root(env);
    if (!valid) return std::unexpected(AppError(valid.error()));
    return std::filesystem::path(env);
  }
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  const auto usable = [](const char* h) {
    if (!h || !*h) return false;
    struct stat own {};
    if (::lstat(h, &own) != 0 || S_ISLNK(own.st_mode)) return false;
    struct stat st {};
    if (::stat(h, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::getuid();
  };
  if (!usable(home)) return std::unexpected(AppError::message("HOME directory not found"));
  return std::filesystem::path(home) / ".drovik";
}

}  // namespace drovik_core::storage
