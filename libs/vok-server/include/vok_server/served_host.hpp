// ServedHost: what the client server needs of the user-interface host, and all it may do
// with it, as five small ports the host implements where each belongs; the server holds them
// shared for its whole life and calls them from many connection tasks at once.
//
//   HostMethods    call (one host method for a caller, the same protocol as the desktop page's
//                  command bridge: the host decides what the caller may call and which private
//                  members its params carry), manifest, has_orchestration
//   HostFeed       subscribe, replay_after (the kept events after a sequence number, for a
//                  reconnecting client), open_stream
//   WebhookPort    admit_webhook_request, register_webhook_listener, receive_webhook
//   TerminalPort   the project Terminals a paired device opened: client_owns_terminal,
//                  client_terminal_ref, forget_client_terminal_routes
//   ClientApiPort  the client API of paired devices (client_calls.hpp): the mutation counter
//                  and the settling of earlier mutations, the views, the agents'
//                  conversations, the models, a device's new chat, a mutation, a result file
//   NativePushPort the native notifications of phone apps: whether they are on, a phone's
//                  registration, its removal, its foreground mark, what a tapped
//                  notification stands for, the device token file a server checks access
//                  against
//
// HostMethods, HostFeed and what they take (HostCaller, HostError, FeedEvent) are host_ports.hpp's,
// for a header that needs only those two.
//
// Every slot of every port is pure: a host that admits, permits or authenticates states how.
// `methods` and `feed` are required; a host without webhooks, Terminals or the client API
// leaves that port out and the server serves it with the refusals of `not_served`:
// native notifications off ("native notifications are not served here");
// webhooks answered 503 ("webhooks are not served here"), no Terminal owned ("that project
// Terminal route ended"), the client API refused ("the client API is not served here", an
// internal failure each; the mutation counter 0, nothing to settle).
//
// Thread safety: every slot may be called from any thread, concurrently. Blocking slots
// (call, resume_client_mutations) take a CancelToken and must return soon after it fires:
// the server cancels it when it stops and waits for its connection tasks to end.
//
// The feed (a subscription: feed_subscription.hpp): every event is a JSON object with at least
// "seq", an unsigned integer that strictly increases per process (usually also "kind" and
// "session"). A subscription sees every event sent after it was made, in order; when it falls
// behind the feed's buffer it reports a lag (how many events it missed) and continues from the
// oldest event still kept; after the feed ends it reports closed for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vok_core/general_error.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/result.hpp"
#include "vok_protocol/models.hpp"
#include "vok_protocol/mutations.hpp"
#include "vok_protocol/native_push.hpp"
#include "vok_server/client_calls.hpp"
#include "vok_server/host_ports.hpp"

namespace vok_os::sync {
class CancelToken;
}  // namespace vok_os::sync

namespace vok_server::access {
class Tokens;
}  // namespace vok_server::access

namespace vok_server {

// The answer to a webhook request: its status line ("202 Accepted") and JSON body. A refusal of the
// webhook traffic limit (`traffic_limited`, with its 429) tells the sender to try again in a second
// ("Retry-After: 1"); no other answer does.
struct WebhookReply {
  std::string status;
  std::string body;
  bool traffic_limited = false;
};

// Webhooks: their admission, the listeners that serve them and their delivery.
class WebhookPort {
 public:
  virtual ~WebhookPort() = default;

  // Admits one webhook request from `peer` (the connection's address; "unix" for every
  // Unix-socket client) to `route` (the path after "/webhooks/v1/", as sent) once its body is
  // in: a permit held until it has been answered, or null when the webhook traffic limit is
  // reached. Nothing is held while a body arrives: the server's webhook connections have a
  // share and a body deadline of their own.
  virtual std::shared_ptr<const void> admit_webhook_request(std::string_view peer,
                                                            std::string_view route) = 0;

  // Registers a serving listener for webhooks: its loopback `port` (0: none, as for a Unix
  // socket) and the public `origin` a front door gives it. Held until the server goes; the
  // refusal names a base webhooks cannot use.
  virtual vok_core::Expected<std::shared_ptr<const void>, HostError> register_webhook_listener(
      std::uint16_t port, const std::optional<std::string>& origin) = 0;

  // Serves one admitted webhook request from `peer` (as for the admission): a POST to
  // "/webhooks/v1/" + `route` without a query. `headers` are the request's, in arrival order.
  // The answer's status line and JSON body (a 429 of the traffic limit is sent with
  // "Retry-After: 1"); a failure is logged and answered 503 {"error":"Webhook is temporarily
  // unavailable"}.
  virtual vok_core::Expected<WebhookReply, HostError> receive_webhook(
      std::string_view peer, std::string_view route,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
      const vok_os::sync::CancelToken& cancel) = 0;
};

// The project Terminals a paired device opened through its own routes.
class TerminalPort {
 public:
  virtual ~TerminalPort() = default;

  // Whether the device opened the project Terminal route `route` (the route id of a
  // reference under project authority): a device sees only Terminal output it opened itself.
  virtual bool client_owns_terminal(std::string_view device_id, std::string_view route) = 0;

  // The reference (JSON) of the project Terminal behind the device's handle `route` of run
  // `generation`, for the device's Terminal calls; the refusal names why not.
  virtual vok_core::Expected<vok_core::json::Value, HostError> client_terminal_ref(
      std::string_view device_id, std::string_view route, std::string_view generation) = 0;

