// The project's protected dot-folders: the version history, the hosting service's workflows,
// the runtime's own folder and the settings other tools and editors act on. A code run can
// never write them (its sandbox keeps them read-only), and a change of the files tool that
// writes into one always waits for a person, whatever the conversation's mode.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"

namespace vok_runtime::approval {

inline constexpr std::array<std::string_view, 9> kProtectedFolders = {
    ".git", ".vok", ".agents", ".claude", ".codex", ".vscode", ".idea", ".envrc", ".github"};

// Whether a project-relative path names a protected folder or lies in one: any of its parts,
// split at "/" (and "\"), equals a protected name, ASCII case ignored (a folder of another
// repository inside the project counts, and a file system that ignores case finds ".GIT").
bool in_protected_folder(std::string_view path);

// Whether the action changes a project file named by its text member "path": "files.write",
// "files.edit".
bool changes_file(std::string_view action);

// Where a files change really writes: its "path" as it resolves below the project folder
// `root`, every link on the way followed (vok_os::fs::reached_below), "/"-separated. None for
// another action, a path that is not text, or one that does not stay below the folder (the
// files tool refuses those itself).
std::optional<std::string> change_target(std::string_view action,
                                         const vok_core::json::Value& input,
                                         const std::filesystem::path& root);

// The target of a files change when it is not where the path's text says: links below the
// project lead "hooks_link/pre-commit" to ".git/hooks/pre-commit". None when the path lands
// where it reads (or has no target).
std::optional<std::string> linked_target(std::string_view action,
                                         const vok_core::json::Value& input,
                                         const std::filesystem::path& root);

// Whether a call writes into a protected folder: "files.write" or "files.edit" whose text
// member "path" is in one by its text or, when the project folder `root` is given, by where
// it resolves below that folder (a link made by a code run, "g -> .git", does not hide it).
bool writes_protected(std::string_view action, const vok_core::json::Value& input,
                      const std::filesystem::path* root = nullptr);

}  // namespace vok_runtime::approval
