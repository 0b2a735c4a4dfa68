// VokBuilder: the options a facade is built from, with their defaults, and `build`, which
// assembles the facade on a store root in a fixed order (see builder.cpp).
//
// A plain value moved through chained setters: each setter takes the builder, replaces one
// option and returns the builder.
//
//   store_root        "./vok-workspace"        tools, sources   empty
//   profile           AgentProfile::defaults() allowed_skills   {"*"}
//   instruction_files {"AGENTS.md"}            engine           none (opened on the root)
//   pending_kept      none (every lost change failed by recovery)
//   web               none                     context_budget   VOK_CTX_BUDGET
//   router, provider  none (the environment's) max_steps        40
//   max_message_bytes 1 MiB
//   subscriptions     none (a new runtime)     secrets          none (the store's own file)
//   environment       the process's
//   planner false, critic true, allow_mutate false, files false; code, browser, computer,
//   processes, workers, connections and saved_keys off. The browser's service, when `build` makes
//   it, lives on root/browser and reads VOK_BROWSER_BIN and VOK_BROWSER_HEADLESS there.
//
// `build` is where the facade reads the environment, once, through `environment`: the
// settings the facade shows (Settings: VOK_CTX_BUDGET unless `context_budget` was given,
// VOK_PRELOAD_ACTIONS, VOK_READY_LIST, VOK_INLINE_ROWS, VOK_WHOLE_RESULT_TOKENS,
// VOK_MODEL_RETRIES, VOK_MODEL_OFFLINE_S, VOK_STOP_GRACE_SECS), the router's VOK_PROVIDER and
// VOK_MODEL variables (without a given router or provider), the subscription runtime's
// VOK_SESSION_* policy (without a given runtime) and VOK_SECRETS_KEY (with connections or
// saved keys on and no given secret store), VOK_CONNECTIONS_CATALOG and VOK_CONNECTIONS_BASES
// (with connections on, see src/connections.hpp). Nothing the facade makes reads them again.
#pragma once

#include <cstdint>
#include <filesystem>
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

namespace vok_sdk {

using vok_model::session::SubscriptionRuntime;
using vok_runtime::profile::AgentProfile;
using vok_runtime::router::CurrentModel;

// The optional features. Each is {on, given service}: off leaves the feature out; on without
// a given service has `build` make the service under the store root; on with one uses it.
// The worker service belongs to a component this tree does not have yet: until it exists its
// choice holds only its flag.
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
struct WorkersChoice {
  bool on = false;
};
struct ConnectionsChoice {
  bool on = false;
  std::shared_ptr<vok_connect::connections::Connections> given{};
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
  VokBuilder allowed_skills(std::vector<std::string> patterns) &&;
  VokBuilder instruction_files(std::vector<std::string> names) &&;
  // A ready engine, used instead of opening one on the store root.
  VokBuilder engine(Engine engine) &&;
  // The changes awaiting approval that the recovery of the engine opened on the store root
  // leaves pending for their work to take up again (Engine::PendingKept); none by default.
  VokBuilder pending_kept(Engine::PendingKept kept) &&;
  // True: a new web tool (`WebAdapter::create`); false: none.
  VokBuilder web(bool on) &&;
  VokBuilder context_budget(std::optional<std::uint32_t> tokens) &&;
  VokBuilder router(ModelRouter router) &&;
  VokBuilder provider(vok_model::SharedProvider provider) &&;
  VokBuilder max_steps(std::uint64_t steps) &&;
  VokBuilder max_message_bytes(std::uint64_t bytes) &&;
  VokBuilder subscriptions(SubscriptionRuntime runtime) &&;
  VokBuilder secrets(std::shared_ptr<vok_connect::secrets::Secrets> store) &&;
  VokBuilder planner(bool on) &&;
  VokBuilder critic(bool on) &&;
  VokBuilder allow_mutate(bool on) &&;
  VokBuilder files(bool on) &&;
  // `code` and `processes` set the flag and forget a given service; the `_with` forms switch
  // the feature on with a ready one.
  VokBuilder code(bool on) &&;
  VokBuilder code_with(std::shared_ptr<vok_exec::Exec> exec) &&;
  // Code runs over these runtimes (the first is the default), in the sandbox the computer
  // is asked for after the build, as `code(true)` asks it.
  VokBuilder code_over(std::vector<std::shared_ptr<vok_exec::Runtime>> runtimes) &&;
  VokBuilder browser(bool on) &&;
  // The browser on with a ready service (a test's own browser and resolver).
  VokBuilder browser_with(std::shared_ptr<vok_browser::BrowserService> service) &&;
  // Computer use: on without a given service, `build` starts the native worker and keeps the
  // switch in "computer.json" under the root (off until the person turns it on).
  VokBuilder computer(bool on) &&;
  VokBuilder computer_with(std::shared_ptr<vok_computer::ComputerService> service) &&;
  VokBuilder processes(bool on) &&;
  VokBuilder processes_with(vok_proc::Processes processes) &&;
  VokBuilder workers(bool on) &&;
  VokBuilder connections(bool on) &&;
  // Connections on with a ready service (a test's own catalog and store).
  VokBuilder connections_with(vok_connect::connections::Connections connections) &&;
  // The API keys saved in the store's secret store as the process's model key source,
  // without the connections service (`connections(true)` implies it).
  VokBuilder saved_keys(bool on) &&;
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
  std::vector<std::string> allowed_skills_{"*"};
  std::vector<std::string> instruction_files_{"AGENTS.md"};
  std::optional<Engine> engine_;
  Engine::PendingKept pending_kept_;
  std::optional<vok_tools::web::WebAdapter> web_;
  // Unset: VOK_CTX_BUDGET; set (even to none): this budget.
  std::optional<std::optional<std::uint32_t>> context_budget_;
  std::optional<ModelRouter> router_;
  vok_model::SharedProvider provider_;
  std::uint64_t max_steps_ = 40;
  std::uint64_t max_message_bytes_ = 1 << 20;
  std::optional<SubscriptionRuntime> subscriptions_;
  std::shared_ptr<vok_connect::secrets::Secrets> secrets_;
  bool planner_ = false;
  bool critic_ = true;
  bool allow_mutate_ = false;
  bool files_ = false;
  CodeChoice code_;
  BrowserChoice browser_;
  ComputerChoice computer_;
  ProcessesChoice processes_;
  WorkersChoice workers_;
  ConnectionsChoice connections_;
  bool saved_keys_ = false;
  vok_os::env::Vars vars_ = vok_os::env::Vars::process();
};

}  // namespace vok_sdk
