// What a method's handler reaches, internal to the component: the open conversations, the feed
// and the engine, the agents' side (the facade, the siblings, the projects' orchestrators and
// their roles: `agents()`) and the few parts of the host that handlers share. Every part is
// named here only: a handler includes the header of the parts it uses (the registry's
// conversations.hpp, approvals.hpp, picture.hpp, resource/family.hpp, notify/notices.hpp,
// window_views.hpp, held/desk.hpp, roles.hpp ...), so that a feature does not include the
// others through its context. The accessors are the registry's (conversations.cpp), so this
// header stays beneath it.
#pragma once

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/value_fwd.hpp"
#include "vok_host/error.hpp"

namespace vok_os::sync {
class CancelToken;
template <class T>
class Mutex;
}  // namespace vok_os::sync
namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine
namespace vok_turn::labels {
class ToolLabeler;
}  // namespace vok_turn::labels
namespace vok_interact::interaction {
class OrchestratorSet;
class Siblings;
using SharedLabelers = std::vector<std::shared_ptr<const vok_turn::labels::ToolLabeler>>;
}  // namespace vok_interact::interaction
namespace vok_interact::links {
class Links;
}  // namespace vok_interact::links
namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_host {

// What every handler takes: its params as JSON and its caller's token.
using Value = vok_core::json::Value;
using CancelToken = vok_os::sync::CancelToken;

class Approvals;
class Conversations;
class Feed;
class GroupDesk;
class Notices;
class Picture;
class ResourceFamily;
class Roles;
class Views;
struct HostSetup;
struct UiInfo;
namespace client {
class Api;
}  // namespace client
namespace copy {
class Locks;
}  // namespace copy
namespace dictation {
class Desk;
}  // namespace dictation
namespace held {
class Desk;
}  // namespace held
namespace webhooks {
struct State;
}  // namespace webhooks

struct Context {
  explicit Context(Conversations& registry);

  Conversations& conversations;  // conversations.hpp
  const std::shared_ptr<Feed>& feed;
  const std::shared_ptr<const vok_runtime::engine::Engine>& engine;
  // The setup the host was opened with (the device token file, the handlers).
  const HostSetup& setup() const;

  // ---- the agents' side: x.agents() ----
  // What the agent, chat and orchestration methods reach beyond the registry's own parts: the
  // window's facade, the chats opened beside the window's, the projects' orchestrators and
  // their roles, and the wording of what agents did.
  class Agents {
   public:
    // The window's facade as siblings get it (its engine and per-agent tool services).
    const vok_sdk::Vok& facade() const;
    vok_interact::interaction::Siblings& siblings() const;
    // The orchestrators opened so far, and the answers to their questions.
    vok_interact::interaction::OrchestratorSet& orchestrators() const;
    // The roles of a top-level project's orchestrator, made on first use: "there is no project
    // `{project}` here", then the siblings' own refusals (roles.hpp).
    Result<Roles> roles(std::string_view project) const;  // agents.cpp
    // The wording of transcripts and attention items.
    const vok_interact::interaction::SharedLabelers& labelers() const;

   private:
    friend struct Context;
    Agents(Conversations& registry,
           const std::shared_ptr<const vok_runtime::engine::Engine>& engine)
        : registry_(registry), engine_(engine) {}
    Conversations& registry_;
    const std::shared_ptr<const vok_runtime::engine::Engine>& engine_;
  };
  Agents agents() const { return Agents(conversations, engine); }

  // The window's picture of its conversation: its views and the project shown.
  Picture& picture() const;
  // The open approvals of every conversation (approvals.hpp).
  Approvals& approvals() const;
  // Held by "send" and "chat_send" until the turn's start is stored (conversations.hpp's lock
  // order).
  vok_os::sync::Mutex<std::monostate>& send_lock() const;
  // The runtimes this one follows; none yet.
  const vok_interact::links::Links& followed_links() const;
  // Summaries, traces, the artifact view and the parts of "hello" (window_views.hpp).
  Views& views() const;
  webhooks::State& webhooks() const;
  copy::Locks& copy_locks() const;
  held::Desk& held() const;
  // The runtimes this one follows, as the handlers' setup hands them on.
  std::shared_ptr<const vok_interact::links::Links> links() const;
  // The client API of paired devices (client/api.hpp).
  client::Api& client() const;
  const UiInfo& ui() const;
  // The slash-command list kept at open, as JSON.
  const vok_core::json::Value& commands() const;
  // The resources the operation kinds work on: subscriptions, file views, processes, the
  // browser view's service, Terminals and their routes (resource/family.hpp).
  ResourceFamily& resources() const;
  // The notices: the notifier, the attention items and the questions kept by orchestrators
  // (notify/notices.hpp).
  Notices& notices() const;
  // The group conversations: their records, deliveries and the members answering now
  // (groups.hpp).
  GroupDesk& groups() const;
  // The dictation uploads and their transcription (dictation.hpp).
  dictation::Desk& dictations() const;
};

}  // namespace vok_host
