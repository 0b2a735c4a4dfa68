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
// home() joined with `name` (for example ".vok-reduzuv").
std::optional<std::filesystem::path> app_home(std::string_view name);
// home() joined with "Documents", whether or not that folder exists.
std::optional<std::filesystem::path> documents();
// The absolute path with every symbolic link, "." and ".." resolved (realpath); fails when
// the path does not exist.
IoResult<std::filesystem::path> canonicalize(const std::filesystem::path& path);

}  // namespace vok_os::dirs
