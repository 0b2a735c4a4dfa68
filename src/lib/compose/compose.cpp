// The composition root (compose.hpp). Each service is made once here and shared; the order
// is the order of the steps below.
#include "vok_desktop/compose/compose.hpp"

#include "computer_use.hpp"
#include "page_files.hpp"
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
#include "vok_core/json/value.hpp"
#include "vok_design_host/handlers/handlers.hpp"
#include "vok_design_host/state/tool_state.hpp"
#include "vok_desktop/account/account.hpp"
#include "vok_desktop/account/phone_pairing.hpp"
#include "vok_desktop/computers/computers.hpp"
#include "vok_desktop/git/handlers.hpp"
#include "vok_desktop/login/login.hpp"
#include "vok_desktop/remote/call.hpp"
#include "vok_desktop/remote/upload.hpp"
#include "vok_desktop/setup/handlers.hpp"
#include "vok_desktop/ui/sign_in.hpp"
#include "vok_games/games.hpp"
#include "vok_games/tools.hpp"
#include "vok_host/window.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_mobile/presence.hpp"
#include "vok_mobile/registry.hpp"
#include "vok_model/authorization/tracker.hpp"
#include "vok_server/served_host.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "vok_acp/catalog.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/result.hpp"
#include "vok_design_tools/source/source.hpp"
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
#include "vok_runtime/engine/registrar.hpp"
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
    "Ask VOK for what you need. It works in the project's folder, on the web and in a browser, "
    "and asks when it needs an account such as Mail (Plugins shows what is connected). It "
    "creates helper agents when a job needs them; write @name to ask one directly. /agents "
    "shows who does what. The model button under the message box chooses the AI VOK uses.";

