// vok_runtime::engine::Engine: the action engine of one store root. Every tool action of
// every turn runs through it.
//
// The application opens one engine per process (`open_with`), registers its tools on it
// (adapters, tool sources, kind sniffers, skill packages) while it is still unshared, and
// then shares it. From then on nobody changes it: turns, work items and guarded runs take
// views of it (`scoped`, `for_work`, `guarded`, ...), which are new Engine values that share
// the engine's services and replace a few plain fields.
//
// Shared by every view (made once per engine, never replaced): the store, the stop state,
// the picture collections and the plug-in registry (which views made by `scoped` drop).
// Copied into each view: the registry, sniffers, tool sources, project scope, skill folders
// and packages, work item, continued work items, narration and call guard. A view never
// has more tools than the engine it came from.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/artifact.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/value.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/cancel/stopping.hpp"
#include "vok_runtime/error.hpp"
#include "vok_runtime/guard/call_guard.hpp"
#include "vok_runtime/plugins/definition.hpp"
#include "vok_runtime/skills/package.hpp"
#include "vok_runtime/workspace/pictures.hpp"
#include "vok_tools/commit_fence.hpp"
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

// The tools offered at one moment: the registry, and the names blocked because a tool source
// reserves them while something else claims them (ascending, without repeats).
struct ToolSnapshot {
  Registry registry;
  std::vector<std::string> conflicts;
};

// The fingerprint of an action's declared meaning: the 64 lower-case hex characters of the
// BLAKE3 hash of the descriptor's compact JSON text. Stored with every call and compared
// before an approved call runs, so an approval never carries over to a changed action.
Result<std::string> descriptor_fingerprint(const vok_core::ActionDescriptor& descriptor);

// One call handed to the run pipeline (`Engine::run_action`).
struct RunRequest {
  // A verdict of the view's guard together with the input it judged.
  struct Checked {
    const guard::Verdict& verdict;
    const Value& input;
  };

  std::string_view project;
  std::string_view action;
  Value input;
  // The turn's commit fence, handed to the adapter through its run context; none outside a
  // turn.
  std::shared_ptr<vok_tools::CommitFence> fence{};
  // The call passed its caller's own approval step: the turn loop's, or a person's answer to
  // a recorded pending approval. A direct request (a person or a client runs an action) has
  // not.
  bool gated = false;
  // The outcome of the caller's approval.
  bool approved = false;
  // The recorded pending invocation the approval was given for, read only when `gated`; it
  // must still describe this very call and be unclaimed.
  std::optional<vok_core::Invocation> pending{};
  // The guard's verdict the caller already has (the turn loop asks the guard before it
  // decides): taken instead of asking the guard again when the input it judged is the input
  // the call runs with.
  std::optional<Checked> checked{};
  // What the call reports while it runs, handed to the adapter's run context (RunCtx::reports).
  std::function<void(std::string_view)> reports{};
  // The person allowed this very call on its card, in this chat (RunCtx::allowed_in).
  std::optional<std::string> person_allowed_in{};
};

class Engine {
 public:
  // At most this many skill packages are kept.
  static constexpr std::size_t kMaxSkillPackages = 128;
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

  // ---- registration (on the unshared engine) ----

  // `try_register`; a refusal is logged (target "vok_runtime::engine") and the adapter dropped.
  void register_adapter(std::shared_ptr<Adapter> adapter);
  // Adds the adapter to the registry unless a tool source reserves its name (Plugin
  // "Tool namespace `{}` is reserved"). Adapters may share a name: the first one serves it.
  Status try_register(std::shared_ptr<Adapter> adapter);
  void register_sniffer(std::shared_ptr<const vok_core::artifact::Sniffer> sniffer);
  // A source with no reserved names is appended unchecked; otherwise `try_add_source`, whose
  // refusal is logged (target "vok_runtime::engine") and the source dropped.
  void add_source(std::shared_ptr<ToolSource> source);
  // Appends the source when none of its reserved names is empty or taken (by a registered
  // adapter, a listed plug-in, another source's reserved names or adapters, or an earlier
  // name of its own list); otherwise Plugin "Tool namespace `{}` is already in use".
  Status try_add_source(std::shared_ptr<ToolSource> source);
  // Adds a plug-in through the plug-in registry, with the names of the registered adapters
  // and every source's reserved names as reserved. Changes the shared plug-in registry, not
  // the engine. Without one: Plugin "this app was not opened on a store root; it has no
  // plugins".
  Result<plugins::PluginStatus> add_plugin(plugins::PluginSpec spec) const;
  // Validates the package (its error unchanged); refuses with Plugin "Duplicate or excessive
  // skill package registration" when 128 are registered or one has the same id.
  Status add_skill_package(skills::SkillPackage package);
  // A folder of skills that a tool supplies, read by the skill catalog.
  void add_skill_dir(std::filesystem::path folder);
  // A folder a tool fills after the start: it is one of `skill_dirs` once `filled` answers
  // true, and `skill_dirs` waits for that answer (which may block until the tool knows), so no
  // catalog reads the folder before the tool has written it.
  void add_skill_dir(std::filesystem::path folder, std::function<bool()> filled);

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

