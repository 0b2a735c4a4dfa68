// Interaction: the controller of one conversation window (App, app.hpp, opens it).
//
// The host keeps each Interaction behind a lock of its own for the life of the window and
// calls its operations while it holds that lock, a whole turn included: the Interaction has
// no lock. The parts it shares with other windows and threads carry their own locks: the
// approval gate, the time-zone cell and the orchestrator set. A panic while one of those locks
// is held ends the program; locks are released when their scope ends.
//
// The operations, by what they do:
//   - the turn (`run_turn`, turn.hpp): one message through the facade's turn, recorded;
//   - typed lines (`execute`): plain text submitted, slash commands run;
//   - project control (`projects()`: `set_project`, `switch_project`, `add_project`, ...);
//   - conversation and model control (`conversation()`: `new_session`, `resume`,
//     `switch_model`, `set_execution_mode`, ...);
//   - the views and the command list (`views()`: `summary`, `usage_view`, `state_view`,
//     `context_view`, `context_for_task`, `turn_record`, `trace`, `recap`, `command_list`);
//   - the window's own settings (`window()`: key hints, detail, linked runtimes, the last
//     /waiting listing);
//   - sibling conversations (`siblings`, siblings.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_interact/command/command_fwd.hpp"
#include "vok_interact/error.hpp"
#include "vok_turn/turn_fwd.hpp"

// The controller's interface names the types of its operations; their headers (and the
// definitions of Summary, AppInfo and SectionBuilder: summary.hpp, callbacks.hpp) are
// included where they are used.
namespace vok_core {
namespace action {
enum class ExecutionMode : std::uint8_t;
}  // namespace action
namespace project {
struct Project;
}  // namespace project
namespace surface {
struct Focus;
}  // namespace surface
using action::ExecutionMode;
using project::Project;
using surface::Focus;
}  // namespace vok_core

namespace vok_orchestrate {
class Orchestrator;
}  // namespace vok_orchestrate

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_runtime::events {
struct ContextReport;
}  // namespace vok_runtime::events

namespace vok_runtime::router {
class ModelRouter;
}  // namespace vok_runtime::router

namespace vok_runtime::session {
class Session;
struct CompactReport;
}  // namespace vok_runtime::session

namespace vok_sdk {
class Vok;
struct TurnTools;
}  // namespace vok_sdk

namespace vok_turn::inspect {
struct ContextView;
struct KeptOut;
struct StateView;
struct UsageView;
}  // namespace vok_turn::inspect

namespace vok_turn::labels {
class Labels;
class ToolLabeler;
}  // namespace vok_turn::labels

namespace vok_turn::mode {
class PendingMode;
}  // namespace vok_turn::mode

namespace vok_turn::report {
struct Report;
}  // namespace vok_turn::report

namespace vok_turn::trace {
struct Trace;
struct TurnRecord;
}  // namespace vok_turn::trace

namespace vok_interact::links {
class Links;
}  // namespace vok_interact::links