namespace {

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
      ui.features().window_handler(name, std::move(*window));
    else
      ui.features().project_handler(name, std::get<vok_host::ProjectHandler>(std::move(handler)));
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

// Mobile continuity for the product account on the store folder; none, with the reason on
// standard error, when it cannot be made.
std::shared_ptr<vok_mobile::Presence> mobile_presence(const std::filesystem::path& store,
                                                      const vok_account::Account& account) {
  auto made = vok_mobile::Presence::create(vok_mobile::PresenceInputs{
      .store = store,
      .audience = account.service().audience,
      .credentials = std::make_shared<vok_mobile::AccountCredentials>(account),
      .computer_name = vok_cloud::system_computer_name(),
      .sign_in = ui::sign_in_port(vok_model::authorization::global_claude_authorization()),
  });
  if (!made) {
    fmt::print(stderr, "vok-desktop: mobile continuity is disabled: {}\n", made.error().message());
    return nullptr;
  }
  return std::make_shared<vok_mobile::Presence>(std::move(*made));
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

namespace {

// The secret store of `--tokens`, else the store's own file, opened here as the facade would
// so that the game tool keeps the Meshy key in the same store; none, with a warning, when the
// store's file cannot be opened.
std::shared_ptr<vok_connect::secrets::Secrets> secrets_of(const Inputs& inputs) {
  if (inputs.secrets) return inputs.secrets;
  auto opened = vok_connect::secrets::FileSecrets::in_store(
      inputs.store, vok_os::env::get(vok_connect::secrets::kKeyVariable));
  if (opened) return std::move(*opened);
  vok_os::log::warn("vok_desktop", "the secret store could not be opened",
                    {{"error", opened.error().message()}});
  return nullptr;
}

// The facade's builder on the store folder. The engine's recovery leaves the changes an
// automation run asked about pending: the run takes them up again with the answer stored for
// them.
vok_sdk::VokBuilder facade_builder(const Inputs& inputs,
                                   const std::shared_ptr<vok_connect::secrets::Secrets>& secrets) {
  auto builder = vok_sdk::Vok::builder()
                     .store_root(inputs.store)
                     .pending_kept(&vok_orchestrate::runs::run_resumes_pending);
  if (secrets) builder = std::move(builder).secrets(secrets);
  return builder;
}

// Code runs: with the uv bundled beside the program, the Python runtime uses it in place of
// any other; without, the facade's own set-up. Either way the computer is asked for its
// sandbox after the start; no sandbox: no code runs, not an error.
vok_sdk::CodeChoice code_runs(const Inputs& inputs) {
  if (const auto uv = uv_in(inputs.program_folder)) {
    auto python = std::make_shared<vok_exec::python::Python>(inputs.store / "exec" / "python");
    python->set_uv(*uv);
    return vok_sdk::CodeChoice{.on = true, .runtimes = {std::move(python)}};
  }
  return vok_sdk::CodeChoice{.on = true};
}

// The large tools' states, made once and shared by their tools and window handlers.
struct LargeTools {
  std::shared_ptr<vok_cad::Cad> cad;
  std::shared_ptr<vok_blender::Blender> blender;
  std::shared_ptr<vok_games::Games> games;
};

LargeTools large_tools(const std::filesystem::path& store,
                       const std::shared_ptr<vok_connect::secrets::Secrets>& secrets) {
  return LargeTools{.cad = vok_cad::Cad::create(store),
                    .blender = vok_blender::Blender::create(store),
                    .games = vok_games::Games::create(store, secrets)};
}

vok_sdk::VokBuilder with_large_tools(vok_sdk::VokBuilder builder, const LargeTools& tools) {
  return std::move(builder)
      .tool(std::make_shared<vok_cad::CadTools>(tools.cad))
      .tool(std::make_shared<vok_games::GameTools>(tools.games))
      .tool(std::make_shared<vok_games::MeshyTools>(tools.games))
      .tool(std::make_shared<vok_blender::BlenderTools>(tools.blender));
}

// The product's cloud: one handle per process on the product account (when there is one),
// restored from what it kept; its calls to a cloud runtime go through the remote calls'
// bounded retry, and its project copies through the remote uploads.
std::shared_ptr<vok_cloud::Cloud> product_cloud(
    const Inputs& inputs, const std::shared_ptr<vok_connect::secrets::Secrets>& secrets,
    const std::optional<vok_account::Account>& product_account) {
  vok_cloud::CloudInputs cloud_inputs;
  if (product_account) cloud_inputs.account = vok_cloud::account_port(*product_account);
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
  // A copy of a project folder walks it and sends it in parts as every upload to another
  // runtime does.
  cloud_inputs.list_for_copy = remote::for_cloud_copy();
  auto cloud = vok_cloud::Cloud::make(std::move(cloud_inputs));
  cloud->keys().restore();
  return cloud;
}

// The CAD and game-development skills, then the four built-in skill packages.
DesktopResult<void> register_built_in_skills(vok_sdk::Vok& vok, const LargeTools& tools) {
  if (auto added = vok_cad::register_skill(vok, *tools.cad); !added)
    return std::unexpected(DesktopError(added.error().message()));
  if (auto added = vok_games::register_skill(vok, *tools.games); !added)
    return std::unexpected(DesktopError(added.error().message()));
  if (auto added = skills::register_skills(vok); !added)
    return std::unexpected(DesktopError(added.error().message()));
  return {};
}

// The design tool: offered to the engine as a tool source while the facade still holds the
// engine alone, then bound to the shared engine whatever the offer's outcome. A refused offer
// (a name clash) leaves the tool unavailable with the engine's reason and the start goes on.
DesktopResult<std::shared_ptr<vok_design_tools::DesignSource>> design_tool(vok_sdk::Vok& vok) {
  auto tool = std::make_shared<vok_design_tools::DesignSource>();
  auto offered = vok_runtime::engine::Registrar(vok.engine_mut()).try_add_source(tool);
  if (auto bound = tool->bind(vok.engine()); !bound)
    return std::unexpected(DesktopError(bound.error().message()));
  if (!offered)
    if (auto marked = tool->mark_unavailable(offered.error().message()); !marked)
      return std::unexpected(DesktopError(marked.error().message()));
  return tool;
}

// The interaction application "VOK" around the facade, with what the environment says of
// every window (read here once), the remembered project and the orchestrators' factory.
interaction::App interaction_app(vok_sdk::Vok vok, const Inputs& inputs,
                                 std::shared_ptr<const vok_acp::Catalog> workers,
                                 vok_os::sync::CancelToken opening) {
  interaction::App app(std::string{kAppName});
  app.pricing = vok_turn::inspect::Pricing::from_env();
  app.trace_mode = vok_turn::trace::trace_mode_from_env();
  app.provider = vok_os::env::get("VOK_PROVIDER");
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
  return std::move(app)
      .with_vok(std::move(vok))
      .with_tagline(std::string{kTagline})
      .with_help(std::string{kHelp})
      .with_orchestrate(orchestrator_factory(std::move(workers), std::move(opening)))
      .labeler(std::make_shared<const workspace::Words>());
}

// The page's look: its version, accent, logo, extension script and style sheets, greeting (a
// title alone) and suggestions.
void describe_page(ui::PageParts& page) {
  page.asset_version(std::string{kAssetVersion})
      .accent(std::string{kAccent})
      .logo(std::string{kLogo})
      .extension_script(std::string{kExtensionScript})
      .welcome(std::string{kWelcomeTitle}, std::string());
  for (const auto style : kStyleSheets) page.stylesheet(std::string{style});
  for (const auto& s : kSuggestions) page.suggestion(std::string{s.title}, std::string{s.prompt});
}

// The IFC worker compiles the engine's WebAssembly module, which the page's own policy does
// not allow: it is served from "ext/" with the workers' policy, beside the modules it imports
// (its checks, its memory and the text helpers they use; its engine script stays in
// "vendor/ifc/" of the page). The framed file page is
// served from "ext/" too, as the one page the program's own page may frame; its scripts and
// style sheets are the page's. The marks of outside services with their credits
// ("providers/", "plugins/") are pictures the page's build carries in its own "ext/" folder:
// they are this program's files under "ext/".
// The outside libraries and the fonts are served under "ext/" too, the same bytes of the
// page's table (`shared_files`). The program's own pictures follow, in their own order, each once.
void register_page_files(ui::PageParts& page) {
  for (const auto& file : page_files()) page.asset(std::string(file.path), file.bytes);
  const auto table = vok_web::assets();
  const auto bytes_of = [&](std::string_view path) -> std::optional<std::string_view> {
    const auto at = std::ranges::lower_bound(table, path, {}, &vok_web::Asset::path);
    if (at == table.end() || at->path != path) return std::nullopt;
    return at->bytes;
  };
  for (const auto& file : shared_files())
    if (const auto bytes = bytes_of(file.from)) page.asset(std::string(file.path), *bytes);
  for (const auto name : page_artwork())
    if (const auto bytes = bytes_of("ext/" + std::string(name)))
      page.asset(std::string(name), *bytes);
  for (const auto& asset : table) {
    if (asset.path.starts_with("ext/mascot/")) continue;  // registered above
    if (asset.path.starts_with("ext/"))
      page.asset(std::string(asset.path.substr(4)), asset.bytes);
    else if (asset.path == "js/ifc-worker.js")
      page.wasm_worker_asset("ifc-worker.js", asset.bytes);
    else if (asset.path == "js/file-frame.html")
      page.frame_asset("file-frame.html", asset.bytes);
    else if (asset.path == "js/ifc-checks.js" || asset.path == "js/ifc-memory.js" ||
             asset.path == "js/format.js")
      page.asset(std::string(asset.path.substr(3)), asset.bytes);
  }
}

// The product account of this computer, in the window and in the headless server: its
// sign-in, check and sign-out, the hosted-model key of the cloud service, and mobile
// continuity when asked for (the window's alone).
ui::VokUi with_account(ui::VokUi ui, const Inputs& inputs, const vok_account::Account& product,
                       const std::shared_ptr<vok_cloud::Cloud>& cloud) {
  auto presence = inputs.mobile ? mobile_presence(inputs.store, product) : nullptr;
  if (presence)
    ui.features()
        .on_host_open([presence, product](const vok_server::ServedHost& host) {
          presence->attach_host(host);
          // A start signed in publishes this computer at once, as the launch's account
          // check would (the page checks only when it shows the account).
          if (product.status().signed_in()) presence->maintain();
        })
        .on_host_stop([presence] { presence->release_host(); });
  account::handlers(ui.features(), account::Parts{.account = product,
                                                  .cloud = account::cloud_keys(cloud),
                                                  .presence = std::move(presence),
                                                  .browser = {}});
  return ui;
}

// What the features' page methods share with the rest of the composition.
struct FeatureStates {
  const LargeTools& tools;
  const vok_design_tools::DesignSource& design;
  std::shared_ptr<vok_cloud::Cloud> cloud;
  const std::optional<vok_account::Account>& product_account;
};

// The features' page methods: setting up model programs, the Git changes of a project, the
// large tools', the cloud's and the product account's; in the window, opening at login and the
// person's other computers; in the headless server, pairing a phone with it.
ui::VokUi with_features(ui::VokUi ui, const Inputs& inputs, const FeatureStates& states) {
  if (inputs.choice)
    setup::handlers(ui.features(), inputs.choice,
                    setup::Settings::from(vok_os::env::Vars::process()));
  git::handlers(ui.features());
  // Design Studio's host calls share the design tool's state.
  ui = with_handlers(std::move(ui),
                     vok_design_host::handlers(vok_design_host::state_of(states.design)));
  ui = with_handlers(std::move(ui), vok_cad::handlers(states.tools.cad));
  ui = with_handlers(std::move(ui), vok_games::handlers(states.tools.games));
  ui = with_handlers(std::move(ui), vok_blender::handlers(states.tools.blender));
  ui = with_handlers(std::move(ui), vok_cloud::handlers(
                                        states.cloud, {&vok_interact::capabilities::open_in_browser,
                                                       cloud_visit(inputs.window_port)}));
  if (inputs.window) {
    login::handlers(ui.features());
    if (inputs.computers) ui.opening().computers(*inputs.computers);
  }
  if (states.product_account)
    ui = with_account(std::move(ui), inputs, *states.product_account, states.cloud);
  if (!inputs.window && inputs.served_door)
    account::phone_pairing_handlers(ui.features(), inputs.served_door,
                                    vok_os::env::get("VOK_PUBLIC_URL"));
  return ui;
}

}  // namespace

DesktopResult<ui::VokUi> compose(Inputs inputs) {
  // 1. The facade, on the store folder, with the large tools and the product's cloud. The
  //    product account is one handle shared by the cloud, the account's window handlers and
  //    mobile continuity, so that a sign-in, a refresh or a sign-out is seen by all three.
  const auto secrets = secrets_of(inputs);
  const LargeTools tools = large_tools(inputs.store, secrets);
  std::optional<vok_account::Account> product_account;
  if (secrets) product_account = account::account(secrets, vok_cloud::system_computer_name());
  auto cloud = product_cloud(inputs, secrets, product_account);
  // The external agent programs (Grok's private home in the store's "workers" folder): one
  // catalog, held by the facade and given to every orchestrator and window.
  auto workers =
      std::make_shared<const vok_acp::Catalog>(vok_acp::entries_at(inputs.store / "workers"));

  // The cloud's managed integrations offer the reviewed actions of the account's connected
  // services to agents while somebody is signed in. The browser tool on the store's browser
  // folder, with the browser VOK_BROWSER_BIN names or the first one found on PATH. The
  // connections: the person's outside accounts (their sign-in, their calendar and mail tools)
  // and the keys saved in the store's secret store, the model key source and the host's key
  // store for the settings' key methods. Computer use in the window only, with its message
  // safety and its switch in the store's computer.json: off until the person turns it on.
  auto vok =
      with_large_tools(facade_builder(inputs, secrets), tools)
          .source(std::make_shared<vok_cloud::ManagedIntegrations>(cloud))
          .profile(chat_profile())
          .features({.web = true,
                     .files = true,
                     .code = code_runs(inputs),
                     .browser = {.on = true},
                     .computer = {.on = inputs.window,
                                  .given = inputs.window ? window_computer(inputs.store, secrets)
                                                         : nullptr},
                     .processes = {.on = true},
                     .workers = {.on = true, .given = workers},
                     .connections = {.on = true}})
          .build();
  if (!vok) return std::unexpected(from_lower(vok_interact::InteractError(vok.error())));

  // 2. The skills and the design tool.
  VOK_TRY(register_built_in_skills(*vok, tools));
  const auto design = VOK_TRY(design_tool(*vok));

  // 3. The interaction application, with the external agent programs. The automation runs
  //    its orchestrators take up while the program opens are driven once it is open.
  vok_os::sync::CancelToken opening;
  auto app = interaction_app(std::move(*vok), inputs, workers, opening);

  // 4. The user-interface builder: the start request with the local speech transcription of
  //    dictation over the store's "transcription" folder, then the page's look and files.
  vok_transcribe::LocalOptions speech;
  speech.source = vok_transcribe::source_from_env();
  auto ui = ui::VokUi::create(std::move(app));
  ui.features()
      .transcription_provider(std::make_shared<vok_transcribe::LocalSpeech>(
          inputs.store / "transcription", std::move(speech)))
      .workers(workers)
      .on_program_open([opening] { opening.cancel(); });
  ui.opening().start(std::move(inputs.start));
  ui.window().tray = true;
  ui.window().ambient_window = true;
  ui.window().page_updates = inputs.store / "page-updates";
  describe_page(ui.page());
  register_page_files(ui.page());

  // 5. The features' page methods.
  return with_features(
      std::move(ui), inputs,
      FeatureStates{
          .tools = tools, .design = *design, .cloud = cloud, .product_account = product_account});
}

}  // namespace vok_desktop::compose
