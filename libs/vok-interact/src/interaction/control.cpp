// Project, conversation and model control of a window (see interaction.hpp). None of these
// waits on anything but the store; each returns its error before changing the controller,
// except where a comment says what already changed.
#include <fmt/format.h>

#include <algorithm>

#include "interaction/impl.hpp"
#include "vok_core/action.hpp"
#include "vok_core/project.hpp"
#include "vok_core/surface.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/names/names.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_os/dirs.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/compact.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_interact::interaction {

namespace {

namespace fs = std::filesystem;

// The projects without a parent, newest created first.
Result<std::vector<Project>> list_top(const vok_store::Store& store) {
  std::vector<Project> out;
  for (auto& p : VOK_TRY(store.projects().list()))
    if (!p.parent) out.push_back(std::move(p));
  return out;
}

Result<Project> top_project(const vok_store::Store& store, std::string_view id) {
  for (auto& p : VOK_TRY(list_top(store)))
    if (p.id.str() == id) return std::move(p);
  return std::unexpected(InteractError(::fmt::format("no project with id `{}`", id)));
}

// Folders a project must never work in: the root, the home folder itself, and the system's
// own folders with everything below them. Tools of a project may change files in its folder,
// so one of these would hand an agent the system or every file of the person at once.
bool is_refused_folder(const fs::path& canonical) {
  if (canonical == "/") return true;
  if (auto home = vok_os::dirs::home()) {
    std::error_code ec;
    const fs::path h = fs::weakly_canonical(*home, ec);
    if (!ec && canonical == h) return true;
  }
  auto it = canonical.begin();
  if (it == canonical.end() || ++it == canonical.end()) return false;
  const std::string top = it->string();
  static constexpr std::string_view kSystem[] = {"etc", "usr", "bin",  "sbin", "proc",
                                                 "sys", "dev", "boot", "var"};
  return std::ranges::find(kSystem, top) != std::end(kSystem) || top.starts_with("lib");
}

// The folder as a project may use it: an existing folder, canonical, not a refused one.
Result<fs::path> project_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::unexpected(InteractError(::fmt::format("{} is not a folder", folder.string())));
  fs::path canonical = VOK_TRY(vok_os::dirs::canonicalize(folder));
  if (is_refused_folder(canonical))
    return std::unexpected(InteractError(::fmt::format(
        "{} cannot be a project's folder: choose a folder of its own, not the root, the home "
        "folder or a system folder",
        canonical.string())));
  return canonical;
}

std::string lossy(const fs::path& path) {
  return vok_core::text::lossy_utf8(path.string());
}

}  // namespace

Status Interaction::adopt_project(Project next) {
  impl_->project = std::move(next);
  impl_->focus_.reset();
  impl_->gate_->keep_in(impl_->vok.engine()->store(), impl_->project.id.str());
  if (impl_->orchestrators)
    impl_->orchestrator = VOK_TRY(impl_->orchestrators->get(impl_->vok, impl_->project));
  return {};
}

Status Interaction::set_project(Project next) {
  if (next.id == impl_->project.id) {
    impl_->project = std::move(next);
    return {};
  }
  auto latest = VOK_TRY(impl_->vok.latest_session(next.id, &person_chat));
  // From here the project has changed even when the orchestrator cannot be had.
  VOK_TRY(adopt_project(std::move(next)));
  if (!latest) {
    impl_->session = VOK_TRY(impl_->vok.start_session(impl_->project.id));
  } else {
    impl_->session = std::move(*latest);
  }
  reset_turn_state();
  refresh_names();
  if (impl_->on_project_change_) (*impl_->on_project_change_)(impl_->project);
  return {};
}

Result<Project> Interaction::open_project(std::string_view id) {
  Project p = VOK_TRY(top_project(*impl_->vok.engine()->store(), id));
  VOK_TRY(set_project(p));
  return p;
}

Result<Project> Interaction::switch_project(std::string_view name) {
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  Project p = VOK_TRY(impl_->vok.find_or_create_project(trimmed, ""));
  VOK_TRY(set_project(p));
  return p;
}

Result<Project> Interaction::add_project(std::string_view name, std::optional<std::string> folder) {
  const std::string trimmed(vok_core::text::trim_white_space(name));
  if (!folder) {
    if (trimmed.empty()) return std::unexpected(InteractError("a project needs a name"));
    return switch_project(trimmed);
  }
  const fs::path canonical = VOK_TRY(project_folder(fs::path(*folder)));
  const auto& store = *impl_->vok.engine()->store();
  const std::vector<Project> tops = VOK_TRY(list_top(store));
  for (const auto& p : tops)
    if (p.workspace && *p.workspace == lossy(canonical)) {
      VOK_TRY(set_project(p));
      return p;
    }
  std::string chosen = trimmed;
  if (chosen.empty()) chosen = lossy(canonical.filename());
  if (chosen.empty()) chosen = "project";
  const std::string unique = names::unique_name(chosen, tops);
  Project made = VOK_TRY(impl_->vok.create_project(unique, ""));
  Project placed = VOK_TRY(vok_runtime::workspace::set_workspace(store, made.id.str(), canonical));
  VOK_TRY(set_project(placed));
  return placed;
}

