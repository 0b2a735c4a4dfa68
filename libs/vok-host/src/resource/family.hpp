// The resource family, internal to the component: what the operation kinds of the method
// "resource" work on. It holds the chats' subscriptions to resources, the file views, the
// project processes, the agents' browser service and the person's Terminals with their
// project routes and the chats' set-up Terminals, and tells the feed what changes in them
// ("files_changed", the "term" exit events of a Terminal's end).
//
// The registry of open conversations makes it at open; handlers and kinds reach it through
// their Context (`x.resources()`). It holds no conversation: the entry steps that need one
// (the project a chat reaches) are `resource::enter` over the Context (call.hpp).
//
// Thread safety: every part keeps its own lock; `terminal_ends_` is held only while a
// Terminal's routes and own watches are taken at its end, never across a send.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "../processes.hpp"
#include "routes.hpp"
#include "setup_terminals.hpp"
#include "snapshots.hpp"
#include "terminals.hpp"
#include "vok_host/conv.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/resources.hpp"
#include "vok_host/setup.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_browser {
class BrowserService;
}  // namespace vok_browser

namespace vok_host {

class ResourceFamily final : public std::enable_shared_from_this<ResourceFamily> {
 public:
  using ResourceRef = ResourceSubscribers::ResourceRef;
  using ResourceKind = ResourceSubscribers::ResourceKind;

  // The family over the first conversation's parts (its process service and the agents'
  // browser tool, when it has one), sending into `feed`; the Terminals start the person's
  // shell as `options` say.
  static std::shared_ptr<ResourceFamily> create(const Interaction& first,
                                                std::shared_ptr<Feed> feed,
                                                const HostOptions& options);
  ResourceFamily(const ResourceFamily&) = delete;
  ResourceFamily& operator=(const ResourceFamily&) = delete;

  // Starts the forwarder of Terminal ends, which ends when `stop` fires (or the family goes).
  // The process forwarder is started apart (`processes().start_forwarder`), after the others.
  void start(const CancelToken& stop);

  // The chats' subscriptions to resources.
  ResourceSubscribers& subscribers() { return *subscribers_; }
  const std::shared_ptr<ResourceSubscribers>& shared_subscribers() const { return subscribers_; }
  // The file views.
  resource::Snapshots& snapshots() { return *snapshots_; }
  // The project processes (their forwarder and operations).
  ProjectProcesses& processes() { return *processes_; }
  // The browser service of the agents' browser tool (none without that tool), whose person's
  // surfaces the browser view kinds drive.
  const std::shared_ptr<vok_browser::BrowserService>& browser_service() const { return browser_; }
  terminal::Terminals& terminals() { return *terminals_; }
  resource::ProjectRoutes& routes() { return routes_; }
  const resource::ProjectRoutes& routes() const { return routes_; }
  // The Terminals the host opened for chats (an agent program's set-up), by owner and sharer.
  resource::SetupTerminals& setup_terminals() { return setup_terminals_; }

  // Tells every chat that watches the project's files (all of them, or one of `paths`) that
  // those paths changed: one "files_changed" event per chat, with the reference it subscribed
  // under (the one of a changed path over the one of every file).
  void files_changed(std::string_view project, std::span<const std::string> paths);
  // Tells every watcher of the Terminal and every route to it that it ended ("term" with
  // "exit" and "_client_owner"), then removes its routes and its own watches.
  void end_terminal_routes(std::string_view runtime, std::string_view project,
                           std::string_view terminal);
  // Removes the device's routes and their watches; its Terminals go on.
  void forget_client_terminal_routes(std::string_view device);

 private:
  explicit ResourceFamily(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  // The task that ends a Terminal's routes when its output ends; it holds the family weakly.
  void start_terminal_exit_forwarder(const CancelToken& stop);

  std::shared_ptr<Feed> feed_;
  std::shared_ptr<ResourceSubscribers> subscribers_ = std::make_shared<ResourceSubscribers>();
  std::shared_ptr<resource::Snapshots> snapshots_ = resource::Snapshots::create();
  std::shared_ptr<ProjectProcesses> processes_;  // made from the first conversation's parts
  std::shared_ptr<vok_browser::BrowserService> browser_;  // from the same parts
  std::shared_ptr<terminal::Terminals> terminals_;
  resource::ProjectRoutes routes_;
  resource::SetupTerminals setup_terminals_;
  std::mutex terminal_ends_;
};

}  // namespace vok_host