namespace vok_interact::interaction {

class Interaction;
class Orchestrators;
class Siblings;
struct AppInfo;
struct SectionBuilder;
struct Summary;

using vok_core::ExecutionMode;
using vok_core::Project;
using vok_runtime::session::Session;

using StatusSections = std::vector<std::pair<std::string, std::shared_ptr<const SectionBuilder>>>;
using SharedLabelers = std::vector<std::shared_ptr<const vok_turn::labels::ToolLabeler>>;

// (linked runtime, item id) of one item a /waiting listing numbered; no runtime for this
// computer's items.
using WaitingRef = std::pair<std::optional<std::string>, std::string>;

// (trace index, record) of a turn run in this window.
using KeptRecord = std::pair<std::optional<std::uint32_t>, vok_turn::trace::TurnRecord>;

// The window's own settings: what the host sets for it and its commands read. Plain state,
// changed by whoever holds the window.
struct WindowState {
  // The key hints the page shows, as (key, what it does).
  std::vector<std::pair<std::string, std::string>> keys;
  // Whether the window shows the details of turns.
  bool detail = false;
  // The linked runtimes the window's "Waiting for you" list joins; none until the host sets
  // them.
  std::shared_ptr<const links::Links> links;
  // The items of the last /waiting listing, in its order: number n is element n - 1.
  std::vector<WaitingRef> waiting_refs;
};

class Projects;
class Conversation;
class Views;

// The controller of one conversation window. Its state sits behind a private implementation;
// what others may read they read through the accessors and `views()`, and only the operations
// change it: the project by `projects()`, the conversation and the model (in `vok`) by
// `conversation()`, the orchestrator by the project change, the labelers when the window opens
// (App::open, Siblings). The window's own settings are `window()`.
class Interaction {
 public:
  Interaction(vok_sdk::Vok vok, Project project, Session session);
  ~Interaction();
  Interaction(Interaction&&) noexcept;
  Interaction& operator=(Interaction&&) noexcept;

  // ---- state the host reads ----
  const vok_sdk::Vok& vok() const;
  const Project& project() const;
  const Session& session() const;
  const SharedLabelers& labelers() const;
  const std::shared_ptr<vok_orchestrate::Orchestrator>& orchestrator() const;
  // The per-project orchestrator set; null when the application has one orchestrator or none.
  const std::shared_ptr<Orchestrators>& orchestrators() const;
  const std::shared_ptr<vok_runtime::approval::ApprovalGate>& gate() const;
  WindowState& window();
  const WindowState& window() const;

  // ---- the turn (turn.hpp) ----

  // Runs one message as a turn with the window's approval gate: every action that needs
  // approval asks the person (or a grant). Never fails as a call: a failure is the outcome.
  // The turn's record goes to `turn_records`; the answer's `record` is left empty.
  vok_turn::TurnEnd run_turn(std::string_view text, const vok_turn::OnEvent& on_event,
                             const vok_turn::TurnControl& control);
  // The same without the approval gate, so nothing asks the person. Only the program's own
  // page may ask for this, for a turn the person sent with asking switched off; the host
  // checks who asks before it calls this.
  vok_turn::TurnEnd run_turn_without_approvals(std::string_view text,
                                               const vok_turn::OnEvent& on_event,
                                               const vok_turn::TurnControl& control);

  // Runs a typed line: plain text is submitted, a slash command is run; never fails.
  command::Reply execute(std::string_view line);

  // ---- the facets (each a view of this controller, valid while it lives) ----
  Projects projects();
  Conversation conversation();
  Views views() const;
  Siblings siblings() const;  // siblings.hpp

 private:
  // App::open and Siblings make a controller and set its fixed parts once; after that only
  // the operations change its state.
  friend class App;
  friend class Siblings;
  friend class Projects;
  friend class Conversation;
  friend class Views;

  struct Impl;  // the state (interaction/impl.hpp)
  std::unique_ptr<Impl> impl_;

  vok_turn::TurnEnd run(std::string_view text, const vok_turn::OnEvent& on_event,
                        const vok_turn::TurnControl& control, bool ask);
  // The project change steps shared by set_project and resume: focus cleared, grants kept
  // under the new project, its orchestrator taken.
  Status adopt_project(Project project);
  // What a turn of the old conversation or project left: grants, the context report, the
  // turn records.
  void reset_turn_state();
  command::SharedCommand find_command(std::string_view name) const;
};

// The project control of a window.
class Projects {
 public:
  Status set_project(Project project);
  Result<Project> open_project(std::string_view id);
  Result<Project> switch_project(std::string_view name);
  // Folders are given and answered as path text.
  Result<Project> add_project(std::string_view name, std::optional<std::string> folder);
  Result<Project> rename_project(std::string_view id, std::string_view name);
  Result<Project> set_project_folder(std::string_view id, std::string_view folder);
  Result<std::string> set_workspace(std::string_view folder);
  Result<std::pair<std::string, bool>> workspace() const;