  // ---- tools ----

  ToolSnapshot source_snapshot(std::optional<std::string_view> project) const;
  // The registry of the snapshot without a project.
  Registry tools() const;
  // The registry of the snapshot for `project`; empty (no source asked) when the engine is
  // scoped to another project.
  Registry tools_for(std::string_view project) const;
  std::vector<std::string> source_conflicts_for(std::optional<std::string_view> project) const;

  // ---- queries ----

  // Every tool's lines about work it started under these work items, tool by tool.
  std::vector<std::string> continued(std::span<const std::string> work_ids) const;
  // The project's invocations made for this work item, oldest first.
  Result<std::vector<vok_core::Invocation>> work_calls(std::string_view project,
                                                       std::string_view work) const;
  // The turn's answer checked against the external effects of its calls (those of the
  // view's work item when it has one, otherwise `calls`): the user message of the first
  // unconfirmed effect, by effect id, replaces the answer when it has a non-empty one.
  Result<std::string> finalize_answer(std::string_view project, std::span<const std::string> calls,
                                      std::string answer) const;

  // ---- action inputs ----

  // The input a call is recorded and run with: a string member "artifact" (after removing
  // every leading "art:") is replaced by the full id of the project's newest artifact whose
  // id equals it or begins with it, or whose name equals it. A view with a call guard is
  // strict: a reference that names nothing (an empty one included) is ArtifactNotFound with
  // the reference as given, a store failure Store. Other views use `canonical_input`.
  Result<Value> action_input(std::string_view project, Value input) const;
  // The lenient form, which never fails (`resolve_artifact_arg` on this engine's store).
  Value canonical_input(std::string_view project, Value input) const;
  // The lenient form: the reference is trimmed of white space before the prefixes are
  // removed; an empty reference, a miss and a store failure leave the input unchanged.
  static Value resolve_artifact_arg(const vok_store::Store& store, std::string_view project,
                                    Value input);

  // ---- running actions ----
  //
  // Every action call ends in `run_action`. It records the call before the adapter is
  // touched, defers a change that needs a person (the record comes back with status
  // pending_approval and nothing ran), books the call with the view's guard, runs the
  // adapter and writes the finished record. A returned invocation is ok, failed (the adapter
  // failed, which is not an error of the operation) or pending_approval; failures of the
  // machinery come back as AgentError. Whether the call runs, waits or is refused is
  // `approval::decide`'s answer for the request. The adapter sees `cancel` and, through its
  // run context, the request's fence; a call that ends with an error after it was recorded
  // running stays running until recovery marks it.
  //
  // Runs of one engine may go on at once from any thread. Of several runs of one pending
  // record, exactly one claims it.
  Result<vok_core::Invocation> run_action(RunRequest request,
                                          const vok_os::sync::CancelToken& cancel) const;
  // The invocation as the adapter's atomic publication committed it, if it did. The
  // published record must agree with `invocation` in everything the run set before the
  // adapter ran (id, action, risk, input, consumed, created_at, pid, pid_start, work,
  // narration); otherwise Store ImmutableConflict.
  Result<std::optional<vok_core::Invocation>> committed_invocation(
      std::string_view project, const vok_core::Invocation& invocation) const;

  // ---- deferred approvals ----

