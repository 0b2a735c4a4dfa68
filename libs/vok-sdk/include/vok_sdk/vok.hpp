// vok_sdk::Vok: the one object through which the application, the interaction layer and the
// orchestrator obtain agents. `VokBuilder::build` (builder.hpp) makes it once per process on
// a store root; copies share its engine and every service and copy the profile and the two
// text lists (its `Parts`, parts.hpp).
//
// Its operations never change the shared engine: a turn works on its own engine view
// (`Engine::scoped`) that shares the store, plug-ins and records and differs only in the tools
// it offers, and the facade's profile is copied only when a turn changes it. A turn wires, in
// this order: execution project, unfinished turn and goal, the conversation's model router
// (`session_router`, below), rules and project memory, past conversations, skills, the turn's
// tools, the owner's acquisition provider, then the harness (src/vok/wiring.hpp).
//
// This header only names the types of its operations: include turn.hpp for `TurnOptions`,
// parts.hpp for `Parts`, preview.hpp for the context preview, and the runtime's headers for
// sessions, routers and outcomes.
//
// Operations the model calls make are blocking calls on the caller's thread (a turn is
// stopped through its cancel token, never by abandoning the call).
//
// Thread safety: every const operation may run from many threads at once; `set_router`,
// `follow_current_model`, `parts_mut` and `engine_mut` need the facade to themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/ids_fwd.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/per_agent.hpp"

namespace vok_core::project {
struct Project;
}  // namespace vok_core::project
namespace vok_runtime::agent {
class PerAgent;
}  // namespace vok_runtime::agent
namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine
namespace vok_runtime::events {
struct HarnessEvent;
}  // namespace vok_runtime::events
namespace vok_runtime::harness {
struct HarnessOutcome;
}  // namespace vok_runtime::harness
namespace vok_runtime::router {
class ModelRouter;
}  // namespace vok_runtime::router
namespace vok_runtime::session {
class Session;
struct SessionRecord;
}  // namespace vok_runtime::session
namespace vok_store {
class Store;
}  // namespace vok_store
namespace vok_tools {
class Registry;
}  // namespace vok_tools

namespace vok_sdk {

class VokBuilder;
struct Parts;
struct Settings;
struct TurnOptions;

using vok_runtime::engine::Engine;
using vok_runtime::harness::HarnessOutcome;
using vok_runtime::router::ModelRouter;
using vok_runtime::session::Session;

// A shared engine: the facade's own or a view of it made for one turn.
using EngineHandle = std::shared_ptr<const Engine>;

class Vok {
 public:
  // The builder with every default (the same as `VokBuilder{}`).
  static VokBuilder builder();

  // A copy shares every service handle (the engine included) and has its own profile and lists.
  Vok(const Vok& other);
  Vok& operator=(const Vok& other);
  Vok(Vok&&) noexcept;
  Vok& operator=(Vok&&) noexcept;
  ~Vok();

  // The options it was built with and the settings read from the environment then.
  const Settings& settings() const;
  // What `build` assembled: profile, lists, per-agent services, router, subscriptions,
  // processes (parts.hpp).
  const Parts& parts() const { return *parts_; }
  Parts& parts_mut() { return *parts_; }

  // The shared engine.
  EngineHandle engine() const { return engine_; }
  // The engine to change, only while this facade holds the one handle to it (before a clone,
  // a turn or a view shared it); otherwise the program stops with "engine_mut after the
  // engine was shared".
  Engine& engine_mut();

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
  // A conversation with the given id; `model` pins the model of its turns.
  Result<Session> start_named_session(const vok_core::ProjectId& project,
                                      const vok_core::SessionId& name,
                                      std::optional<std::string> model = std::nullopt) const;
  Result<std::optional<Session>> latest_session(
      const vok_core::ProjectId& project,
      bool (*keep)(const vok_store::Store&,
                   const vok_runtime::session::SessionRecord&) = nullptr) const;
  Result<vok_core::project::Project> create_project(std::string_view name,
                                                    std::string_view target) const;
  // The project the store resolves from the text (an id, id prefix or name), else a new one.
  Result<vok_core::project::Project> find_or_create_project(std::string_view name,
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
  Result<HarnessOutcome> ask_session(
      Session& conversation, std::string_view message, TurnOptions options,
      // `vok_runtime::events::EventSink`
      const std::function<void(vok_runtime::events::HarnessEvent)>& on_event) const;

 private:
  friend class VokBuilder;
  Vok(std::shared_ptr<Engine> engine, Settings settings, Parts parts);

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<Parts> parts_;
};

// The models of the conversation's turns: the facade's router bound to it, or, when session
// reuse is on and the strong model is managed, its lane "session/<id>" as the strong tier.
Result<ModelRouter> session_router(const Vok& vok, const Session& conversation);

// The engine's adapters, then the listing adapter of each per-agent service, in order.
vok_tools::Registry offered_tools(const Engine& engine, const PerAgentList& per_agent);
// The same from `engine::tools_for` of the project.
vok_tools::Registry offered_tools_for(const Engine& engine, std::string_view project,
                                      const PerAgentList& per_agent);
// The same with the facade's engine and per-agent services.
vok_tools::Registry offered_tools_for(const Vok& vok, std::string_view project);

}  // namespace vok_sdk
