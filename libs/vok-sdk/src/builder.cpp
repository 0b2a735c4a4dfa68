// VokBuilder: the options of a facade with their defaults, and `build`, which opens the engine
// on the store root, registers the given tool sources, chooses the model router, makes the
// subscription runtime and assembles the Vok.
#include "vok_sdk/builder.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "combine.hpp"
#include "connections.hpp"
#include "router_error.hpp"
#include "vok_browser/browsers.hpp"
#include "vok_computer/computers.hpp"
#include "vok_computer/desktop/reduzuv.hpp"
#include "vok_computer/service.hpp"
#include "vok_connect/api_keys/api_keys.hpp"
#include "vok_connect/connections/connections.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/keychain.hpp"
#include "vok_exec/exec.hpp"
#include "vok_exec/python.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_files/access.hpp"
#include "vok_files/tool/files.hpp"
#include "vok_model/endpoints/endpoint.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_os/log.hpp"
#include "vok_proc/install/installs.hpp"
#include "vok_proc/tool.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/distill/summaries.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/ledger/store_ledger.hpp"
#include "vok_runtime/web/web.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_services/connected.hpp"
#include "vok_services/distill.hpp"
#include "vok_store/store.hpp"

namespace vok_sdk {

using vok_runtime::engine::Registrar;

namespace {

constexpr std::string_view kTarget = "vok_sdk";

// The settings the environment holds, each by its own rule.
Settings read_settings(const vok_os::env::Vars& vars) {
  return Settings{.store_root = {},
                  .context_budget = vok_runtime::budget::budget_from(vars),
                  .max_steps = 0,
                  .planner = false,
                  .critic = false,
                  .allow_mutate = false,
                  .preload = vok_runtime::harness::preload_from(vars),
                  .ready_list = vok_runtime::harness::ready_list_from(vars),
                  .inline_rows = vok_runtime::distill::inline_rows_from(vars),
                  .whole_result_tokens = vok_runtime::distill::whole_below_from(vars),
                  .retry = vok_model::resilience::RetryPolicy::from(vars),
                  .stop_grace = vok_runtime::cancel::stop_grace_from(vars)};
}

}  // namespace

VokBuilder::VokBuilder() = default;

VokBuilder Vok::builder() {
  return VokBuilder();
}

VokBuilder VokBuilder::store_root(std::filesystem::path root) && {
  store_root_ = std::move(root);
  return std::move(*this);
}
VokBuilder VokBuilder::tool(std::shared_ptr<vok_tools::Adapter> adapter) && {
  tools_.register_adapter(std::move(adapter));
  return std::move(*this);
}
VokBuilder VokBuilder::source(std::shared_ptr<vok_tools::ToolSource> source) && {
  sources_.push_back(std::move(source));
  return std::move(*this);
}
VokBuilder VokBuilder::profile(AgentProfile profile) && {
  profile_.emplace(std::move(profile));
  return std::move(*this);
}
VokBuilder VokBuilder::engine(Engine engine) && {
  engine_.emplace(std::move(engine));
  return std::move(*this);
}
VokBuilder VokBuilder::pending_kept(Engine::PendingKept kept) && {
  pending_kept_ = std::move(kept);
  return std::move(*this);
}
VokBuilder VokBuilder::router(ModelRouter router) && {
  router_.emplace(std::move(router));
  return std::move(*this);
}
VokBuilder VokBuilder::provider(vok_model::SharedProvider provider) && {
  provider_ = std::move(provider);
  return std::move(*this);
}

VokBuilder VokBuilder::subscriptions(SubscriptionRuntime runtime) && {
  subscriptions_.emplace(std::move(runtime));
  return std::move(*this);
}
VokBuilder VokBuilder::secrets(std::shared_ptr<vok_connect::secrets::Secrets> store) && {
  secrets_ = std::move(store);
  return std::move(*this);
}
VokBuilder VokBuilder::critic(bool on) && {
  critic_ = on;
  return std::move(*this);
}
VokBuilder VokBuilder::turn_rules(TurnRules rules) && {
  turns_ = std::move(rules);
  return std::move(*this);
}
VokBuilder VokBuilder::features(Features features) && {
  features_ = std::move(features);
  return std::move(*this);
}
VokBuilder VokBuilder::environment(vok_os::env::Vars vars) && {
  vars_ = std::move(vars);
  return std::move(*this);
}

namespace {

// Connections and saved keys: the secret store is the given one, else the encrypted file store
// of the store root. The API keys saved in it become the process-wide model key source, so
// that providers made from now on find them (the environment still wins); with connections on
// they are the connections' own keys, the same folder and store. The endpoints added in the
// page, whose keys are accounts of the store, are registered from the store root's list. The
// connections service, when there is one.
std::shared_ptr<vok_connect::connections::Connections> open_key_sources(
    const std::filesystem::path& root, const ConnectionsChoice& choice, bool saved_keys,
    std::shared_ptr<vok_connect::secrets::Secrets> secrets, const vok_os::env::Vars& vars) {
  bool keeps_keys = false;
  std::shared_ptr<vok_connect::connections::Connections> connections = choice.given;
  if (connections) {
    vok_model::keys::set_source(
        std::make_shared<vok_connect::api_keys::ApiKeys>(connections->api_keys()));
    keeps_keys = true;
  } else if (choice.on || saved_keys) {
    if (!secrets) {
      auto opened =
          vok_connect::secrets::desktop_store(root, vars.get(vok_connect::secrets::kKeyVariable));
      if (opened)
        secrets = std::move(*opened);
      else
        vok_os::log::warn(kTarget, "the secret store could not be opened",
                          {{"error", opened.error().message()}});
    }
    if (secrets && choice.on) {
      connections = std::make_shared<vok_connect::connections::Connections>(
          detail::open_connections(root, std::move(secrets), vars));
      vok_model::keys::set_source(
          std::make_shared<vok_connect::api_keys::ApiKeys>(connections->api_keys()));
      keeps_keys = true;
    } else if (secrets) {
      vok_model::keys::set_source(
          std::make_shared<vok_connect::api_keys::ApiKeys>(vok_connect::api_keys::ApiKeys::open(
              root, std::move(secrets), &vok_model::endpoints::base_of)));
      keeps_keys = true;
    }
  }
  if (keeps_keys)
    if (auto kept = vok_model::endpoints::keep_in(root / "endpoints.json"); !kept)
      vok_os::log::warn(kTarget, "the kept endpoints could not be read",
                        {{"error", kept.error().message()}});
  return connections;
}

// The model router: the given router (a given provider is then ignored), else the given
// provider on both tiers, else the environment's.
Result<ModelRouter> choose_router(std::optional<ModelRouter> given,
                                  const vok_model::SharedProvider& provider,
                                  const vok_os::env::Vars& vars) {
  if (given) return std::move(*given);
  if (provider) return ModelRouter(provider);
  auto from_environment = ModelRouter::from(vars);
  if (!from_environment) return std::unexpected(router_error(std::move(from_environment).error()));
  return std::move(*from_environment);
}

// Code runs: a given runner, else one over the Python runtime, made only where the computer
// can contain a run (no sandbox: the code tool is left out, not an error). A runner writes its
// skills (their folder then counts as one of the engine's skill folders), is told which files
// the person's view shows (vok_files::shown) and is registered with its distiller.
void add_code_runs(Registrar& registrar, AgentProfile& profile, const std::filesystem::path& root,
                   CodeChoice code) {
  std::shared_ptr<vok_exec::Exec> exec = std::move(code.given);
  if (!exec) {
    if (code.runtimes.empty())
      code.runtimes.push_back(
          vok_exec::python::choose(root / "exec" / "python", root / "exec" / "system-python"));
    auto made = vok_exec::Exec::create(root / "exec" / "runs", std::move(code.runtimes));
    if (!made) return;
    exec = std::move(*made);
  }
  const auto skills = root / "exec" / "skills";
  if (auto written = exec->write_skills(skills); written)
    registrar.add_skill_dir(skills);
  else
    vok_os::log::warn(kTarget, fmt::format("Run code's skills not written to {}: {}",
                                           skills.string(), written.error().message()));
  exec->shown = vok_files::shown();
  registrar.register_adapter(std::move(exec));
  profile.distillers.push(vok_exec::distill());
}

// The tools the services offer, in order: the connections' tools as a source with their
// distiller, every given tool source (the first refusal ends the build), then the process
// tool over the service (a refusal ends the build) with its distiller. The acquisition
// providers they bring (connections first, then installs) become the profile's unless it has
// its own.
Status add_service_tools(Registrar& registrar, AgentProfile& profile,
                         const std::shared_ptr<vok_connect::connections::Connections>& connections,
                         std::vector<std::shared_ptr<vok_tools::ToolSource>> sources,
                         const std::optional<vok_proc::Processes>& processes) {
  std::vector<std::shared_ptr<vok_runtime::acquire::AcquisitionProvider>> collected;
  if (connections) {
    auto connected = std::make_shared<vok_services::ConnectedTools>(*connections);
    registrar.add_source(connected);
    profile.distillers.push(vok_services::distiller());
    collected.push_back(std::move(connected));
  }
  for (auto& source : sources) VOK_TRY(registrar.try_add_source(std::move(source)));
  if (processes) {
    VOK_TRY(registrar.try_register(std::make_shared<vok_proc::tool::ProcessTool>(*processes)));
    profile.distillers.push(vok_proc::tool::distill());
    collected.push_back(std::make_shared<vok_proc::install::Installs>(*processes));
  }
  if (!profile.acquisition) profile.acquisition = combine(std::move(collected));
  return {};
}

// The browser's service: the given one, else one on root/browser; with project processes, the
// pages they serve may be opened.
std::shared_ptr<vok_browser::BrowserService> browser_service(
    const BrowserChoice& choice, const std::filesystem::path& root,
    const std::optional<vok_proc::Processes>& processes, const vok_os::env::Vars& vars) {
  auto service = choice.given;
  if (!service)
    service = vok_browser::BrowserService::create(
        vok_browser::ServiceOptions::from(root / "browser", vars));
  if (processes)
    // A given browser service may outlive the facade; its query must not keep the project
    // processes running past the facade's end.
    service->serve_local_pages(
        [weak = processes->downgrade()](const std::filesystem::path& project) {
          const auto served = weak.upgrade();
          if (!served) return std::vector<std::uint16_t>{};
          return served->in(project).serving().value_or(std::vector<std::uint16_t>{});
        });
  return service;
}

// The computer's service: the given one, else the native worker's with its switch in
// root/computer.json (message safety comes only with a service the caller hands over).
std::shared_ptr<vok_computer::ComputerService> computer_service(const ComputerChoice& choice,
                                                                const std::filesystem::path& root) {
  if (choice.given) return choice.given;
  return vok_computer::ComputerService::create(vok_computer::desktop::Reduzuv::start(root),
                                               {.switch_file = root / "computer.json"});
}

}  // namespace

Result<Vok> VokBuilder::build() && {
  // 0. The settings: the options, and what the environment holds, read here once.
  Settings settings = read_settings(vars_);
  if (turns_.context_budget) settings.context_budget = *turns_.context_budget;
  settings.max_steps = turns_.max_steps;
  settings.max_message_bytes = turns_.max_message_bytes;
  settings.planner = turns_.planner;
  settings.critic = critic_;
  settings.allow_mutate = turns_.allow_mutate;
  CodeChoice& code = features_.code;
  // The agent programs' catalog switched on comes with one or with its maker: refused before
  // anything is opened.
  if (const WorkersChoice& workers = features_.workers; workers.on && !workers.given && !workers.at)
    return std::unexpected(VokError(vok_runtime::AgentError(vok_runtime::AgentError::NotAllowed{
        "the external agent programs are on without a catalog or a way to make one"})));

  // The two questions setting up code runs asks the computer, the system Python's modules and
  // whether the sandbox can make its namespaces, are asked ahead on threads of their own: they
  // overlap the opening of the store and each other.
  if (code.on && !code.given && code.runtimes.empty()) vok_exec::python::ask_ahead();
  if (code.on && !code.given) vok_exec::Sandbox::ask_ahead();

  // 1. The engine: the given one, else opened on the store root over the builder's tools
  //    (plug-ins loaded, store opened, interrupted calls recovered).
  std::optional<Engine> opened = std::move(engine_);
  if (!opened)
    opened.emplace(
        VOK_TRY(Engine::open_with(store_root_, std::move(tools_), std::move(pending_kept_))));
  Engine engine = std::move(*opened);

  // 2. Connections and saved keys.
  const std::shared_ptr<vok_connect::connections::Connections> connections = open_key_sources(
      engine.store()->root(), features_.connections, features_.saved_keys, secrets_, vars_);

  // 3. The model router.
  ModelRouter router = VOK_TRY(choose_router(std::move(router_), provider_, vars_));

  // 4. The profile: the given one, else the default; the environment's whole-result rule for
  //    either when it set no threshold of its own, and small arrays inline or not as the
  //    environment says. The files component's kind sniffer goes on the engine.
  AgentProfile profile = profile_ ? std::move(*profile_) : AgentProfile::defaults();
  if (profile.distillers.whole_below == 0)
    profile.distillers.whole_below = settings.whole_result_tokens;
  profile.distillers.inline_rows = settings.inline_rows;
  Registrar registrar(engine);
  registrar.register_sniffer(std::make_shared<const vok_files::Kinds>());

  const std::filesystem::path root = engine.store()->root();

  // 5. Code runs.
  if (code.on) add_code_runs(registrar, profile, root, std::move(code));

  // 6. The files tool and its distiller.
  if (features_.files) {
    registrar.register_adapter(std::make_shared<vok_files::tool::Files>());
    profile.distillers.push(vok_files::tool::distill());
  }

  // 7. The project process service: a given one, else opened on root/processes.
  std::optional<vok_proc::Processes> processes;
  if (features_.processes.given)
    processes.emplace(std::move(*features_.processes.given));
  else if (features_.processes.on)
    processes.emplace(vok_proc::Processes::open(root / "processes"));

  // 8.–11. The services' tools and the given tool sources, and the acquisition providers.
  VOK_TRY(add_service_tools(registrar, profile, connections, std::move(sources_), processes));

  // 12. Per-agent services in the order web, browsers, computers.
  PerAgentList per_agent;
  if (features_.web)
    per_agent.push_back(
        std::make_shared<vok_runtime::web::Web>(vok_tools::web::WebAdapter::create()));
  if (features_.browser.on)
    per_agent.push_back(std::make_shared<vok_browser::Browsers>(
        browser_service(features_.browser, root, processes, vars_)));
  if (features_.computer.on)
    per_agent.push_back(
        std::make_shared<vok_computer::Computers>(computer_service(features_.computer, root)));
  // 13. The external agent programs' catalog: the given one, else made on root/workers.
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> workers;
  if (WorkersChoice& choice = features_.workers; choice.on)
    workers = choice.given ? std::move(choice.given) : choice.at(root / "workers");

  // 14. The engine behind its shared handle.
  auto shared = std::make_shared<Engine>(std::move(engine));

  // 15. The subscription runtime: the given one, else a new one whose lanes are kept in the
  //     store.
  std::optional<SubscriptionRuntime> runtime = std::move(subscriptions_);
  if (!runtime)
    runtime.emplace(SubscriptionRuntime::builder()
                        .policy(vok_model::session::SessionPolicy::from(vars_))
                        .ledger(std::make_shared<vok_runtime::ledger::StoreLedger>(shared->store()))
                        .build());
  SubscriptionRuntime subscriptions = std::move(*runtime);

  // 16.–17. The current model selection from the router, and the facade.
  settings.store_root = shared->store()->root();
  auto current = std::make_shared<CurrentModel>(router);
  return Vok(std::move(shared), std::move(settings),
             Parts{.profile = std::move(profile),
                   .allowed_skills = std::move(turns_.allowed_skills),
                   .instruction_files = std::move(turns_.instruction_files),
                   .per_agent = std::move(per_agent),
                   .router = std::move(router),
                   .current = std::move(current),
                   .subscriptions = std::move(subscriptions),
                   .processes = std::move(processes),
                   .connections = connections,
                   .sign_ins = connections ? std::make_shared<vok_connect::connections::SignIns>()
                                           : nullptr,
                   .workers = std::move(workers)});
}

}  // namespace vok_sdk
