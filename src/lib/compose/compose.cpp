// The composition root (compose.hpp). Each service is made once here and shared; the order
// is the order of the steps below.
#include "vok_desktop/compose/compose.hpp"
#include "vok_account/account.hpp"
#include "vok_blender/blender.hpp"
#include "vok_blender/tools.hpp"
#include "vok_cad/cad.hpp"
#include "vok_cad/handlers.hpp"
#include "vok_cad/tools.hpp"
#include "vok_cloud/account_port.hpp"
#include "vok_cloud/cloud.hpp"
#include "vok_cloud/handlers.hpp"
#include "vok_cloud/integrations.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_design_host/handlers.hpp"
#include "vok_design_host/tool_state.hpp"
#include "vok_desktop/account/account.hpp"
#include "vok_desktop/git/handlers.hpp"
#include "vok_desktop/login/login.hpp"
#include "vok_desktop/remote/call.hpp"
#include "vok_desktop/setup/handlers.hpp"
#include "vok_games/games.hpp"
#include "vok_games/tools.hpp"
#include "vok_host/window.hpp"
#include "vok_interact/capabilities/capabilities.hpp"

#include <memory>
#include <system_error>

#include "vok_acp/catalog.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_design_tools/source.hpp"
#include "vok_desktop/choice/choice.hpp"
#include "vok_desktop/compose/orchestrators.hpp"
#include "vok_desktop/skills/skills.hpp"
#include "vok_desktop/voice/prompts.hpp"
#include "vok_desktop/workspace/words.hpp"
#include "vok_exec/python.hpp"
#include "vok_interact/error.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/callbacks.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_orchestrate/runs/pending_kept.hpp"
#include "vok_os/env.hpp"
#include "vok_os/log.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_transcribe/local_speech.hpp"
#include "vok_turn/inspect/usage_view.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_web/assets.hpp"

