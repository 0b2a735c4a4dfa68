// The game tool's file rules, all through the private directory handle (no link followed,
// owner-only folders): project-relative paths, reads and writes below a root, the atomic
// replace of a record, the exclusive rename that publishes a revision, the staging of a
// build's sources and assets, and the reading of a finished web export.
//
// A project-relative path: 1 to 240 bytes, no NUL, ":" or "\", no leading or trailing "/"
// ("Use a relative project file path"); segments of 1 to 100 bytes not beginning with "."
// ("Hidden paths and parent paths are not supported").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_cad/error.hpp"
#include "vok_cad/storage/directory.hpp"

namespace vok_games {

using vok_cad::Error;
template <class T>
using Result = vok_cad::Result<T>;
using vok_cad::storage::Directory;

// Checks a game name: 1 to 60 bytes of ASCII letters, digits, "-" and "_" ("Use a name with
// up to 60 letters, numbers, hyphens or underscores").
Result<void> slug(std::string_view text);
// 48 lower-case hexadecimal digits from 24 random bytes ("Cannot create a game identifier").
Result<std::string> token();

namespace files {

// The build request's sources and assets, validated (build.hpp).
struct BuildFiles {
  std::string name;
  std::map<std::string, std::string> files;   // path -> text
  std::map<std::string, std::string> assets;  // game path -> project path
};

// The segments of a project-relative path.
Result<std::vector<std::string>> relative(std::string_view path);
// The folder holding `path` below `root` (folders made with mode 0700 when `create`) and the
// file's name.
Result<std::pair<Directory, std::string>> parent(const std::filesystem::path& root,
                                                 std::string_view path, bool create);
Result<std::string> read(const std::filesystem::path& root, std::string_view path,
                         std::uint64_t limit);
Result<void> write(const std::filesystem::path& root, std::string_view path,
                   std::string_view bytes);
// Writes under "receipt-<token>", checks the folder is still the one opened, renames onto
// `name` (replacing it in one step: "Cannot save game receipt: {error}") and flushes.
Result<void> atomic_write(const Directory& folder, std::string_view name, std::string_view bytes);
// Renames `from` to `to` in `folder`, refusing an existing `to` ("Cannot publish game
// revision: {error}"), and flushes.
Result<void> exclusive_rename(const Directory& folder, std::string_view from, std::string_view to);
// Fills the job folder's "source" (sources, then assets read once from the project, at most
// 16 MiB each and 32 MiB together: "Game assets exceed 32 MiB", then the export preset) and
// makes "build"; answers the assets' bytes by game path.
Result<std::map<std::string, std::string>> stage(const Directory& job, const Directory& project,
                                                 const BuildFiles& build, std::string_view preset);
// The files of a finished web export in `folder`'s child "web" (the table's names and limits,
// at most 16 entries and 128 MiB), by name.
Result<std::map<std::string, std::string>> web(const Directory& folder);

}  // namespace files

}  // namespace vok_games
