// App: the application as a window opens it.
//
// `App` is configured by the host (its name, help, commands, labelers, status sections, an
// orchestrator or an orchestrator factory, callbacks) and opened once per window by
// `App::open` with the window's approver (the host's channel approver). Opening builds or
// takes the facade, picks the project and the conversation to show, stacks the approvers,
// and returns the `Interaction` (interaction.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_interact/command/command_fwd.hpp"
#include "vok_interact/error.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_interact::interaction {

// The open options of a window.
struct Start {
  std::optional<std::string> model{};    // a model text as model_spec reads it
  std::optional<std::string> project{};  // the project to show, found or created
  std::optional<std::string> session{};  // a stored conversation to open
  bool resume_latest = false;            // without `session`: the project's newest one
};

class App {
 public:
  explicit App(std::string name) : name(std::move(name)) {}

  std::optional<vok_sdk::VokBuilder> builder;
  std::optional<vok_sdk::Vok> vok;
  // What the environment says, read once where the program is composed (VOK_PRICE,
  // VOK_TRACE, VOK_PROVIDER) and handed to every window.
  std::optional<vok_turn::inspect::Pricing> pricing;
  vok_turn::trace::TraceMode trace_mode = vok_turn::trace::TraceMode::Full;
  std::optional<std::string> provider;  // model_spec's provider of a bare model name
  std::string name;                     // lower-cased, the default project's name
  std::optional<std::string> tagline;
  std::optional<std::string> help;
  std::vector<command::SharedCommand> commands;  // before the built-in commands
  SharedLabelers labelers;
  StatusSections status_sections;
  std::function<Result<Project>(const vok_sdk::Vok&)> choose_project;
  std::shared_ptr<const ProjectChanged> on_project_change;
  SharedOrchestrator orchestrator;                   // one orchestrator for every project
  std::shared_ptr<OrchestratorFactory> orchestrate;  // one orchestrator per project
  std::shared_ptr<const UrlOpener> opener;
  // Run by `open` once the facade is built, before any conversation or orchestrator of a
  // project can start work: finishes what a stop left half done in a project's folder.
  std::function<void(const vok_sdk::Vok&)> before_work;

  App with_vok(vok_sdk::Vok v) &&;
  App labeler(std::shared_ptr<const vok_turn::labels::ToolLabeler> l) &&;
  App with_orchestrate(std::shared_ptr<OrchestratorFactory> factory) &&;
  App with_help(std::string text) &&;
  App with_tagline(std::string text) &&;

  struct Opened;
  // Opens the window's conversation; the App is used up whatever happens. Errors: the
  // facade's, the provider's (a model text without "~" that cannot be built), the store's,
  // the orchestrator factory's, and "no session matches `{id}`".
  static Result<Opened> open(App app, const Start& start,
                             std::shared_ptr<vok_runtime::approval::Approver> approver);
};

struct App::Opened {
  Interaction interaction;
  bool resumed = false;
};

}  // namespace vok_interact::interaction
