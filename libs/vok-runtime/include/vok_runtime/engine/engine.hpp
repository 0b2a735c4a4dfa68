// vok_runtime::engine::Engine: the action engine of one store root. Every tool action of
// every turn runs through it.
//
// The application opens one engine per process (`open_with`), registers its tools on it
// (adapters, tool sources, kind sniffers, skill packages) through a `Registrar` while it is
// still unshared, and then shares it. From then on nobody changes it: turns, work items and
// guarded runs take views of it (`scoped`, `for_work`, `guarded`, ...), which are new Engine
// values that share the engine's services and replace a few plain fields.
//
// Shared by every view (made once per engine, never replaced): the store, the stop state,
// the picture collections and the plug-in registry (which views made by `scoped` drop).
// Copied into each view: the registry, sniffers, tool sources, skill folders and packages,
// and the view's `CallScope` (project scope, work item, continued work items, narration and
// call guard). A view never has more tools than the engine it came from.
//
// The class holds the record, its views and their fields; what is done with an engine is
// written as free functions over its public state, one header per concern:
//
//   Registrar, add_plugin        registration on the unshared engine    (registrar.hpp)
//   source_snapshot, tools, ...  the tools a call may use               (tools.hpp)
//   action_input, ...            the input a call is recorded with      (inputs.hpp)
//   run_action, RunRequest       the run pipeline                       (run.hpp)
//   pending_approval, ...        changes deferred for a person          (pending.hpp)
//   work_calls, ...              what the store holds of a turn's work  (queries.hpp)
//   stop_soon, ...               stopping every view's turns            (stop.hpp)
//   recover_interrupted          marking what a stopped process left    (recovery.hpp)
//
// The tools a call may use are computed afresh for every call (`source_snapshot`): the
// registry's adapters, then the plug-ins', then the tool sources', the first supplier of a
// name winning, and no namespace that a tool source reserves while something else claims it.
//
// Thread safety: registration needs the engine to itself; every other operation may be
// called from any thread on a shared engine or its views, and making a view takes no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/guard/call_guard.hpp"
#include "vok_runtime/skill_package.hpp"
#include "vok_runtime/workspace/pictures.hpp"
#include "vok_tools/registry.hpp"
#include "vok_tools/tool_source.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_runtime::plugins {
class Plugins;
}  // namespace vok_runtime::plugins

namespace vok_runtime::engine {

using vok_core::json::Value;
using vok_tools::Adapter;
using vok_tools::Registry;
using vok_tools::ToolSource;

class Registrar;

// What a view sets for the calls made through it, besides their tools; the views `scoped_for`,
// `for_work`, `continuing`, `narrating` and `guarded` set it, the run pipeline reads it.
struct CallScope {
  // The one project the view serves; a call for another is refused.
  std::optional<std::string> project;
  // The work item every new invocation is stamped with.
  std::optional<std::string> work;
  // The work items of an earlier stopped turn that this turn continues.
  std::vector<std::string> continuing;
  // The narration every new invocation is stamped with.
  std::optional<std::string> narration;
  // The call guard every call is booked with.
  std::shared_ptr<guard::CallGuard> guard;
};

class Engine {
 public:
  // The longest narration kept, in characters; a longer one is cut and ends with "…".
  static constexpr std::size_t kMaxNarration = 600;

  // ---- construction ----

  // An engine on `store` with `registry` and nothing else: no sniffers, sources, plug-ins,
  // project, work item, narration or guard, and a fresh stop state.
  static Engine create(std::shared_ptr<vok_store::Store> store, Registry registry);

  // Which changes awaiting approval, left by a process that is gone, recovery leaves pending
  // for the work that asked to take up again: work whose question and answer are kept in the
  // store, where any later process finds them (an automation run's, say), resumes the very
  // call once it is answered. Given the engine, the record's project and the record; true
  // leaves the record as it is. Asked only about pending records, never about running calls.
  using PendingKept = std::function<bool(const Engine&, std::string_view project,
                                         const vok_core::Invocation& pending)>;

  // Opens the engine of a store root: opens the store as the writing process (a store that
  // another process uses is refused before any plug-in starts), loads and starts its
  // plug-ins, and marks the calls a process that died left running (recover_interrupted,
  // with `kept`).
  static Result<Engine> open_with(std::filesystem::path root, Registry registry,
                                  PendingKept kept = {});

  // ---- views (the receiver is unchanged unless consumed) ----

  // The given registry replaces the tools; no sources, no plug-ins.
  Engine scoped(Registry registry) const;
  // `scoped`, then scoped to `project` unless the receiver is scoped already.
  Engine scoped_for(Registry registry, std::string_view project) const;
  // `scoped` with `tools_for(project)`, then scoped to `project` unless already scoped.
  Engine for_project_turn(std::string_view project) const;
  // Stamps every new invocation with this work item.
  Engine for_work(std::string work) const;
  // Adds a call guard (`narrow` of the current one and `guard`).
  Engine guarded(std::shared_ptr<guard::CallGuard> guard) const;
  // Stamps every new invocation with this narration: trimmed; none when blank; cut to 600
  // characters followed by "…" when longer.
  Engine narrating(std::string_view text) const;
  // The work items of an earlier stopped turn that this turn continues.
  Engine continuing(std::vector<std::string> work_ids) &&;

  // ---- fields ----

  const std::shared_ptr<vok_store::Store>& store() const { return store_; }
  const Registry& registry() const { return registry_; }
  const std::vector<std::shared_ptr<const vok_core::artifact::Sniffer>>& sniffers() const {
    return sniffers_;
  }
  const std::shared_ptr<plugins::Plugins>& plugins() const { return plugins_; }
  const std::vector<std::shared_ptr<ToolSource>>& sources() const { return sources_; }
  // The skill folders the tools supplied (`Registrar::add_skill_dir`).
  std::vector<std::filesystem::path> skill_dirs() const;
  const std::vector<std::shared_ptr<const skills::SkillPackage>>& skill_packages() const {
    return skill_packages_;
  }
  const std::shared_ptr<cancel::Stopping>& stopping() const { return stopping_; }
  // The pictures of calls, one collection per engine shared by every view.
  const std::shared_ptr<workspace::Pictures>& pictures() const { return pictures_; }
  // The project, work item, continued work items, narration and guard of this view.
  const CallScope& scope() const { return scope_; }

 private:
  friend class Registrar;

  Engine(std::shared_ptr<vok_store::Store> store, Registry registry);

  std::shared_ptr<vok_store::Store> store_;
  Registry registry_;
  std::vector<std::shared_ptr<const vok_core::artifact::Sniffer>> sniffers_;
  std::shared_ptr<plugins::Plugins> plugins_;
  std::vector<std::shared_ptr<ToolSource>> sources_;
  std::vector<std::filesystem::path> skill_dirs_;
  std::vector<std::shared_ptr<const skills::SkillPackage>> skill_packages_;
  std::shared_ptr<cancel::Stopping> stopping_;
  std::shared_ptr<workspace::Pictures> pictures_;
  CallScope scope_;
};

}  // namespace vok_runtime::engine
