// vok_sdk::Vok: the one object through which the application, the interaction layer and the
// orchestrator obtain agents. `VokBuilder::build` (builder.hpp) makes it once per process on
// a store root; copies share its engine and every service and copy the profile and the two
// text lists.
//
// Its operations never change the shared engine: every "with" step returns a new engine view
// (`Engine::scoped`) that shares the store, plug-ins and records and differs only in the tools
// it offers, and the facade's profile is copied only when a turn changes it. A turn wires, in
// this order: execution project, unfinished turn and goal, the conversation's model router
// (`session_router`), rules and project memory (`with_rules`), past conversations
// (`with_conversations`), skills (`with_skills`), the turn's tools (`turn_tools`,
// `with_tools`), the owner's acquisition provider (`owned`), then the harness.
//
// Operations the model calls make are blocking calls on the caller's thread (a turn is
// stopped through its cancel token, never by abandoning the call).
//
// Thread safety: every const operation may run from many threads at once; `set_router`,
// `follow_current_model` and `engine_mut` need the facade to themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/action.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/project.hpp"
#include "vok_core/surface.hpp"
#include "vok_model/message.hpp"
#include "vok_model/session/subscription_runtime.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/harness.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_runtime/rules/selection.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/steer/steering.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_tools/registry.hpp"