  // Records a change before a person is asked about it: a new invocation with status
  // pending_approval, the resolved input, the descriptor's fingerprint and the view's work
  // and narration. UnknownAction when the project-less tool snapshot lacks the action;
  // NotAllowed "only a change can await approval" for an action that is not a change; the
  // guard's Deny as NotAllowed with its reason (Ask goes on).
  Result<vok_core::Invocation> pending_approval(std::string_view project, std::string_view action,
                                                Value input) const;
  // Declines the pending record the caller holds (status denied, finished now), only while
  // the stored record is still exactly that one; otherwise NotAllowed "the approval's action
  // changed before it was declined".
  Status deny_pending(std::string_view project, const vok_core::Invocation& pending) const;

  // ---- stopping ----

  // Asks every view's turns to stop; there is no way back.
  void stop_soon() const;
  bool is_stopping() const;
  // Blocks until no turn runs (see Stopping::idle).
  Status runs_ended(const vok_os::sync::CancelToken& cancel,
                    std::optional<vok_os::sync::Deadline> deadline = std::nullopt) const;

  // ---- recovery ----

  // The error recovery gives a change that was awaiting approval when its process stopped:
  // it never ran.
  static constexpr std::string_view kApprovalLost =
      "not run: the process stopped while this change awaited approval";

  // How recovery has the session layer record a conversation's begun turn as interrupted:
  // given this engine and the session row's JSON, read the session record and load the
  // session with recovery on. An error is logged and recovery goes on.
  using SessionRecovery = std::function<Status(const Engine&, const Value& session_row)>;

  // Marks failed, with "interrupted: the process stopped before this call finished", every
  // running invocation whose writer is gone (no pid, or `writer_alive` says no), and with
  // kApprovalLost every change still awaiting approval whose asker is gone (the same test:
  // nobody is left to answer it, and the input it would run with lived only in that
  // process) unless `kept` leaves it to its work, each only while its row still holds the
  // text it was read with; then, with `sessions`, has each session with a begun turn load
  // itself with recovery on. Answers how many invocations it marked. A store failure ends it
  // with Store (calls marked before stay marked).
  Result<std::uint64_t> recover_interrupted(const SessionRecovery& sessions = {},
                                            const PendingKept& kept = {}) const;

  // ---- fields ----

  const std::shared_ptr<vok_store::Store>& store() const { return store_; }
  const Registry& registry() const { return registry_; }
  const std::vector<std::shared_ptr<const vok_core::artifact::Sniffer>>& sniffers() const {
    return sniffers_;
  }
  const std::shared_ptr<plugins::Plugins>& plugins() const { return plugins_; }
  const std::vector<std::shared_ptr<ToolSource>>& sources() const { return sources_; }
  const std::optional<std::string>& project() const { return project_; }
  std::vector<std::filesystem::path> skill_dirs() const;
  const std::vector<std::shared_ptr<const skills::SkillPackage>>& skill_packages() const {
    return skill_packages_;
  }
  const std::shared_ptr<cancel::Stopping>& stopping() const { return stopping_; }
  // The pictures of calls, one collection per engine shared by every view.
  const std::shared_ptr<workspace::Pictures>& pictures() const { return pictures_; }
  const std::optional<std::string>& work() const { return work_; }
  const std::vector<std::string>& continuing_work() const { return continuing_; }
  const std::optional<std::string>& narration() const { return narration_; }
  const std::shared_ptr<guard::CallGuard>& guard() const { return guard_; }

 private:
  Engine(std::shared_ptr<vok_store::Store> store, Registry registry);

  // Every name a new tool source must not reserve.
  std::vector<std::string> taken_names() const;

  std::shared_ptr<vok_store::Store> store_;
  Registry registry_;
  std::vector<std::shared_ptr<const vok_core::artifact::Sniffer>> sniffers_;
  std::shared_ptr<plugins::Plugins> plugins_;
  std::vector<std::shared_ptr<ToolSource>> sources_;
  std::optional<std::string> project_;
  std::vector<std::filesystem::path> skill_dirs_;
  struct FilledLater {
    std::filesystem::path folder;
    std::function<bool()> filled;
  };
  std::vector<FilledLater> later_skill_dirs_;
  std::vector<std::shared_ptr<const skills::SkillPackage>> skill_packages_;
  std::shared_ptr<cancel::Stopping> stopping_;
  std::shared_ptr<workspace::Pictures> pictures_;
  std::optional<std::string> work_;
  std::vector<std::string> continuing_;
  std::optional<std::string> narration_;
  std::shared_ptr<guard::CallGuard> guard_;
};

}  // namespace vok_runtime::engine
