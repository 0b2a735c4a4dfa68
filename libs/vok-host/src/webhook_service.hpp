// The host's webhook operations, internal to the component: the signing secret of each
// webhook connection, the set-up of an automation's endpoint with the bases this runtime can
// offer, and the probe that checks a draft connection end to end. The delivery handler itself
// is `Host::receive_webhook` (webhook_host.cpp); the page reaches these through the resource
// kinds of resource/webhook_kinds.cpp.
//
// Secrets: one per webhook connection, 32 random bytes as URL-safe base64 without padding (43
// characters), stored under "automation-webhook/" + the connection id in the host's secret
// store (else the store folder's encrypted file). Every read-or-create holds one process-wide
// mutex, so two set-ups of one connection at once make one secret. A secret is never logged
// and leaves the host only in the set-up's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_host/webhook_ingress.hpp"
#include "vok_net/http/client.hpp"
#include "vok_net/url.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate {
class WebhooksRole;
}  // namespace vok_orchestrate

namespace vok_host {
struct Context;
}  // namespace vok_host

namespace vok_host::webhooks {

inline constexpr std::string_view kSecretPrefix = "automation-webhook/";

// The connection's secret; with `create` false a missing one fails with "the webhook
// credential needs setup recovery" and nothing is stored.
Result<std::string> webhook_secret(const Context& x, std::string_view connection, bool create);

// {"available", "base"}: whether a listener is registered, and the bases it offers, sorted.
vok_core::json::Value webhook_options(const Context& x);

// What setting up an automation's webhook asks: the base address it is received on, the
// automation and the revision the person reviewed, the request key of the set-up, and the
// deliveries admitted per hour (60 when not given).
struct WebhookSetup {
  std::string base;
  std::string automation;
  std::optional<std::uint64_t> expected;
  std::string request;
  std::optional<std::uint64_t> max_per_hour;
};

// What a set-up made: its receipt, the endpoint as it now is, and the connection's signing
// secret (shown once).
struct WebhookSetUp {
  vok_orchestrate::automation::WebhookSetupReceipt receipt;
  vok_orchestrate::automation::WebhookEndpoint endpoint;
  std::string secret;
};

// Configures the automation's endpoint at its base. Refusals in order: "No webhook connection
// is available on this runtime." (no listener, before anything else), the base rule's, "which
// revision?", a limit per hour beyond 32 bits, the orchestrator's and the secret store's own.
Result<WebhookSetUp> webhook_setup(const Context& x, vok_orchestrate::WebhooksRole& o,
                                   const WebhookSetup& setup);

// A checked HTTP client for a probe of `url`: its host's addresses resolved (1 to 64),
// public unless the host is this runtime's loopback listener or a registered origin, and
// pinned; no proxy, no redirects, 8 seconds for the whole exchange.
struct ProbeClient {
  vok_net::http::Client client;
  bool loopback = false;
};
Result<ProbeClient> webhook_probe_client(const Context& x, const vok_net::Url& url,
                                         const vok_os::sync::CancelToken& cancel);

// Sends a signed preview to the endpoint's draft address and checks the signed reply; the
// outcome is recorded on the endpoint (a failure after the draft check too, see the source).
Result<vok_orchestrate::automation::WebhookEndpoint> webhook_probe(
    const Context& x, vok_orchestrate::WebhooksRole& o, std::string_view endpoint,
    std::string_view connection, const vok_os::sync::CancelToken& cancel);

// What the delivery handler works with once the endpoint is found: its project's webhooks
// role, the start of an admitted run, the connection's secret, the clock and the host's
// webhook state.
struct DeliveryPorts {
  vok_orchestrate::WebhooksRole& webhooks;
  std::function<Status(std::string_view run)> execute;
  std::function<Result<std::string>(std::string_view connection)> secret;
  std::function<vok_core::Expected<std::uint64_t, std::string>()> clock;
  State& state;
  // The sender's address as the server saw it ("unix", or empty: none).
  std::string peer{};
};

// The delivery handler's checks and answers for a request to `endpoint` (see webhook_host.cpp).
Result<vok_server::WebhookReply> handle_delivery(
    const DeliveryPorts& ports, const vok_orchestrate::automation::WebhookEndpoint& endpoint,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

}  // namespace vok_host::webhooks