namespace vok_runtime::agent {
class PerAgent;
}  // namespace vok_runtime::agent
namespace vok_runtime::acquire {
class AcquisitionProvider;
}  // namespace vok_runtime::acquire
namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_sdk {

class VokBuilder;

using vok_model::session::SubscriptionRuntime;
using vok_runtime::engine::Engine;
using vok_runtime::harness::Harness;
using vok_runtime::harness::HarnessOutcome;
using vok_runtime::profile::AgentProfile;
using vok_runtime::router::CurrentModel;
using vok_runtime::router::ModelRouter;
using vok_runtime::rules::RuleSelection;
using vok_runtime::session::Session;

// A shared engine: the facade's own or a view of it made for one turn.
using EngineHandle = std::shared_ptr<const Engine>;
using PerAgentList = std::vector<std::shared_ptr<vok_runtime::agent::PerAgent>>;

// One tool offered for one turn, with the distiller of its results when it has one.
struct TurnTools {
  std::shared_ptr<vok_tools::Adapter> adapter;
  std::optional<vok_runtime::distill::Distiller> distiller{};
};

// What the caller passes for one turn of a conversation.
struct TurnOptions {
  std::vector<TurnTools> tools{};              // extra tools offered in this turn only
  std::vector<vok_model::Picture> pictures{};  // pictures attached to the input
  std::vector<std::string> images{};           // names of the attached images, stored
  std::optional<vok_core::Focus> focus{};      // what the person looks at
  std::optional<vok_runtime::cancel::CancelToken> cancel{};
  // Who answers approvals. A gate without a lasting store is given the facade's store and the
  // turn's project, so an "allow always" answer holds for later runs too.
  std::shared_ptr<vok_runtime::approval::ApprovalGate> approvals{};
  std::optional<vok_runtime::steer::Steering> steering{};  // messages sent while it runs
  bool present = false;          // the window can show things beside the conversation
  bool may_change_state = true;  // false: a plan-only turn
  // The conversation's execution mode for this turn; none keeps the harness's own (manual).
  // Plan, like `may_change_state` false, makes a plan-only turn.
  std::optional<vok_core::ExecutionMode> execution_mode{};
};

// The agent profile of a turn: the facade's own, borrowed, until a step changes it; the first
// change copies it. The facade must outlive it.
class TurnProfile {
 public:
  explicit TurnProfile(const AgentProfile& facade) : borrowed_(&facade) {}

  const AgentProfile& get() const { return owned_ ? *owned_ : *borrowed_; }
  // The turn's own copy, made on first use.
  AgentProfile& edit();
  bool copied() const { return owned_.has_value(); }

 private:
  const AgentProfile* borrowed_;
  std::optional<AgentProfile> owned_;
};

class Vok {
 public:
  // The builder with every default (the same as `VokBuilder{}`).
  static VokBuilder builder();

  Vok(const Vok&) = default;
  Vok& operator=(const Vok&) = default;
  Vok(Vok&&) noexcept = default;
  Vok& operator=(Vok&&) noexcept = default;

  // A copy sharing every service handle (the engine included) with its own profile and lists.
  Vok clone() const { return *this; }
  // The options it was built with and the settings read from the environment then.
  const Settings& settings() const { return settings_; }

  // ---- what `build` assembled ----
  //
  // Services of subsystems this facade does not host yet (connections, computer, processes,
  // browser, workers) get their fields when those services exist.
  AgentProfile profile;
  std::vector<std::string> allowed_skills;
  std::vector<std::string> instruction_files;
  PerAgentList per_agent;  // in the order web, browsers, computers
  ModelRouter router;
  std::shared_ptr<CurrentModel> current;
  SubscriptionRuntime subscriptions;
  // The project process service, when processes are on: the same handle the process tool and
  // the installer use, for the host that lists, stops and follows project processes.
  std::optional<vok_proc::Processes> processes;

  // The shared engine.
  EngineHandle engine() const { return engine_; }
  // The engine to change, only while this facade holds the one handle to it (before a clone,
  // a turn or a view shared it); otherwise the program stops with "engine_mut after the
  // engine was shared".
  Engine& engine_mut();

  // ---- tool listings ----

  // `offered_tools_for` with the facade's engine and per-agent services.
  vok_tools::Registry tools_for(std::string_view project) const;

  // ---- per-turn composition ----

  // `Engine::for_project_turn` of the project when the engine carries tool sources or
  // plug-ins (tools that depend on the project); else the facade's engine itself.
  EngineHandle turn_engine(std::string_view project) const;
  // The turn's engine with the memory tool where memory is offered and the rules tool where
  // rule sets are bound to the project, and the rule selection with the project's
  // instructions (none when neither exists).
  Result<std::pair<EngineHandle, std::optional<RuleSelection>>> with_rules(
      const vok_core::ProjectId& project, const vok_core::ProjectId& execution,
      std::string_view query) const;
  // The engine with the conversations tool when the person has other conversations in the
  // project, and whether it was added.
  Result<std::pair<EngineHandle, bool>> with_conversations(EngineHandle engine,
                                                           const Session& conversation) const;
  // The engine with the skills tool where allowed skills are found, and their catalog text.
  std::pair<EngineHandle, std::optional<std::string>> with_skills(
      EngineHandle engine, const vok_core::ProjectId& project) const;
  // The caller's tools, then the image tool when the strong tier makes images, then each
  // per-agent service's adapter for the owner.
  std::vector<TurnTools> turn_tools(std::span<const TurnTools> extra, const ModelRouter& router,
                                    std::string_view owner) const;
  // The engine with the turn tools added and the profile that loads them from the first step
  // and holds their distillers (the facade's own, borrowed, when there are none).
  std::pair<EngineHandle, TurnProfile> with_tools(EngineHandle engine,
                                                  std::span<const TurnTools> tools) const;
  // Gives the profile the owner's acquisition provider when a per-agent service offers one.
  void owned(TurnProfile& profile, std::string_view owner) const;
  // The base provider followed by every per-agent service's acquisition provider: none, the
  // one, or a `Sources` of them in that order.
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition_for(
      std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> base,
      std::string_view owner) const;
  // A harness with the facade's settings, stopped when the engine stops.
  Harness harness_with(ModelRouter router) const;

  // ---- model router ----

  // Makes the router the current selection and the facade's router.
  void set_router(ModelRouter router);
  // Takes the current selection as the facade's router.
  void follow_current_model();

  // ---- conversations and projects ----

  // The conversation by id or id prefix, across every project (NotAllowed "conversation not
  // found: {text}" when nothing matches).
  Result<Session> open_session(std::string_view conversation) const;
  Result<Session> start_session(const vok_core::ProjectId& project) const;
  Result<Session> start_named_session(const vok_core::ProjectId& project,
                                      const vok_core::SessionId& name) const;
  Result<Session> start_named_session_model(const vok_core::ProjectId& project,
                                            const vok_core::SessionId& name,
                                            std::optional<std::string> model) const;
  Result<std::optional<Session>> latest_session(const vok_core::ProjectId& project) const;
  Result<vok_core::Project> create_project(std::string_view name, std::string_view target) const;
  // The project the store resolves from the text (an id, id prefix or name), else a new one.
  Result<vok_core::Project> find_or_create_project(std::string_view name,
                                                   std::string_view target) const;

  // ---- turns ----

  // Runs one turn of the conversation (changed in place), calling `on_event` for every event
  // of the turn in order, on the turn's thread; steering messages delivered to the model are
  // stored at once. The outcome, or: Runtime (the conversation, the store or the turn
  // failed; a failed turn is stored first), Provider (the router could not bind the
  // conversation), ResultNotStored (the turn finished but could not be stored),
  // AdmissionRejected before anything is read or stored for a message that is not UTF-8
  // ("the message is not valid UTF-8 (byte {offset})"), blank ("the message is empty"),
  // larger than max_message_bytes ("the message is {n} bytes, more than the limit of {cap}
  // bytes") or alone larger than a request's context budget ("the message is about {n}
  // tokens, more than the context budget of {budget} tokens"). A handle that is behind the
  // stored conversation is brought up to date first; another turn of the conversation that
  // runs fails the ask as Session::begin_turn_with says.
  Result<HarnessOutcome> ask_session(Session& conversation, std::string_view message,
                                     TurnOptions options,
                                     const vok_runtime::events::EventSink& on_event) const;
  // The models of the conversation's turns: its bound router, or, when session reuse is on
  // and the strong model is managed, its lane "session/<id>" as the strong tier.
  Result<ModelRouter> session_router(const Session& conversation) const;

  // ---- context preview ----

  // What the model would be sent if the conversation's next turn started now, without a model
  // call, a stored record or a begun turn.
  Result<vok_runtime::events::ContextReport> context_preview(const Session& conversation) const;
  Result<vok_runtime::events::ContextReport> context_preview_with(const Session& conversation,
                                                                  std::span<const TurnTools> tools,
                                                                  bool can_present) const;
  Result<vok_runtime::events::ContextReport> context_preview_task(const Session& conversation,
                                                                  std::span<const TurnTools> tools,
                                                                  std::string_view message,
                                                                  bool can_present) const;

 private:
  friend class VokBuilder;
  Vok(std::shared_ptr<Engine> engine, ModelRouter router, SubscriptionRuntime subscriptions,
      Settings settings);

  // The turn's engine and profile with rules, memory, past conversations, skills and turn
  // tools: what a turn and the preview share.
  struct Wired;
  Result<Wired> wire(const Session& conversation, const vok_core::ProjectId& execution,
                     std::string_view query, const ModelRouter& router,
                     std::span<const TurnTools> tools) const;

  std::shared_ptr<Engine> engine_;
  Settings settings_;
};

// The engine's adapters, then the listing adapter of each per-agent service, in order.
vok_tools::Registry offered_tools(const Engine& engine, const PerAgentList& per_agent);
// The same from `Engine::tools_for` of the project.
vok_tools::Registry offered_tools_for(const Engine& engine, std::string_view project,
                                      const PerAgentList& per_agent);

}  // namespace vok_sdk
