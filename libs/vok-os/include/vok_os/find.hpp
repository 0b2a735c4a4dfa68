// Finding executable programs and application bundles by name. The search for a program
// does not stop at PATH: it continues through the caller's extra folders and then the
// usual per-user tool folders and system folders, because programs installed by npm, bun,
// volta, cargo or nvm are often missing from a desktop program's PATH.
//
// A candidate is executable when stat (following links) shows a regular file with any
// execute bit set; candidates whose stat fails are skipped silently. Folder order matters
// everywhere; the same folder may be tested more than once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok_os::find {

// program_in with no extra folders.
std::optional<std::filesystem::path> program(const std::filesystem::path& name);

// A name with a folder part (absolute, or like ./tool or bin/tool) is tested as it is.
// A bare name is searched in PATH's entries (an empty entry is the current folder), then
// in `extra` in order, then in usual_places(); the first executable candidate wins.
std::optional<std::filesystem::path> program_in(const std::filesystem::path& name,
                                                std::vector<std::filesystem::path> extra);

// The first of /Applications/<name> and ~/Applications/<name> that exists, names in the
// given order taking precedence over folders.
std::optional<std::filesystem::path> app(const std::vector<std::string>& names);

// The candidate file names for one program name: on this platform the name alone.
std::vector<std::string> names(std::string_view program);

// Built fresh on every call: with a known home ~/.local/bin, ~/.npm-global/bin,
// ~/.bun/bin, ~/.volta/bin, ~/.cargo/bin and ~/.nvm/versions/node/<version>/bin for every
// version folder, greatest name (byte order) first; then always /opt/homebrew/bin,
// /usr/local/bin, /usr/bin and /bin.
std::vector<std::filesystem::path> usual_places();

namespace detail {
// usual_places for a given home folder (none: no home).
std::vector<std::filesystem::path> usual_places_for(
    const std::optional<std::filesystem::path>& home);
// Every folder a bare name is searched in, in order: PATH's entries, `extra`, then `usual`.
std::vector<std::filesystem::path> search_folders(const char* path_env,
                                                  const std::vector<std::filesystem::path>& extra,
                                                  const std::vector<std::filesystem::path>& usual);
// The executable test.
bool is_executable(const std::filesystem::path& candidate);
}  // namespace detail

}  // namespace vok_os::find
