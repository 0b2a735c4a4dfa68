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
#include "vok_interact/attention/attention.hpp"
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
  // Filtering keeps the order in which the store lists the projects.
  std::vector<Project> out;
  for (auto& p : VOK_TRY(store.projects().list()))
    if (!p.parent) out.push_back(std::move(p));
  return out;
}

// Searches only projects without a parent, so the id of a child project is reported as unknown
// too.
Result<Project> top_project(const vok_store::Store& store, std::string_view id) {
  for (auto& p : VOK_TRY(list_top(store)))
    if (p.id.str() == id) return std::move(p);
  return std::unexpected(InteractError(::fmt::format("no project with id `{}`", id)));
}

// Folders a project must never work in: the root, the home folder itself, and the system's
// own folders with everything below them. Tools of a project may change files in its folder,
// so one of these would hand an agent the system or every file of the person at once.
bool is_refused_folder(const fs::path& canonical) {
  // The path must already be canonical: the checks compare names only and would miss a link or a
  // ".." that leads to a refused folder.
  if (canonical == "/") return true;
  if (auto home = vok_os::dirs::home()) {
    std::error_code ec;
    const fs::path h = fs::weakly_canonical(*home, ec);
    if (!ec && canonical == h) return true;
  }
  // The first component of an absolute path is the root and the second is the folder right below
  // it. For /usr/local/site that is "usr", so it is refused; /home/me/var gives "home" and passes.
  auto it = canonical.begin();
  if (it == canonical.end() || ++it == canonical.end()) return false;
  const std::string top = it->string();
  static constexpr std::string_view kSystem[] = {"etc", "usr", "bin",  "sbin", "proc",
                                                 "sys", "dev", "boot", "var"};
  // The prefix test covers lib as well as variants such as lib32 and lib64.
  return std::ranges::find(kSystem, top) != std::end(kSystem) || top.starts_with("lib");
}

// The folder as a project may use it: an existing folder, canonical, not a refused one.
Result<fs::path> project_folder(const fs::path& folder) {
  std::error_code ec;
  // With an error code the test does not throw; a path that cannot be examined counts as not a
  // folder.
  if (!fs::is_directory(folder, ec))
    return std::unexpected(InteractError(::fmt::format("{} is not a folder", folder.string())));
  fs::path canonical = VOK_TRY(vok_os::dirs::canonicalize(folder));
  // Checked on the canonical path, so a link that points to /etc is refused like /etc itself.
  if (is_refused_folder(canonical))
    return std::unexpected(InteractError(::fmt::format(
        "{} cannot be a project's folder: choose a folder of its own, not the root, the home "
        "folder or a system folder",
        canonical.string())));
  return canonical;
}

// The folder an existing project is given: whether it is a folder at all is the engine's to
// say; one that is there is made canonical and must not be a refused one.
Result<fs::path> given_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return folder;
  return project_folder(folder);
}

// A path may hold bytes that are not valid UTF-8. Text made from it for names and comparisons goes
// through here, so both sides of a comparison must use this form.
std::string lossy(const fs::path& path) {
  return vok_core::text::lossy_utf8(path.string());
}

}  // namespace

// Moves the window to another project but leaves the session, the turn state and the change
// callback to the caller. If the orchestrator fails, the project, focus and gate have already
// moved.
Status Interaction::adopt_project(Project next) {
  impl_->project = std::move(next);
  // The focus was set while the previous project was open, so it does not carry over.
  impl_->focus_.reset();
  impl_->gate_->keep_in(impl_->vok.engine()->store(), impl_->project.id.str());
  if (impl_->orchestrators)
    impl_->orchestrator = VOK_TRY(impl_->orchestrators->get(impl_->vok, impl_->project));
  return {};
}

