// The workspace folder of a project (own, inherited from an ancestor, or the default under
// the store root), workspace settings, and the containment rule of project paths.
#include "vok_runtime/workspace/workspace.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "vok_core/text/utf8.hpp"
#include "vok_os/dirs.hpp"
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

// Whether the canonical `path` is `root` or lies below it.
bool inside(const fs::path& path, const fs::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (p == r) return true;
  if (r == "/") return !p.empty() && p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Whether `path` passes the rule of its text: not empty, relative, no "." first, no "..".
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return false;
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") return false;
    if (first && part == ".") return false;
    if (!part.empty()) first = false;
    at = end + 1;
  }
  return true;
}

}  // namespace

bool is_plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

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
    if (!is_plain_component(current_id))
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
  if (!plain_relative(path)) return std::unexpected(outside_project(path));
  const fs::path canonical_root = VOK_TRY(vok_os::dirs::canonicalize(root));
  const fs::path candidate = canonical_root / fs::path(std::string(path));

  // The nearest part of the candidate that exists decides where it really leads.
  fs::path existing = candidate;
  for (;;) {
    std::error_code ec;
    if (fs::exists(existing, ec)) break;
    fs::path parent = existing.parent_path();
    if (parent == existing || parent.empty()) return std::unexpected(outside_project(path));
    existing = std::move(parent);
  }
  const fs::path resolved = VOK_TRY(vok_os::dirs::canonicalize(existing));
  if (!inside(resolved, canonical_root)) return std::unexpected(outside_project(path));
  return candidate;
}

}  // namespace vok_runtime::workspace
