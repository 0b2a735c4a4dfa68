// The state of one Interaction (interaction.hpp), private to the controller, App::open and
// Siblings. The first six members are what the accessors show; the rest are the window's
// own: set once when the window opens, or changed by the operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/surface.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_interact/interaction/turn.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_interact::interaction {

struct Interaction::Impl {
  Impl(vok_sdk::Vok vok_in, Project project_in, Session session_in)
      : vok(std::move(vok_in)),
        project(std::move(project_in)),
        session(std::move(session_in)),
        zone_cell_(std::make_shared<ZoneCell>()) {}

  vok_sdk::Vok vok;
  Project project;
  Session session;
  SharedLabelers labelers;
  SharedOrchestrator orchestrator;
  std::shared_ptr<Orchestrators> orchestrators;

  std::optional<vok_turn::inspect::Pricing> pricing_;
  AppInfo info_;
  std::vector<command::SharedCommand> commands_;
  StatusSections status_sections_;
  std::vector<KeptRecord> turn_records_;  // oldest first, at most 16
  std::optional<vok_runtime::events::ContextReport> last_context_;
  std::optional<vok_core::Focus> focus_;
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate_;
  vok_turn::activity::ArtifactNames artifact_names_;
  std::shared_ptr<ZoneCell> zone_cell_;
  std::shared_ptr<const ProjectChanged> on_project_change_;
  std::shared_ptr<const UrlOpener> opener_;
  bool harness_flag_ = false;
  bool model_ready_ = true;
  vok_turn::trace::TraceMode trace_mode_ =
      vok_turn::trace::TraceMode::Full;  // read once where the app is composed
  std::optional<std::string> provider_;  // the same: App::provider, model_spec's default
  WindowState window;
};

}  // namespace vok_interact::interaction
