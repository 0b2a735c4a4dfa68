// Opening a window's application (App, App::open; see app.hpp). The opening sits
// above the controller and the commands: it gives the controller the built-in commands, so
// the controller itself names none.
#include <fmt/format.h>

#include "interaction/impl.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/builtins/builtins.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/listings.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/session_approver.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_model/accounts/account_provider.hpp"
#include "vok_model/build_provider.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/labels/schedule.hpp"

namespace vok_interact::interaction {

namespace {

// What names a stored schedule on an approval card: its task's objective and its rule in
// words, when the record reads as a schedule record.
std::optional<vok_turn::labels::ScheduleNaming> stored_schedule(const vok_core::json::Value& v) {
  auto record = vok_core::json::from_value<vok_orchestrate::schedule::ScheduleRecord>(v);
  if (!record) return std::nullopt;
  return vok_turn::labels::ScheduleNaming{.objective = std::move(record->task.objective),
                                          .says = std::move(record->says)};
}

}  // namespace

App App::with_vok(vok_sdk::Vok v) && {
  vok = std::move(v);
  return std::move(*this);
}
App App::labeler(std::shared_ptr<const vok_turn::labels::ToolLabeler> l) && {
  labelers.push_back(std::move(l));
  return std::move(*this);
}
App App::with_orchestrate(std::shared_ptr<OrchestratorFactory> factory) && {
  orchestrate = std::move(factory);
  return std::move(*this);
}
App App::with_help(std::string text) && {
  help = std::move(text);
  return std::move(*this);
}
App App::with_tagline(std::string text) && {
  tagline = std::move(text);
  return std::move(*this);
}

Result<App::Opened> App::open(App app, const Start& start,
                              std::shared_ptr<vok_runtime::approval::Approver> approver) {
  // 1. The facade.
  vok_sdk::Vok vok =
      app.vok ? std::move(*app.vok)
              : VOK_TRY(std::move(app.builder).value_or(vok_sdk::Vok::builder()).build());
  if (app.before_work) app.before_work(vok);

  // 2. The model of the start record; it is not stored on any conversation.
  if (start.model) {
    auto [provider_name, model_name] = model_spec(*start.model, vok, app.provider);
    auto built = vok_model::build(provider_name, model_name);
    vok_model::SharedProvider provider;
    if (built) {
      provider = std::move(*built);
    } else if (provider_name.find('~') != std::string::npos) {
      provider = vok_model::accounts::unavailable_selection(provider_name, model_name,
                                                            built.error().message());
    } else {
      return std::unexpected(InteractError(built.error()));
    }
    vok.set_router(vok_runtime::router::ModelRouter(std::move(provider)));
  }

  // 3. The project.
  Project project;
  if (start.project) {
    project = VOK_TRY(vok.find_or_create_project(*start.project, ""));
  } else if (app.choose_project) {
    project = VOK_TRY(app.choose_project(vok));
  } else {
    project = VOK_TRY(vok.find_or_create_project(vok_core::text::to_lower(app.name), ""));
  }

  // 4. The conversation.
  const auto& engine = *vok.engine();
  bool resumed = false;
  std::optional<Session> session;
  if (start.session) {
    session = VOK_TRY(vok_runtime::session::open(engine, *start.session));
    if (!session)
      return std::unexpected(
          InteractError(::fmt::format("no session matches `{}`", *start.session)));
    resumed = true;
  } else if (start.resume_latest) {
    // The person's own newest chat: a task's or a run's conversation is driven elsewhere.
    session = VOK_TRY(vok.latest_session(project.id, &interaction::person_chat));
    resumed = session.has_value();
  }
  if (!session) session = VOK_TRY(vok.start_session(project.id));

  // 5. A conversation of another project shows that project, unless it is gone.
  if (session->record.project != project.id) {
    auto owner = VOK_TRY(engine.store()->projects().get(session->record.project.str()));
    if (owner) project = std::move(*owner);
  }

  // 6.-10. The window's approver behind the installer, the turn-on-computer approver and the
  // connector (session_approver); the connector takes the application's opener, which then
  // no longer stays with the controller.
  Interaction ix(std::move(vok), std::move(project), std::move(*session));
  Interaction::Impl& state = *ix.impl_;
  state.info_ = AppInfo{.name = app.name, .tagline = app.tagline, .help = app.help};
  state.pricing_ = app.pricing;
  state.trace_mode_ = app.trace_mode;
  state.provider_ = app.provider;
  state.commands_ = std::move(app.commands);
  for (auto& c : builtins::all()) state.commands_.push_back(std::move(c));
  if (app.orchestrator || app.orchestrate)
    for (auto& c : builtins::agents()) state.commands_.push_back(std::move(c));
  // One chain asks for the window's conversation and for every orchestrator it opens, so a
  // task's need is met as a chat turn's is (an install, the computer, an account's sign-in).
  const std::shared_ptr<vok_runtime::approval::Approver> chain =
      session_approver(state.vok, std::move(approver), app.opener);
  if (app.orchestrate)
    state.orchestrators = std::make_shared<Orchestrators>(app.orchestrate, chain,
                                                          OrchEvents::channel(kOrchEventCapacity));
  state.labelers = std::move(app.labelers);
  state.labelers.push_back(
      std::make_shared<vok_turn::labels::ScheduleNames>(state.vok, stored_schedule));
  const vok_turn::labels::ProjectFileLabeler::FolderOf folder_of =
      [engine =
           state.vok.engine()](std::string_view project) -> std::optional<std::filesystem::path> {
    auto dir = vok_runtime::workspace::workspace_dir(*engine->store(), project);
    if (!dir) return std::nullopt;
    return std::move(*dir);
  };
  state.labelers.push_back(std::make_shared<vok_turn::labels::NewFiles>(folder_of));
  state.labelers.push_back(std::make_shared<vok_turn::labels::EmptiedFiles>(folder_of));
  state.labelers.push_back(std::make_shared<vok_turn::labels::CsvGrowth>(folder_of));
  state.labelers.push_back(std::make_shared<vok_turn::labels::SheetValues>(folder_of));
  state.status_sections_ = std::move(app.status_sections);
  state.on_project_change_ = std::move(app.on_project_change);
  state.orchestrator = std::move(app.orchestrator);
  if (!state.vok.parts().connections) state.opener_ = std::move(app.opener);
  state.gate_ = std::make_shared<vok_runtime::approval::ApprovalGate>(chain);
  state.model_ready_ = true;

  // 11.-13.
  ix.conversation().refresh_names();
  state.gate_->keep_in(state.vok.engine()->store(), state.project.id.str());
  if (state.orchestrators) {
    state.orchestrator = VOK_TRY(state.orchestrators->get(state.vok, state.project));
    VOK_TRY(state.orchestrators->wake_scheduled(state.vok));
  }
  return Opened{.interaction = std::move(ix), .resumed = resumed};
}

}  // namespace vok_interact::interaction