  // Forgets the Terminal routes of a device that has signed out or lost its token.
  virtual void forget_client_terminal_routes(std::string_view device_id) = 0;
};

// The client API of paired devices (client_calls.hpp).
class ClientApiPort {
 public:
  virtual ~ClientApiPort() = default;

  // The highest mutation counter stored for the device under this epoch.
  virtual vok_core::Expected<std::uint64_t, HostError> client_mutation_counter(
      std::string_view device_id, std::string_view epoch) = 0;

  // Settles client mutations an earlier process left accepted; called before the server
  // accepts and then every 250 milliseconds.
  virtual vok_core::Expected<void, HostError> resume_client_mutations(
      const vok_os::sync::CancelToken& cancel) = 0;

  // One view; `argument` is the conversation's id for `ClientView::conversation`.
  virtual vok_core::Expected<vok_core::json::Value, HostError> client_view(
      ClientView view, std::string_view argument, const vok_os::sync::CancelToken& cancel) = 0;
  // {"conversations": [...]} of a live agent; none when no such agent is listed.
  virtual vok_core::Expected<std::optional<vok_core::json::Value>, HostError>
  client_agent_conversations(std::string_view project, std::string_view agent) = 0;
  // The ModelsSnapshot for the runtime's route id.
  virtual vok_core::Expected<vok_core::json::Value, HostError> client_models(
      std::string_view route_id, const vok_os::sync::CancelToken& cancel) = 0;
  // A new chat of a device (or the one an earlier request with the same id made), as its
  // client chat item.
  virtual vok_core::Expected<vok_core::json::Value, ChatCreateFailure> create_client_chat(
      std::string_view device, std::string_view project, std::string_view request_id,
      const std::optional<vok_protocol::ModelSelection>& model,
      const vok_os::sync::CancelToken& cancel) = 0;
  // Applies one mutation of a device whose epoch and input digest the route checked.
  virtual vok_core::Expected<vok_protocol::MutationReceipt, MutationFailure> apply_client_mutation(
      std::string_view device, const vok_protocol::MutationRequest& request,
      const vok_os::sync::CancelToken& cancel) = 0;
  // A conversation's result file, at most `max_bytes` long, opened for reading.
  virtual vok_core::Expected<ResultFile, ResultFailure> client_result_file(
      std::string_view chat, std::string_view result, std::uint64_t max_bytes) = 0;
};

// The native notifications of phone apps. `device_id` is the phone's device id
// (client_device_id of its token): every registration belongs to the device that made it, and
// a device reaches only its own. A refusal's text is the host's; the server shows the phone a
// fixed sentence per route instead.
class NativePushPort {
 public:
  virtual ~NativePushPort() = default;

  // Whether native notifications are on for this runtime's route.
  virtual bool native_push_enabled(const std::optional<std::string>& route_id) = 0;
  // Makes or renews the phone's registration for the runtime's route.
  virtual vok_core::Expected<vok_protocol::NativePushRegistrationResponse, HostError>
  register_native_push(std::string_view device_id, const std::optional<std::string>& route_id,
                       const vok_protocol::NativePushRegistrationRequest& request) = 0;
  // Deletes the phone's registration (a missing one counts as deleted).
  virtual vok_core::Expected<void, HostError> remove_native_push(
      std::string_view device_id, std::string_view registration_id) = 0;
  // Sets or clears the phone app's foreground mark.
  virtual vok_core::Expected<void, HostError> present_native_push(
      std::string_view device_id, const vok_protocol::NativePushPresenceRequest& request) = 0;
  // What the phone's notification with this attention id stands for now.
  virtual vok_core::Expected<vok_protocol::NativePushResolution, HostError> native_push_resolution(
      std::string_view device_id, std::string_view attention_id) = 0;
  // The device access token file a server of this host checks access against, told before it
  // serves: the phones it lists are those native notifications reach and the devices the owner
  // sees signed in. The first file told is kept.
  virtual void serve_with_tokens(const access::Tokens& tokens) = 0;
};

// The host as the server holds it: one of each port.
struct ServedHost {
  std::shared_ptr<HostMethods> methods;           // required
  std::shared_ptr<HostFeed> feed;                 // required
  std::shared_ptr<WebhookPort> webhooks;          // none: webhooks are not served here
  std::shared_ptr<TerminalPort> terminals;        // none: no device opens a project Terminal here
  std::shared_ptr<ClientApiPort> client;          // none: the client API is not served here
  std::shared_ptr<NativePushPort> native_push{};  // none: native notifications are off

  // One object that implements every port (a test's stand-in, say), as each of them; native
  // notifications only when it implements them too.
  template <class Host>
  static ServedHost of(const std::shared_ptr<Host>& host) {
    std::shared_ptr<NativePushPort> native;
    if constexpr (std::is_base_of_v<NativePushPort, Host>) native = host;
    return ServedHost{.methods = host,
                      .feed = host,
                      .webhooks = host,
                      .terminals = host,
                      .client = host,
                      .native_push = std::move(native)};
  }
};

// The ports a host leaves out, served with their refusals (see above): every missing one of
// `host` filled in.
ServedHost not_served(ServedHost host);

}  // namespace vok_server