Result<Project> Interaction::rename_project(std::string_view id, std::string_view name) {
  const std::string trimmed(vok_core::text::trim_white_space(name));
  if (trimmed.empty()) return std::unexpected(InteractError("a project needs a name"));
  const auto& store = *impl_->vok.engine()->store();
  for (const auto& p : VOK_TRY(list_top(store)))
    if (p.id.str() != id && p.name == trimmed)
      return std::unexpected(
          InteractError(::fmt::format("a project named {} already exists", trimmed)));
  Project p = VOK_TRY(top_project(store, id));
  p.name = trimmed;
  VOK_TRY(store.projects().put(p));
  if (p.id == impl_->project.id) {
    impl_->project = p;
    if (impl_->on_project_change_) (*impl_->on_project_change_)(impl_->project);
  }
  return p;
}

Result<Project> Interaction::set_project_folder(std::string_view id, std::string_view folder) {
  const auto& store = *impl_->vok.engine()->store();
  Project p = VOK_TRY(top_project(store, id));
  const fs::path canonical = VOK_TRY(project_folder(fs::path(folder)));
  Project placed = VOK_TRY(vok_runtime::workspace::set_workspace(store, p.id.str(), canonical));
  if (placed.id == impl_->project.id) {
    impl_->project = placed;
    if (impl_->on_project_change_) (*impl_->on_project_change_)(impl_->project);
  }
  return placed;
}

Result<std::string> Interaction::set_workspace(std::string_view folder) {
  const auto& store = *impl_->vok.engine()->store();
  const fs::path canonical = VOK_TRY(project_folder(fs::path(folder)));
  impl_->project =
      VOK_TRY(vok_runtime::workspace::set_workspace(store, impl_->project.id.str(), canonical));
  if (impl_->on_project_change_) (*impl_->on_project_change_)(impl_->project);
  return VOK_TRY(vok_runtime::workspace::workspace_dir(store, impl_->project.id.str())).string();
}

Result<std::pair<std::string, bool>> Interaction::workspace() const {
  const fs::path dir = VOK_TRY(vok_runtime::workspace::workspace_dir(*impl_->vok.engine()->store(),
                                                                     impl_->project.id.str()));
  return std::pair{dir.string(), impl_->project.workspace.has_value()};
}

Status Interaction::new_session() {
  impl_->session = VOK_TRY(impl_->vok.start_session(impl_->project.id));
  reset_turn_state();
  return {};
}

Result<bool> Interaction::resume(std::string_view id) {
  auto opened = VOK_TRY(vok_runtime::session::open(*impl_->vok.engine(), id));
  if (!opened) return false;
  if (opened->record.project != impl_->project.id) {
    auto owner =
        VOK_TRY(impl_->vok.engine()->store()->projects().get(opened->record.project.str()));
    if (owner) {
      VOK_TRY(adopt_project(std::move(*owner)));
      if (impl_->on_project_change_) (*impl_->on_project_change_)(impl_->project);
    }
  }
  impl_->session = std::move(*opened);
  reset_turn_state();
  refresh_names();
  return true;
}

Result<bool> Interaction::rename_session(std::optional<std::string_view> id,
                                         std::string_view title) {
  if (!id || impl_->session.record.id.str().starts_with(*id)) {
    VOK_TRY(impl_->session.set_title(*impl_->vok.engine(), title));
    return true;
  }
  return VOK_TRY(vok_runtime::session::rename(*impl_->vok.engine(), *id, title));
}

Result<vok_runtime::session::CompactReport> Interaction::compact() {
  auto done = VOK_TRY(impl_->session.compact(*impl_->vok.engine()));
  impl_->last_context_.reset();
  return done;
}

Result<std::string> Interaction::switch_model(std::string_view text) {
  auto [provider_name, model_name] = model_spec(text, impl_->vok, impl_->provider_);
  vok_model::SharedProvider provider = VOK_TRY(vok_model::build(provider_name, model_name));
  std::string description = provider->describe();
  VOK_TRY(impl_->session.set_model(*impl_->vok.engine(),
                                   ::fmt::format("{}:{}", provider_name, model_name)));
  impl_->vok.set_router(vok_runtime::router::ModelRouter(std::move(provider)));
  impl_->model_ready_ = true;
  return description;
}

Result<std::string> Interaction::select_model(std::string text,
                                              vok_runtime::router::ModelRouter router) {
  std::string label = router.label();
  VOK_TRY(impl_->session.set_model(*impl_->vok.engine(), std::move(text)));
  impl_->vok.set_router(std::move(router));
  impl_->model_ready_ = true;
  return label;
}

void Interaction::follow_model() {
  impl_->vok.follow_current_model();
}

Status Interaction::set_execution_mode(std::uint64_t expected_revision, ExecutionMode mode) {
  VOK_TRY(impl_->session.set_execution_mode(*impl_->vok.engine(), expected_revision, mode));
  return {};
}

void Interaction::set_focus(std::optional<vok_core::Focus> next) {
  if (!next || next->is_empty())
    impl_->focus_.reset();
  else
    impl_->focus_ = std::move(next);
}

void Interaction::set_keys(std::vector<std::pair<std::string, std::string>> next) {
  impl_->keys_ = std::move(next);
}

std::optional<std::string> Interaction::zone() const {
  return impl_->zone_cell_->get();
}

void Interaction::refresh_names() {
  impl_->artifact_names_.clear();
  auto artifacts = impl_->vok.engine()->store()->projects().list_artifacts(impl_->project.id.str());
  if (!artifacts) return;  // names only word lines; a failed listing leaves none
  for (const auto& a : *artifacts) impl_->artifact_names_.emplace(a.id.str(), a.name);
}

void Interaction::reset_turn_state() {
  impl_->gate_->revoke_all();
  impl_->last_context_.reset();
  impl_->turn_records_.clear();
}

}  // namespace vok_interact::interaction