 private:
  friend class Interaction;
  explicit Projects(Interaction& ix) : ix_(ix) {}
  Interaction& ix_;
};

// The conversation control of a window: the conversation, its model and execution mode, the
// focus and the artifact names its lines use.
class Conversation {
 public:
  Status new_session();
  Result<bool> resume(std::string_view id);
  Result<bool> rename_session(std::optional<std::string_view> id, std::string_view title);
  Result<std::string> switch_model(std::string_view text);
  Result<std::string> select_model(std::string text, vok_runtime::router::ModelRouter router);
  void follow_model();
  Status set_execution_mode(std::uint64_t expected_revision, ExecutionMode mode);
  void set_focus(std::optional<vok_core::Focus> focus);
  // Compacts the conversation's history, then drops the latest context report, so the next
  // context view reads the conversation anew.
  Result<vok_runtime::session::CompactReport> compact();
  void refresh_names();

 private:
  friend class Interaction;
  explicit Conversation(Interaction& ix) : ix_(ix) {}
  Interaction& ix_;
};

// The views of a window and its commands. None of them changes the controller.
class Views {
 public:
  Summary summary() const;
  vok_turn::labels::Labels wording() const;
  const AppInfo& info() const;
  // Test seams: the window's newest turn records, oldest first, at most 16, and the names of
  // the project's artifacts, which the turn run and the views keep and read themselves.
  const std::vector<KeptRecord>& turn_records() const;
  const vok_turn::activity::ArtifactNames& artifact_names() const;
  // False when the conversation's recorded model could not be taken up when it opened.
  bool model_ready() const;
  // The provider of a bare model name when the model says none (VOK_PROVIDER, composed).
  const std::optional<std::string>& provider() const;
  // The context report of the last request a turn of this window sent; none before one.
  const std::optional<vok_runtime::events::ContextReport>& last_context() const;
  // The sections of the status view, in the order the application gave them.
  const StatusSections& status_sections() const;
  std::optional<std::string> zone() const;
  std::vector<command::CommandInfo> command_list() const;
  Result<vok_turn::inspect::StateView> state_view() const;
  vok_turn::inspect::UsageView usage_view() const;
  Result<vok_turn::inspect::KeptOut> kept_out() const;
  Result<vok_turn::inspect::ContextView> context_view() const;
  // The context the request that `message` would start receives, as a preview: no model is
  // called and nothing is kept.
  Result<vok_turn::inspect::ContextView> context_for_task(std::string_view message) const;
  std::optional<vok_turn::trace::TurnRecord> turn_record(std::optional<std::uint32_t> index) const;
  std::optional<vok_turn::trace::Trace> trace(std::optional<std::uint32_t> index) const;
  vok_turn::report::Report recap() const;

 private:
  friend class Interaction;
  explicit Views(const Interaction& ix) : ix_(ix) {}
  const Interaction& ix_;
};

// The tool sets offered to the model in a turn of `ix`: the orchestrator's chat and board
// tools, then the mode tool over `pending`.
std::vector<vok_sdk::TurnTools> model_tools(const Interaction& ix,
                                            std::shared_ptr<vok_turn::mode::PendingMode> pending);

// (provider, model) of a model text: "provider:model", "provider model", or a bare model for
// the current provider (the first word of the facade's strong tier description when it names
// a provider, else `provider`, the composed VOK_PROVIDER, else "ollama").
std::pair<std::string, std::string> model_spec(std::string_view text, const vok_sdk::Vok& vok,
                                               const std::optional<std::string>& provider);

// Puts the model a stored conversation records into `vok` (read as model_spec reads it, with
// `provider` for a bare model name); false when that model cannot be built, and `vok` keeps
// the model it had.
bool restore_model(vok_sdk::Vok& vok, const Session& session,
                   const std::optional<std::string>& provider);

}  // namespace vok_interact::interaction
