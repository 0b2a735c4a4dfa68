// Host: what every screen talks to. One entry, `call(caller, method, params)`, and one event
// feed.
//
// A page, the client server's "/rpc" route or another runtime calls a method and says who
// calls; the router (router.cpp) finds the method's row (rows.hpp), offers the call to the
// held-chat relay, admits the caller by the row (its scope, the private "_" members) and runs
// the row's handler with a narrow context: the open conversations, the feed and the engine.
// A method without a row is "unknown method `{method}`".
//
// The host implements vok_server::ServedHost, so the client server and the window's command
// bridge serve it as they are: they only say who calls. It is made by `open_host` (open.hpp)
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

#include "vok_server/served_host.hpp"

namespace vok_host {

class Conversations;
class Served;
class Feed;
namespace testing {
struct HostAccess;
}  // namespace testing

class Host final : public vok_server::ServedHost {
 public:
  explicit Host(std::shared_ptr<Conversations> conversations);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- ServedHost ----
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> call(
      const vok_server::HostCaller& caller, std::string_view method, vok_core::json::Value params,
      const vok_os::sync::CancelToken& cancel) override;
  std::unique_ptr<vok_server::FeedSubscription> subscribe() override;
  std::optional<std::vector<vok_server::FeedEvent>> replay_after(std::uint64_t after) override;
  vok_core::json::Value manifest(std::string_view title) override;
  // Counts the caller's stream among the resource subscriptions' owners: its last one's end
  // drops what the caller subscribed.
  std::shared_ptr<const void> open_stream(std::string_view caller) override;
  // Whether the device opened the project Terminal route `route`.
  bool client_owns_terminal(std::string_view device_id, std::string_view route) override;
  // The reference of the Terminal behind the device's route `route` of run `generation`.
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> client_terminal_ref(
      std::string_view device_id, std::string_view route, std::string_view generation) override;
  // Removes the device's Terminal routes and their watches; the Terminals go on.
  void forget_client_terminal_routes(std::string_view device_id) override;
  bool has_orchestration() const override;
  // Webhooks (webhook_host.cpp): the admission of a request once its body is in, the
  // registration of a serving listener, and the delivery handler.
  std::shared_ptr<const void> admit_webhook_request(std::string_view peer,
                                                    std::string_view route) override;
  vok_core::Expected<std::shared_ptr<const void>, vok_server::HostError> register_webhook_listener(
      std::uint16_t port, const std::optional<std::string>& origin) override;
  vok_core::Expected<vok_server::WebhookReply, vok_server::HostError> receive_webhook(
      std::string_view peer, std::string_view route,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
      const vok_os::sync::CancelToken& cancel) override;
  vok_core::Expected<std::uint64_t, vok_server::HostError> client_mutation_counter(
      std::string_view device, std::string_view epoch) override;
  vok_core::Expected<void, vok_server::HostError> resume_client_mutations(
      const vok_os::sync::CancelToken& cancel) override;
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> client_view(
      vok_server::ClientView view, std::string_view argument,
      const vok_os::sync::CancelToken& cancel) override;
  vok_core::Expected<std::optional<vok_core::json::Value>, vok_server::HostError>
  client_agent_conversations(std::string_view project, std::string_view agent) override;
  vok_core::Expected<vok_core::json::Value, vok_server::HostError> client_models(
      std::string_view route_id, const vok_os::sync::CancelToken& cancel) override;
  vok_core::Expected<vok_core::json::Value, vok_server::ChatCreateFailure> create_client_chat(
      std::string_view device, std::string_view project, std::string_view request_id,
      const std::optional<vok_protocol::ModelSelection>& model,
      const vok_os::sync::CancelToken& cancel) override;
  vok_core::Expected<vok_protocol::MutationReceipt, vok_server::MutationFailure>
  apply_client_mutation(std::string_view device, const vok_protocol::MutationRequest& request,
                        const vok_os::sync::CancelToken& cancel) override;
  vok_core::Expected<vok_server::ResultFile, vok_server::ResultFailure> client_result_file(
      std::string_view chat, std::string_view result, std::uint64_t max_bytes) override;

  // The stop sequence: asks running turns to stop soon, waits within `grace_ms` milliseconds
  // until no engine run and no orchestrated task runs, then stops the project processes. True
  // when the work ended in time; false when the grace passed or `cancel` fired first (pass
  // `CancelToken::never()` for a stop nothing abandons).
  bool stop(std::uint64_t grace_ms, const vok_os::sync::CancelToken& cancel);
  // The event feed every surface reads.
  const std::shared_ptr<Feed>& feed() const;

 private:
  friend struct testing::HostAccess;  // the component's tests reach the registry
  std::shared_ptr<Conversations> conversations_;
  std::unique_ptr<const Served> served_;  // the feed's subscriptions and the manifest
};

}  // namespace vok_host
