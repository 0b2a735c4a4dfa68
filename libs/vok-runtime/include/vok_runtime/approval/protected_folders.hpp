// The project's protected dot-folders: the version history, the hosting service's workflows,
// the runtime's own folder and the settings other tools and editors act on. A code run can
// never write them (its sandbox keeps them read-only), and a change of the files tool that
// writes into one always waits for a person, whatever the conversation's mode.
#pragma once

#include <array>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"

namespace vok_runtime::approval {

inline constexpr std::array<std::string_view, 9> kProtectedFolders = {
    ".git", ".vok", ".agents", ".claude", ".codex", ".vscode", ".idea", ".envrc", ".github"};

// Whether a project-relative path names a protected folder or lies in one: any of its parts,
// split at "/" (and "\"), equals a protected name, ASCII case ignored (a folder of another
// repository inside the project counts, and a file system that ignores case finds ".GIT").
bool in_protected_folder(std::string_view path);

// Whether a call writes into a protected folder: "files.write" or "files.edit" whose text
// member "path" is in one.
bool writes_protected(std::string_view action, const vok_core::json::Value& input);

}  // namespace vok_runtime::approval
