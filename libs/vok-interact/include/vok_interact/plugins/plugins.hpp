// vok_interact::plugins: the person's side of the MCP plug-in registry (vok_runtime's
// `Plugins`, which the engine holds only when it was opened on a store root). It reads the
// definitions a person types or pastes (an add line, or JSON in the "mcpServers" form, a
// "plugins" list or a single entry), adds, removes and restarts plug-ins, adds and removes
// marketplace choices, and words the plug-in report of /plugin. It keeps no state.
//
// An add line is "<name> [KEY=VALUE…] <command> [args…]": words split at Unicode white space
// outside double quotes (a quote switches quoting and is dropped; no escapes), the first word
// the name, then KEY=VALUE words (KEY of ASCII letters, digits and "_") until the first other
// word, which is the command; every word after it is an argument.
//
// A plug-in's server is a local program that runs with the person's rights, so every add asks
// the person first: the approval card shows the whole command (name, environment variable
// names, program and arguments) and is asked each time, never remembered as a grant. A
// declined or unanswered card adds nothing.
//
// The registry's work (starting and stopping servers, writing plugins.json and
// marketplace.json) blocks; the operations run each registry call on a pool of threads of
// their own ("plugin-registry") and wait for its answer, one call after another. The approval
// card of an add is asked on the caller's thread, before its registry call.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_interact/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/plugins/definition.hpp"
#include "vok_runtime/plugins/marketplace.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_interact::plugins {

using vok_runtime::plugins::MarketplacePlugin;
using vok_runtime::plugins::PluginSpec;
using vok_runtime::plugins::PluginStatus;
using EngineHandle = std::shared_ptr<const vok_runtime::engine::Engine>;

inline constexpr std::string_view kNoPlugins = "this app has no plugins";
// A registry call whose task ended without an answer (or could not be queued).
inline constexpr std::string_view kRegistryTaskFailed =
    "the plug-in registry's task ended without an answer";
inline constexpr std::string_view kAddUsage =
    "usage: /plugin add <name> [KEY=VALUE…] <command> [args…]";
// The action and grant class of the approval an add asks.
inline constexpr std::string_view kAddAction = "plugin_add";

// Who answers the approval card of an add: the window's approval gate (whose approver is the
// person's page), the project it is asked in, and the token that gives up waiting.
struct Asking {
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  std::optional<std::string> project;
  vok_os::sync::CancelToken cancel = vok_os::sync::CancelToken::never();
};

// The definitions of `text`: an add line, or JSON when the trimmed text starts with "{".
// Errors: "not valid JSON: {error}", "`{key}` is a remote server (url); VOK starts local
// servers only", "no servers in that JSON (expected `mcpServers`, `plugins` or one entry)",
// "a quote is not closed", the add usage, "a plugin needs a command to start its server",
// the JSON reader's own texts for an entry that does not read, and "the plug-in text is not
// valid UTF-8".
Result<std::vector<PluginSpec>> parse_many(std::string_view text);

// The registry's plug-ins and marketplace choices; empty without a registry.
std::vector<PluginStatus> list(const vok_runtime::engine::Engine& engine);
std::vector<MarketplacePlugin> marketplace(const vok_runtime::engine::Engine& engine);

// The plug-in report of /plugin: one row per plug-in (state, name, tools or error), then the
// muted line of what to type; a muted "No plugins. …" line when there are none.
vok_turn::report::Report report(std::span<const PluginStatus> statuses);

// The approval request of adding `spec`: asked each time, its preview the whole command.
vok_runtime::approval::ApprovalRequest add_request(const PluginSpec& spec,
                                                   const std::optional<std::string>& project);

// Asks the person with `asking`, then adds and starts the plug-in (a server that does not start
// is added, stopped, with its error). Refusals: "the plug-in `{name}` was not added: the
// approval was declined" / "…: nobody answered the approval", "adding a plug-in needs the
// person's approval, and this caller cannot ask", and the engine's and registry's texts.
Result<PluginStatus> add(const EngineHandle& engine, PluginSpec spec, const Asking& asking);
// parse_many, then add for each definition in order; the first failure ends it (the ones added
// before it stay added) and is the result.
Result<std::vector<PluginStatus>> add_text(const EngineHandle& engine, std::string_view text,
                                           const Asking& asking);
Status remove(const EngineHandle& engine, std::string_view name);
Result<PluginStatus> restart(const EngineHandle& engine, std::string_view name);
Result<MarketplacePlugin> add_marketplace(const EngineHandle& engine, std::string_view id);
Status remove_marketplace(const EngineHandle& engine, std::string_view id);

}  // namespace vok_interact::plugins