Status Projects::set_project(Project next) {
  // Same project: only its record is refreshed. The open chat, focus and turn state stay, and the
  // change callback is not called.
  if (next.id == ix_.impl_->project.id) {
    ix_.impl_->project = std::move(next);
    return {};
  }
  // Looked up before anything changes, so a failure here leaves the window on its old project and
  // chat. Only sessions that pass person_chat are considered.
  auto latest = VOK_TRY(ix_.impl_->vok.latest_session(next.id, &person_chat));
  // From here the project has changed even when the orchestrator cannot be had.
  VOK_TRY(ix_.adopt_project(std::move(next)));
  // A project without such a chat gets a new session, so the window does not keep the previous
  // project's chat.
  if (!latest) {
    ix_.impl_->session = VOK_TRY(ix_.impl_->vok.start_session(ix_.impl_->project.id));
  } else {
    ix_.impl_->session = std::move(*latest);
  }
  ix_.reset_turn_state();
  // The chat the project opens on is in front of the person now: what waited in it is seen.
  if (latest) attention::seen_chat(*ix_.impl_->vok.engine(), ix_.impl_->session.record.id.str());
  // Reads the artifacts of impl_->project, so it has to follow adopt_project.
  ix_.conversation().refresh_names();
  // Called last, when project, session and names already belong together for whoever listens.
  if (ix_.impl_->on_project_change_) (*ix_.impl_->on_project_change_)(ix_.impl_->project);
  return {};
}

// Opens by id and fails if there is no such project, whereas switch_project goes by name and
// creates what it does not find.
Result<Project> Projects::open_project(std::string_view id) {
  Project p = VOK_TRY(top_project(*ix_.impl_->vok.engine()->store(), id));
  VOK_TRY(set_project(p));
  return p;
}

Result<Project> Projects::switch_project(std::string_view name) {
  const std::string_view trimmed = vok_core::text::trim_white_space(name);
  Project p = VOK_TRY(ix_.impl_->vok.find_or_create_project(trimmed, ""));
  VOK_TRY(set_project(p));
  return p;
}

// Without a folder this is switch_project with a required name, so an existing project of that
// name is opened. With a folder, the folder decides which project it is.
Result<Project> Projects::add_project(std::string_view name, std::optional<std::string> folder) {
  const std::string trimmed(vok_core::text::trim_white_space(name));
  if (!folder) {
    if (trimmed.empty()) return std::unexpected(InteractError("a project needs a name"));
    return switch_project(trimmed);
  }
  const fs::path canonical = VOK_TRY(project_folder(fs::path(*folder)));
  const auto& store = *ix_.impl_->vok.engine()->store();
  const std::vector<Project> tops = VOK_TRY(list_top(store));
  // A folder that already belongs to a top project opens that project, and the name passed in is
  // ignored. The stored workspace is compared with the same lossy text form of the canonical path.
  for (const auto& p : tops)
    if (p.workspace && *p.workspace == lossy(canonical)) {
      VOK_TRY(set_project(p));
      return p;
    }
  // The name falls back step by step: the given one, then the folder's last part, so /home/me/site
  // gives "site", then "project".
  std::string chosen = trimmed;
  if (chosen.empty()) chosen = lossy(canonical.filename());
  if (chosen.empty()) chosen = "project";
  // Made unique among the top projects, so a second folder called "site" does not end up with the
  // same name as the first.
  const std::string unique = names::unique_name(chosen, tops);
  Project made = VOK_TRY(ix_.impl_->vok.create_project(unique, ""));
  // The workspace is set by project id, so the project is created first. The record returned here
  // carries the folder; `made` does not.
  Project placed = VOK_TRY(vok_runtime::workspace::set_workspace(store, made.id.str(), canonical));
  VOK_TRY(set_project(placed));
  return placed;
}

