// Where a project's files live: its workspace folder, the containment rule for paths that
// name files inside it, and the projects' own workspace settings.
//
// A project without a workspace of its own shares that of its nearest ancestor that has one
// (within 8 parent links); otherwise it uses `<store root>/workspaces/<project id>`. Only a
// project id that is one plain path component is ever joined into that default path, so no
// id can name a folder elsewhere.
//
// Paths that name project files come from agents and pages: `project_file` checks them by
// their text and by where their nearest existing folder really is. That answer is for
// showing and for handing paths on; the reads and writes of this area go further and walk
// the path one component at a time through directory descriptors without following links
// (see pre_change.hpp), so a link swapped in after the check cannot move them outside.
//
// Every call blocks on the store or the file system and holds no lock of its own.
#pragma once

#include <filesystem>
#include <string_view>

#include "vok_core/project.hpp"
#include "vok_runtime/error.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::workspace {

// The workspace folder of the project, created with its missing parents. Fails with
// ProjectNotFound when the id it would join into the default path is not one plain file name
// (vok_os::fs::plain_name), with Io "<folder> is not there" for a child project whose own folder is
// gone.
Result<std::filesystem::path> workspace_dir(const vok_store::Store& store,
                                            std::string_view project_id);

// Sets the project's workspace to the canonical form of `folder`, an existing folder, and
// stores the project: Io "<folder> is not a folder", ProjectNotFound.
Result<vok_core::Project> set_workspace(const vok_store::Store& store, std::string_view project_id,
                                        const std::filesystem::path& folder);

// A new top-level project, stored.
Result<vok_core::Project> create_project(const vok_store::Store& store, std::string_view name,
                                         std::string_view target);

// The absolute path of the project file `path` below the workspace folder `root`: the
// canonical root joined with the path as given. Refused with Io (invalid input) "`<path>`
// is outside the project folder" when the path is empty, absolute, begins with ".", holds
// ".." or a NUL byte, or when its nearest existing part lies (through links) outside the
// root.
Result<std::filesystem::path> project_file(const std::filesystem::path& root,
                                           std::string_view path);

// The refusal of `project_file` for `path`.
AgentError outside_project(std::string_view path);

}  // namespace vok_runtime::workspace
