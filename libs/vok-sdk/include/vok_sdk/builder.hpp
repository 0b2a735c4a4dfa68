// VokBuilder: the options a facade is built from, with their defaults, and `build`, which
// assembles the facade on a store root in a fixed order (see builder.cpp).
//
// A plain value moved through chained setters: each setter takes the builder, replaces one
// option (or one group of them: `turn_rules`, `features`) and returns the builder.
//
//   store_root        "./vok-workspace"        tools, sources    empty
//   profile           AgentProfile::defaults() engine            none (opened on the root)
//   pending_kept      none (every lost change failed by recovery)
//   router, provider  none (the environment's) secrets           none (the store's own file)
//   subscriptions     none (a new runtime)     environment       the process's
//   critic            true
//   turn_rules        context_budget VOK_CTX_BUDGET, max_steps 40, max_message_bytes 1 MiB,
//                     planner false, allow_mutate false, allowed_skills {"*"},
//                     instruction_files {"AGENTS.md"}
//   features          every one off. The browser's service, when `build` makes it, lives on
//                     root/browser and reads VOK_BROWSER_BIN and VOK_BROWSER_HEADLESS there.
//
// `build` is where the facade reads the environment, once, through `environment`: the
// settings the facade shows (Settings: VOK_CTX_BUDGET unless the turn rules give a budget,
// VOK_PRELOAD_ACTIONS, VOK_READY_LIST, VOK_INLINE_ROWS, VOK_WHOLE_RESULT_TOKENS,
// VOK_MODEL_RETRIES, VOK_MODEL_OFFLINE_S, VOK_STOP_GRACE_SECS), the router's VOK_PROVIDER and
// VOK_MODEL variables (without a given router or provider), the subscription runtime's
// VOK_SESSION_* policy (without a given runtime) and VOK_SECRETS_KEY (with connections or
// saved keys on and no given secret store), VOK_CONNECTIONS_CATALOG and VOK_CONNECTIONS_BASES
// (with connections on, see src/connections.hpp). Nothing the facade makes reads them again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vok_model/provider.hpp"
#include "vok_model/session/subscription_runtime.hpp"
#include "vok_os/env.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_tools/registry.hpp"
#include "vok_tools/tool_source.hpp"
#include "vok_tools/web/web_adapter.hpp"

namespace vok_connect::secrets {
class Secrets;
}  // namespace vok_connect::secrets

namespace vok_connect::connections {
class Connections;
}  // namespace vok_connect::connections

namespace vok_exec {
class Exec;
class Runtime;
}  // namespace vok_exec

namespace vok_browser {
class BrowserService;
}  // namespace vok_browser

namespace vok_computer {
class ComputerService;
}  // namespace vok_computer

namespace vok_orchestrate::core::worker {
class Workers;
}  // namespace vok_orchestrate::core::worker