Result<Project> Projects::rename_project(std::string_view id, std::string_view name) {
  const std::string trimmed(vok_core::text::trim_white_space(name));
  if (trimmed.empty()) return std::unexpected(InteractError("a project needs a name"));
  const auto& store = *ix_.impl_->vok.engine()->store();
  for (const auto& p : VOK_TRY(list_top(store)))
    if (p.id.str() != id && p.name == trimmed)
      return std::unexpected(
          InteractError(::fmt::format("a project named {} already exists", trimmed)));
  Project p = VOK_TRY(top_project(store, id));
  p.name = trimmed;
  VOK_TRY(store.projects().put(p));
  // The window holds its own copy of the open project, which would keep the old name without this.
  // Renaming another project needs no callback.
  if (p.id == ix_.impl_->project.id) {
    ix_.impl_->project = p;
    if (ix_.impl_->on_project_change_) (*ix_.impl_->on_project_change_)(ix_.impl_->project);
  }
  return p;
}

// Works on any top project by id, while set_workspace below works on the open one.
Result<Project> Projects::set_project_folder(std::string_view id, std::string_view folder) {
  const auto& store = *ix_.impl_->vok.engine()->store();
  Project p = VOK_TRY(top_project(store, id));
  const fs::path given = VOK_TRY(given_folder(fs::path(folder)));
  Project placed = VOK_TRY(vok_runtime::workspace::set_workspace(store, p.id.str(), given));
  // Only when the open project was changed do the window's copy and its listener need the new
  // folder.
  if (placed.id == ix_.impl_->project.id) {
    ix_.impl_->project = placed;
    if (ix_.impl_->on_project_change_) (*ix_.impl_->on_project_change_)(ix_.impl_->project);
  }
  return placed;
}

Result<std::string> Projects::set_workspace(std::string_view folder) {
  const auto& store = *ix_.impl_->vok.engine()->store();
  const fs::path given = VOK_TRY(given_folder(fs::path(folder)));
  ix_.impl_->project =
      VOK_TRY(vok_runtime::workspace::set_workspace(store, ix_.impl_->project.id.str(), given));
  if (ix_.impl_->on_project_change_) (*ix_.impl_->on_project_change_)(ix_.impl_->project);
  // Returns the folder as the engine now resolves it, not the text that was passed in.
  return VOK_TRY(vok_runtime::workspace::workspace_dir(store, ix_.impl_->project.id.str()))
      .string();
}

Result<std::pair<std::string, bool>> Projects::workspace() const {
  const fs::path dir = VOK_TRY(vok_runtime::workspace::workspace_dir(
      *ix_.impl_->vok.engine()->store(), ix_.impl_->project.id.str()));
  // The flag tells whether the project has a folder of its own; the directory is filled in either
  // way.
  return std::pair{dir.string(), ix_.impl_->project.workspace.has_value()};
}

Status Conversation::new_session() {
  // Assigned only on success, so a failed start leaves the current chat and its turn state as they
  // were.
  ix_.impl_->session = VOK_TRY(ix_.impl_->vok.start_session(ix_.impl_->project.id));
  ix_.reset_turn_state();
  return {};
}

Result<bool> Conversation::resume(std::string_view id) {
  auto opened = VOK_TRY(vok_runtime::session::open(*ix_.impl_->vok.engine(), id));
  // An unknown id is an answer, not an error, and nothing has changed yet.
  if (!opened) return false;
  // A chat of another project brings its project along, so that gate, orchestrator and artifact
  // names match it. If the owner is not in the store, the chat opens and the current project
  // stays. The callback runs here before the session is replaced.
  if (opened->record.project != ix_.impl_->project.id) {
    auto owner =
        VOK_TRY(ix_.impl_->vok.engine()->store()->projects().get(opened->record.project.str()));
    if (owner) {
      VOK_TRY(ix_.adopt_project(std::move(*owner)));
      if (ix_.impl_->on_project_change_) (*ix_.impl_->on_project_change_)(ix_.impl_->project);
    }
  }
  ix_.impl_->session = std::move(*opened);
  ix_.reset_turn_state();
  refresh_names();
  // Comes after the session is assigned, because it marks the chat now open as seen.
  attention::seen_chat(*ix_.impl_->vok.engine(), ix_.impl_->session.record.id.str());
  return true;
}

