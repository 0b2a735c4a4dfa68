// A handler's Context: each part of the host by reference into the registry that owns it.
#include "context.hpp"

#include "conversations.hpp"

namespace vok_host {

// Binds references and copies nothing, so a Context must not outlive its registry. The feed and
// engine are references to the registry's own shared pointers: a handler that needs one for longer
// has to copy the pointer.
Context::Context(Conversations& registry)
    : conversations(registry), feed(registry.feed_), engine(registry.engine_) {}

const HostSetup& Context::setup() const {
  return conversations.setup_;
}
Picture& Context::picture() const {
  return conversations.picture_;
}
// The registry holds this part by pointer and it is dereferenced unchecked, as in the similar
// accessors below, so the part must exist before a handler asks for it.
Approvals& Context::approvals() const {
  return *conversations.approvals_;
}
vok_interact::interaction::OrchestratorSet& Context::Agents::orchestrators() const {
  return registry_.orchestrators_;
}
// Hands out the mutex, not a lock on it. Conversations::switch_to() takes the same one, so whoever
// holds it keeps a switch waiting.
vok_os::sync::Mutex<std::monostate>& Context::send_lock() const {
  return conversations.send_lock_;
}
const vok_interact::interaction::SharedLabelers& Context::Agents::labelers() const {
  return registry_.labelers_;
}
vok_interact::interaction::Siblings& Context::Agents::siblings() const {
  return registry_.siblings_;
}
const vok_interact::links::Links& Context::followed_links() const {
  return conversations.followed_links();
}
Views& Context::views() const {
  return *conversations.views_;
}
webhooks::State& Context::webhooks() const {
  return *conversations.webhooks_;
}
copy::Locks& Context::copy_locks() const {
  return *conversations.copy_locks_;
}
held::Desk& Context::held() const {
  return *conversations.held_;
}
const vok_sdk::Vok& Context::Agents::facade() const {
  return registry_.siblings_.vok;
}
// Returns a shared pointer, so a caller may keep the links beyond the call; followed_links() only
// lends a reference.
std::shared_ptr<const vok_interact::links::Links> Context::links() const {
  return conversations.followed_links_;
}
client::Api& Context::client() const {
  return *conversations.client_;
}
const UiInfo& Context::ui() const {
  return conversations.setup_.ui;
}
const vok_core::json::Value& Context::commands() const {
  return conversations.commands_;
}
ResourceFamily& Context::resources() const {
  return *conversations.resources_;
}
Notices& Context::notices() const {
  return *conversations.notices_;
}
GroupDesk& Context::groups() const {
  return *conversations.groups_;
}
dictation::Desk& Context::dictations() const {
  return *conversations.dictations_;
}

}  // namespace vok_host