namespace vok_desktop::compose {

namespace interaction = vok_interact::interaction;
using vok_runtime::profile::AgentProfile;

const std::string_view kHelp =
    "Ask VOK for what you need. It works in the project's folder: it reads and writes files "
    "there, runs programs and the project's own commands, and looks things up on the web. The "
    "mode under the message box says when it asks you first. Type / for the commands below.";

namespace {

// The greeting's second line while the scripted model answers (VOK_PROVIDER=mock, as
// scripts/run chooses when no model is set up): how to see what it can show.
constexpr std::string_view kScriptedSubtitle =
    "A scripted demo model answers here. To see an approval card, choose \u201cAsk first\u201d "
    "under the message box and ask it to remember something.";

struct SuggestionText {
  std::string_view title;
  std::string_view prompt;
};
constexpr SuggestionText kSuggestions[] = {
    {"Make a checklist",
     "Make a packing checklist for a three-day work trip and save it as packing.md."},
    {"Research on the web",
     "Search the web for three good free tools to send a small newsletter, and compare them in "
     "a short table."},
    {"A writer and an editor",
     "Set up a writer and an editor. The writer drafts a short welcome note for new customers "
     "of a small bakery, the editor improves it, and you save the final version as "
     "welcome-note.md."},
};

DesktopError from_lower(const vok_interact::InteractError& e) {
  return DesktopError(e.message(), e.causes());
}

// Registers a feature's handlers (the large tools hand theirs over as a table).
ui::VokUi with_handlers(ui::VokUi ui, vok_host::Handlers handlers) {
  for (auto& [name, handler] : handlers) {
    if (auto* window = std::get_if<vok_host::WindowHandler>(&handler))
      ui = std::move(ui).window_handler(name, std::move(*window));
    else
      ui = std::move(ui).project_handler(name,
                                         std::get<vok_host::ProjectHandler>(std::move(handler)));
  }
  return ui;
}

// The cloud runtime's page in the window: the window's visit with an empty item (the page's
// start); none without a window.
std::function<vok_cloud::CloudResult<void>(const vok_cloud::RuntimeAccess&,
                                           const vok_os::sync::CancelToken&)>
cloud_visit(std::shared_ptr<vok_host::WindowPort> port) {
  if (!port) return {};
  return [port](const vok_cloud::RuntimeAccess& access,
                const vok_os::sync::CancelToken& cancel) -> vok_cloud::CloudResult<void> {
    auto shown = port->visit(access.url, access.token, "", cancel);
    if (!shown) return std::unexpected(vok_cloud::CloudError(shown.error().message()));
    return {};
  };
}

}  // namespace

AgentProfile chat_profile() {
  return AgentProfile::builder()
      .core_actions({"files.list", "files.read", "files.search", "files.write", "files.edit",
                     "process.start", "design.create", "design.list", "design.read",
                     "design.read_text", "design.propose", "design.prepare_font"})
      .prompts(voice::prompts())
      .build();
}

std::optional<std::filesystem::path> uv_in(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::error_code ec;
  auto uv = *folder / "uv";
  if (!std::filesystem::is_regular_file(uv, ec)) return std::nullopt;
  return uv;
}

DesktopResult<ui::VokUi> compose(Inputs inputs) {
  // The facade, on the store folder. Its file tool adds its distiller to the profile. The
  // engine's recovery leaves the changes an automation run asked about pending: the run takes
  // them up again with the answer stored for them.
  auto builder = vok_sdk::Vok::builder()
                     .store_root(inputs.store)
                     .pending_kept(&vok_orchestrate::runs::run_resumes_pending);
  // The secret store of `--tokens`, else the store's own file, opened here as the facade would
  // so that the game tool keeps the Meshy key in the same store.
  std::shared_ptr<vok_connect::secrets::Secrets> secrets = inputs.secrets;
  if (!secrets) {
    auto opened = vok_connect::secrets::FileSecrets::in_store(
        inputs.store, vok_os::env::get(vok_connect::secrets::kKeyVariable));
    if (opened)
      secrets = std::move(*opened);
    else
      vok_os::log::warn("vok_desktop", "the secret store could not be opened",
                        {{"error", opened.error().message()}});
  }
  if (secrets) builder = std::move(builder).secrets(secrets);

  // Code runs: with the uv bundled beside the program, the Python runtime uses it in place of
  // any other; without, the facade's own set-up. Either way the computer is asked for its
  // sandbox after the start; no sandbox: no code runs, not an error.
  if (const auto uv = uv_in(inputs.program_folder)) {
    auto python = std::make_shared<vok_exec::python::Python>(inputs.store / "exec" / "python");
    python->set_uv(*uv);
    builder = std::move(builder).code_over({std::move(python)});
  } else {
    builder = std::move(builder).code(true);
  }

  // The large tools' states, made once and shared by their tools and window handlers.
  auto cad = vok_cad::Cad::create(inputs.store);
  auto blender = vok_blender::Blender::create(inputs.store);
  auto games = vok_games::Games::create(inputs.store, secrets);
  builder = std::move(builder).tool(std::make_shared<vok_cad::CadTools>(cad));
  builder = std::move(builder).tool(std::make_shared<vok_games::GameTools>(games));
  builder = std::move(builder).tool(std::make_shared<vok_games::MeshyTools>(games));
  builder = std::move(builder).tool(std::make_shared<vok_blender::BlenderTools>(blender));

  // The product's cloud: one handle per process on the product account, the hosted models
  // offered at once when a key was saved, and the reviewed actions of the account's connected
  // services offered to agents while somebody is signed in.
  vok_cloud::CloudInputs cloud_inputs;
  if (secrets)
    cloud_inputs.account = vok_cloud::account_port(
        vok_account::Account::make(vok_account::Service::vok("vok-desktop"), secrets));
  cloud_inputs.secrets = secrets;
  cloud_inputs.windowed = inputs.window;
  cloud_inputs.store = inputs.store;
  cloud_inputs.runtime_call =
      [](const vok_cloud::RuntimeAccess& access, std::string_view method,
         const vok_cloud::Value& params,
         const vok_os::sync::CancelToken& cancel) -> vok_cloud::CloudResult<vok_cloud::Value> {
    auto reply = remote::call(vok_client::Client(access.url, access.token), method, params, cancel);
    if (!reply) return std::unexpected(vok_cloud::CloudError(reply.error().message()));
    return std::move(*reply);
  };
  auto cloud = vok_cloud::Cloud::make(std::move(cloud_inputs));
  cloud->restore();
  builder = std::move(builder).source(std::make_shared<vok_cloud::ManagedIntegrations>(cloud));

  // The browser tool on the store's browser folder, with the browser VOK_BROWSER_BIN names
  // or the first one found on PATH. The connections: the person's outside accounts (their
  // sign-in, their calendar and mail tools) and the keys saved in the store's secret store,
  // the model key source and the host's key store for the settings' key methods. Computer
  // use, with its switch in the store's computer.json: off until the person turns it on.
  auto vok = std::move(builder)
                 .connections(true)
                 .profile(chat_profile())
                 .files(true)
                 .web(true)
                 .browser(true)
                 .processes(true)
                 .computer(true)
                 .build();
  if (!vok) return std::unexpected(from_lower(vok_interact::InteractError(vok.error())));
  // Design Studio's host calls reach the designs through the facade's engine.
  auto design = std::make_shared<vok_design_host::BoundState>();
  if (auto bound = design->bind(vok->engine()); !bound)
    return std::unexpected(DesktopError(bound.error().message()));

  // The built-in skill packages, then the tools' built-in skills.
  if (auto added = skills::register_skills(*vok); !added)
    return std::unexpected(DesktopError(added.error().message()));
  if (auto added = vok_cad::register_skill(*vok, *cad); !added)
    return std::unexpected(DesktopError(added.error().message()));
  if (auto added = vok_games::register_skill(*vok, *games); !added)
    return std::unexpected(DesktopError(added.error().message()));

  // The design tool: offered to the engine as a tool source while the facade still holds the
  // engine alone, then bound to the shared engine. A refusal leaves the tool unavailable with
  // the engine's reason rather than stopping the start.
  auto design_tool = std::make_shared<vok_design_tools::DesignSource>();
  if (auto offered = vok->engine_mut().try_add_source(design_tool); !offered)
    if (auto marked = design_tool->mark_unavailable(offered.error().message()); !marked)
      return std::unexpected(DesktopError(marked.error().message()));
  if (auto bound = design_tool->bind(vok->engine()); !bound)
    return std::unexpected(DesktopError(bound.error().message()));

  // The external agent programs (Grok's private home in the store's "workers" folder), and
  // the local speech transcription of dictation over the store's "transcription" folder.
  auto workers =
      std::make_shared<const vok_acp::Catalog>(vok_acp::entries_at(inputs.store / "workers"));
  vok_transcribe::LocalOptions speech;
  speech.source = vok_transcribe::source_from_env();
  auto transcription = std::make_shared<vok_transcribe::LocalSpeech>(inputs.store / "transcription",
                                                                     std::move(speech));

  // The interaction application.
  interaction::App app(std::string{kAppName});
  // What the environment says of every window, read here once.
  app.pricing = vok_turn::inspect::Pricing::from_env();
  app.trace_mode = vok_turn::trace::trace_mode_from_env();
  app.provider = vok_os::env::get("VOK_PROVIDER");
  const bool scripted = app.provider == std::optional<std::string>("mock");
  // The project a window shows is remembered (by name, as renames follow it), so the next
  // start opens it again, as it opens the remembered model.
  if (inputs.choice)
    app.on_project_change = std::make_shared<const interaction::ProjectChanged>(
        [choice = inputs.choice](const vok_core::Project& shown) {
          if (auto saved = choice->set_project(shown.name); !saved)
            vok_os::log::warn("vok_desktop", "could not remember the project",
                              {{"error", saved.error().message()}});
        });
  app.choose_project = [](const vok_sdk::Vok& facade) -> vok_interact::Result<vok_core::Project> {
    auto project = facade.find_or_create_project(kDefaultProject, "");
    if (!project) return std::unexpected(vok_interact::InteractError(project.error()));
    return std::move(*project);
  };
  app = std::move(app)
            .with_vok(std::move(*vok))
            .with_tagline(std::string{kTagline})
            .with_help(std::string{kHelp})
            .with_orchestrate(orchestrator_factory(workers))
            .labeler(std::make_shared<const workspace::Words>());

  // The user-interface builder: the start request, then the page's look.
  auto ui = ui::VokUi::create(std::move(app))
                .start(std::move(inputs.start))
                .asset_version(std::string{kAssetVersion})
                .tray(true)
                .transcription_provider(std::move(transcription))
                .workers(workers)
                .accent(std::string{kAccent})
                .welcome(std::string{kWelcomeTitle},
                         scripted ? std::string{kScriptedSubtitle} : std::string());
  for (const auto& s : kSuggestions)
    ui = std::move(ui).suggestion(std::string{s.title}, std::string{s.prompt});

  // The IFC worker compiles the engine's WebAssembly module, which the page's own policy does
  // not allow: it is served from "ext/" with the workers' policy, beside the two modules it
  // imports (its engine script stays in "vendor/ifc/" of the page). The framed file page is
  // served from "ext/" too, as the one page the program's own page may frame; its scripts and
  // style sheets are the page's.
  for (const auto& asset : vok_web::assets()) {
    if (asset.path == "js/ifc-worker.js")
      ui = std::move(ui).wasm_worker_asset("ifc-worker.js", asset.bytes);
    else if (asset.path == "js/file-frame.html")
      ui = std::move(ui).frame_asset("file-frame.html", asset.bytes);
    else if (asset.path == "js/ifc-checks.js" || asset.path == "js/ifc-memory.js")
      ui = std::move(ui).asset(std::string(asset.path.substr(3)), asset.bytes);
  }

  // The features' page methods: setting up model programs, the Git changes of a project and,
  // in the window, opening at login.
  if (inputs.choice)
    ui = setup::handlers(std::move(ui), inputs.choice,
                         setup::Settings::from(vok_os::env::Vars::process()));
  ui = git::handlers(std::move(ui));
  ui = with_handlers(std::move(ui), vok_design_host::handlers(design));
  ui = with_handlers(std::move(ui), vok_cad::handlers(cad));
  ui = with_handlers(std::move(ui), vok_games::handlers(games));
  ui = with_handlers(std::move(ui), vok_blender::handlers(blender));
  ui = with_handlers(std::move(ui),
                     vok_cloud::handlers(cloud, {&vok_interact::capabilities::open_in_browser,
                                                 cloud_visit(inputs.window_port)}));
  if (inputs.window) ui = login::handlers(std::move(ui));
  // The product account of this computer, in the window: its sign-in, check and sign-out.
  if (inputs.window && secrets)
    ui = account::handlers(
        std::move(ui),
        account::Parts{.account = account::account(secrets, account::this_computer_name()),
                       .cloud = account::saved_items_only(secrets),
                       .presence = nullptr,
                       .browser = {}});
  return ui;
}

}  // namespace vok_desktop::compose