Result<bool> Conversation::rename_session(std::optional<std::string_view> id,
                                          std::string_view title) {
  // The id may be just the beginning of one, and the open chat is tried first: "ab" renames an
  // open chat "ab12" even if others start the same. Going through the session object keeps its own
  // record in step with the store.
  if (!id || ix_.impl_->session.record.id.str().starts_with(*id)) {
    VOK_TRY(ix_.impl_->session.set_title(*ix_.impl_->vok.engine(), title));
    return true;
  }
  return VOK_TRY(vok_runtime::session::rename(*ix_.impl_->vok.engine(), *id, title));
}

Result<vok_runtime::session::CompactReport> Conversation::compact() {
  auto done = VOK_TRY(ix_.impl_->session.compact(*ix_.impl_->vok.engine()));
  // The last context report describes the conversation before it was compacted, so it no longer
  // holds.
  ix_.impl_->last_context_.reset();
  return done;
}

Result<std::string> Conversation::switch_model(std::string_view text) {
  auto [provider_name, model_name] = model_spec(text, ix_.impl_->vok, ix_.impl_->provider_);
  // Building comes first, so a provider that cannot be built changes neither the session nor the
  // router.
  vok_model::SharedProvider provider = VOK_TRY(vok_model::build(provider_name, model_name));
  // Taken now because the provider is moved into the router below.
  std::string description = provider->describe();
  // Stored before the router is replaced: if the store fails, turns keep using the old model.
  VOK_TRY(ix_.impl_->session.set_model(*ix_.impl_->vok.engine(),
                                       ::fmt::format("{}:{}", provider_name, model_name)));
  ix_.impl_->vok.set_router(vok_runtime::router::ModelRouter(std::move(provider)));
  ix_.impl_->model_ready_ = true;
  return description;
}

Result<std::string> Conversation::select_model(std::string text,
                                               vok_runtime::router::ModelRouter router) {
  // Read before the router is moved away. The order below is that of switch_model: session first,
  // then router.
  std::string label = router.label();
  VOK_TRY(ix_.impl_->session.set_model(*ix_.impl_->vok.engine(), std::move(text)));
  ix_.impl_->vok.set_router(std::move(router));
  ix_.impl_->model_ready_ = true;
  return label;
}

void Conversation::follow_model() {
  ix_.impl_->vok.follow_current_model();
}

Status Conversation::set_execution_mode(std::uint64_t expected_revision, ExecutionMode mode) {
  VOK_TRY(ix_.impl_->session.set_execution_mode(*ix_.impl_->vok.engine(), expected_revision, mode));
  return {};
}

void Conversation::set_focus(std::optional<vok_core::Focus> next) {
  // An empty focus counts as none, so a focus set here always holds something.
  if (!next || next->is_empty())
    ix_.impl_->focus_.reset();
  else
    ix_.impl_->focus_ = std::move(next);
}

void Conversation::refresh_names() {
  // Cleared before the listing, so names of a previous project do not linger.
  ix_.impl_->artifact_names_.clear();
  auto artifacts =
      ix_.impl_->vok.engine()->store()->projects().list_artifacts(ix_.impl_->project.id.str());
  if (!artifacts) return;  // names only word lines; a failed listing leaves none
  for (const auto& a : *artifacts) ix_.impl_->artifact_names_.emplace(a.id.str(), a.name);
}

// Run whenever another session takes over: what the gate granted, the context report and the turn
// records belong to the chat being left and must not carry into the next.
void Interaction::reset_turn_state() {
  impl_->gate_->revoke_all();
  impl_->last_context_.reset();
  impl_->turn_records_.clear();
}

}  // namespace vok_interact::interaction