namespace vok_sdk {

using vok_model::session::SubscriptionRuntime;
using vok_runtime::profile::AgentProfile;
using vok_runtime::router::CurrentModel;

// The optional features' choices. Each is {on, given service}: off leaves the feature out; on
// without a given service has `build` make the service under the store root; on with one uses
// it.
struct CodeChoice {
  bool on = false;
  std::shared_ptr<vok_exec::Exec> given{};
  std::vector<std::shared_ptr<vok_exec::Runtime>> runtimes{};  // empty: the facade's own
};
struct BrowserChoice {
  bool on = false;
  std::shared_ptr<vok_browser::BrowserService> given{};
};
struct ComputerChoice {
  bool on = false;
  std::shared_ptr<vok_computer::ComputerService> given{};
};
struct ProcessesChoice {
  bool on = false;
  std::optional<vok_proc::Processes> given{};
};
// The external agent programs' catalog. Its trait belongs to the orchestrator and its programs
// to vok_acp, both built over this facade, so the facade holds a catalog without making one:
// on, the given catalog, else the one `at` makes on the store root's "workers" folder (for
// vok_acp's programs, its Catalog over entries_at); on with neither, `build` fails.
using WorkersAt = std::function<std::shared_ptr<const vok_orchestrate::core::worker::Workers>(
    const std::filesystem::path& folder)>;
struct WorkersChoice {
  bool on = false;
  std::shared_ptr<const vok_orchestrate::core::worker::Workers> given{};
  WorkersAt at{};
};
struct ConnectionsChoice {
  bool on = false;
  std::shared_ptr<vok_connect::connections::Connections> given{};
};

// How each turn runs: its limits and context budget, its planner and mutation switch, the
// skills it may use and the instruction files it reads. (The critic, which tests and
// benchmarks often turn off, has a setter of its own.)
struct TurnRules {
  // Unset: VOK_CTX_BUDGET; set (even to none): this budget.
  std::optional<std::optional<std::uint32_t>> context_budget{};
  std::uint64_t max_steps = 40;
  std::uint64_t max_message_bytes = 1 << 20;
  bool planner = false;
  bool allow_mutate = false;
  std::vector<std::string> allowed_skills{"*"};
  std::vector<std::string> instruction_files{"AGENTS.md"};
};

// The optional features, every one off by default (the choices above).
struct Features {
  bool web = false;    // a new web tool (`WebAdapter::create`)
  bool files = false;  // the files tool and its distiller
  // Code runs: with runtimes given, over them (the first is the default), in the sandbox the
  // computer is asked for during the build (none: no code tool).
  CodeChoice code{};
  // Without a given service, one on root/browser.
  BrowserChoice browser{};
  // Computer use: without a given service, `build` starts the native worker and keeps the
  // switch in "computer.json" under the root (off until the person turns it on).
  ComputerChoice computer{};
  ProcessesChoice processes{};
  WorkersChoice workers{};
  ConnectionsChoice connections{};
  // The API keys saved in the store's secret store as the process's model key source,
  // without the connections service (connections on implies it).
  bool saved_keys = false;
};

class VokBuilder {
 public:
  // Every default (table above).
  VokBuilder();

  VokBuilder store_root(std::filesystem::path root) &&;
  // Appends an adapter to the engine's registry (no duplicate check).
  VokBuilder tool(std::shared_ptr<vok_tools::Adapter> adapter) &&;
  VokBuilder source(std::shared_ptr<vok_tools::ToolSource> source) &&;
  VokBuilder profile(AgentProfile profile) &&;
  // A ready engine, used instead of opening one on the store root.
  VokBuilder engine(Engine engine) &&;
  // The changes awaiting approval that the recovery of the engine opened on the store root
  // leaves pending for their work to take up again (Engine::PendingKept); none by default.
  VokBuilder pending_kept(Engine::PendingKept kept) &&;
  VokBuilder router(ModelRouter router) &&;
  VokBuilder provider(vok_model::SharedProvider provider) &&;
  VokBuilder subscriptions(SubscriptionRuntime runtime) &&;
  VokBuilder secrets(std::shared_ptr<vok_connect::secrets::Secrets> store) &&;
  VokBuilder critic(bool on) &&;
  // Each replaces its whole group: every turn rule, every feature choice.
  VokBuilder turn_rules(TurnRules rules) &&;
  VokBuilder features(Features features) &&;
  // The variables `build` reads its settings from (a test gives its own set).
  VokBuilder environment(vok_os::env::Vars vars) &&;

  // Assembles the facade. Runtime when the engine cannot be opened or a given tool source is
  // refused; Provider when the router from the environment cannot be built. On failure
  // everything made so far is released.
  Result<Vok> build() &&;

 private:
  std::filesystem::path store_root_ = "./vok-workspace";
  vok_tools::Registry tools_;
  std::vector<std::shared_ptr<vok_tools::ToolSource>> sources_;
  std::optional<AgentProfile> profile_;  // none: AgentProfile::defaults() and the environment's
  std::optional<Engine> engine_;
  Engine::PendingKept pending_kept_;
  std::optional<ModelRouter> router_;
  vok_model::SharedProvider provider_;
  std::optional<SubscriptionRuntime> subscriptions_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  bool critic_ = true;
  TurnRules turns_;
  Features features_;
  vok_os::env::Vars vars_ = vok_os::env::Vars::process();
};

}  // namespace vok_sdk
