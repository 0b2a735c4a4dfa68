// The workspace folder of a project (own, inherited from an ancestor, or the default under
// the store root), workspace settings, and the containment rule of project paths.
#include "vok_runtime/workspace/workspace.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
#include "vok_os/fs/contained_path.hpp"
#include "vok_os/io_error.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::workspace {

namespace {

namespace fs = std::filesystem;
using vok_os::IoError;
using vok_os::IoErrorKind;

// Parent links followed from a project without a workspace of its own.
constexpr int kMaxParentLinks = 8;

std::string shown(const fs::path& path) {
  return vok_core::text::lossy_utf8(path.native());
}

AgentError io_error(const std::error_code& ec) {
  return AgentError(IoError::from_errno(ec.value()));
}

}  // namespace

AgentError outside_project(std::string_view path) {
  return AgentError(
      IoError(IoErrorKind::invalid_input,
              fmt::format("`{}` is outside the project folder", vok_core::text::lossy_utf8(path))));
}

Result<fs::path> workspace_dir(const vok_store::Store& store, std::string_view project_id) {
  std::string current_id(project_id);
  auto current = VOK_TRY(store.projects().get(current_id));
  for (int links = 0; current && !current->workspace && current->parent && links < kMaxParentLinks;
       ++links) {
    current_id = current->parent->str();
    current = VOK_TRY(store.projects().get(current_id));
  }

  fs::path folder;
  if (current && current->workspace) {
    folder = *current->workspace;
    std::error_code ec;
    if (current->parent && !fs::is_directory(folder, ec))
      return std::unexpected(AgentError(
          IoError(IoErrorKind::not_found, fmt::format("{} is not there", shown(folder)))));
  } else {
    // The id becomes a folder name: one that is not a single plain component (a stored
    // parent id or a caller's text such as "../x") could name a folder anywhere.
    if (!vok_os::fs::plain_name(current_id))
      return std::unexpected(AgentError(AgentError::ProjectNotFound{current_id}));
    folder = store.root() / "workspaces" / current_id;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec));
  return folder;
}

Result<vok_core::Project> set_workspace(const vok_store::Store& store, std::string_view project_id,
                                        const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(AgentError(
        IoError(IoErrorKind::not_found, fmt::format("{} is not a folder", shown(folder)))));
  auto project = VOK_TRY(store.projects().get(project_id));
  if (!project)
    return std::unexpected(AgentError(AgentError::ProjectNotFound{std::string(project_id)}));
  const fs::path canonical = VOK_TRY(vok_os::dirs::canonicalize(folder));
  project->workspace = shown(canonical);
  VOK_TRY(store.projects().put(*project));
  return std::move(*project);
}

Result<vok_core::Project> create_project(const vok_store::Store& store, std::string_view name,
                                         std::string_view target) {
  auto project = vok_core::Project::create(name, target);
  VOK_TRY(store.projects().put(project));
  return project;
}

Result<fs::path> project_file(const fs::path& root, std::string_view path) {
  // The text's own rule first: not empty, and no "." as its first piece.
  if (path.empty() || path == "." || path.starts_with("./"))
    return std::unexpected(outside_project(path));
  const auto names = vok_os::fs::contained_names(path);
  if (!names) return std::unexpected(outside_project(path));
  const fs::path canonical_root = VOK_TRY(vok_os::dirs::canonicalize(root));
  // The nearest part of the path that exists decides where it really leads.
  const auto reached = vok_os::fs::reach(canonical_root, *names);
  if (!reached || !vok_os::fs::is_below(canonical_root, reached->resolved))
    return std::unexpected(outside_project(path));
  return canonical_root / fs::path(std::string(path));
}

}  // namespace vok_runtime::workspace
