// Where the user's folders are. Small synchronous functions without state; absence is
// "none", never an error (except for canonicalize, which reports the system's error).
// Paths are the operating system's byte strings.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vok_os/io_error.hpp"

namespace vok_os::dirs {

// HOME when set and not empty; else none. What a part reads where HOME alone names the home
// folder (the install folder, the per-user tool folders); `home` adds the password database.
std::optional<std::filesystem::path> home_variable();
// HOME when set and not empty (`home_variable`); else the home folder of the real user's
// password-database entry when not empty; else none.
std::optional<std::filesystem::path> home();
// The user's runtime folder: `runtime_dir` (the value of XDG_RUNTIME_DIR) when it names an
// absolute path of a real folder (no link) owned by the effective user with no group or other
// access; else none. What holds sockets and locks that another user must not be able to take
// first, as one could by making a fixed name in a folder every user may write to (/tmp).
std::optional<std::filesystem::path> private_runtime_dir(
    std::optional<std::string_view> runtime_dir);
// private_runtime_dir of this process's XDG_RUNTIME_DIR (none when it is not set).
std::optional<std::filesystem::path> runtime();
// home() joined with `name` (for example ".vok-reduzuv").
std::optional<std::filesystem::path> app_home(std::string_view name);
// home() joined with "Documents", whether or not that folder exists.
std::optional<std::filesystem::path> documents();
// The absolute path with every symbolic link, "." and ".." resolved (realpath); fails when
// the path does not exist.
IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path);

}  // namespace vok_os::dirs
