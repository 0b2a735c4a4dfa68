// Host: what every screen talks to. One entry, `call(caller, method, params)`, and one event
// feed.
//
// A page, the client server's "/rpc" route or another runtime calls a method and says who
// calls; the router (router.cpp) finds the method's row (rows.hpp), offers the call to the
// held-chat relay, admits the caller by the row (its scope, the private "_" members) and runs
// the row's handler with a narrow context: the open conversations, the feed and the engine.
// A method without a row is "unknown method `{method}`".
//
// The host implements the ports of vok_server::ServedHost (`served`), so the client server and
// the window's command bridge serve it as they are: they only say who calls. It is made by
// `open_host` (open.hpp)
// over the window's first conversation, and keeps the router, the feed, the registry of open
// conversations and the stop.
//
// Threads: every function may be called from any thread. Releasing the last handle (and the
// end of the last running turn) stops the approval forwarders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_server/host_ports.hpp"

namespace vok_server {
struct ServedHost;  // served_host.hpp
}  // namespace vok_server

namespace vok_host {

class Conversations;
class Served;
class Feed;
namespace testing {
struct HostAccess;
}  // namespace testing

class Host final : public vok_server::HostMethods,
                   public vok_server::HostFeed,
                   public std::enable_shared_from_this<Host> {
 public:
  explicit Host(std::shared_ptr<Conversations> conversations);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- HostMethods ----
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> call(
      const vok_server::HostCaller& caller, std::string_view method, vok_core::json::Value params,
      const vok_os::sync::CancelToken& cancel) override;
  vok_core::json::Value manifest(std::string_view title) override;
  bool has_orchestration() const override;

  // ---- HostFeed ----
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override;
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t after) override;
  // Counts the caller's stream among the resource subscriptions' owners: its last one's end
  // drops what the caller subscribed.
  std::shared_ptr<const void> open_stream(std::string_view caller) override;

  // Every port of the host for the client server: these methods and this feed, the webhooks
  // (webhook_host.cpp), the Terminals devices open (resources.cpp), the client API
  // (client/port.cpp) and the native notifications of phone apps (push/native_port.cpp), each
  // over the host's conversations.
  vok_server::ServedHost served();

  // The stop sequence: refuses every new chat turn, asks running turns to stop soon, waits
  // within `grace_ms` milliseconds until no engine run, no chat turn and no orchestrated task
  // runs, then stops the project processes. True when the work ended in time; false when the
  // grace passed or `cancel` fired first (pass `CancelToken::never()` for a stop nothing
  // abandons): work may then still run, and the program must end without destroying what it
  // uses (no static destructor may run).
  bool stop(std::uint64_t grace_ms, const vok_os::sync::CancelToken& cancel);
  // The event feed every surface reads.
  const std::shared_ptr<Feed>& feed() const;
  // Whether the page shows a chat held on another computer's runtime (whose apps are that
  // computer's, not this one's).
  bool shows_held_chat() const;

 private:
  friend struct testing::HostAccess;  // the component's tests reach the registry
  std::shared_ptr<Conversations> conversations_;
  std::unique_ptr<const Served> served_;  // the feed's subscriptions and the manifest
};

}  // namespace vok_host
