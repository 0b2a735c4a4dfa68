// The webhook probe: a signed preview sent to an endpoint's draft address, exactly as an
// outside sender would send it, and the signed reply checked (webhook_service.hpp).
//
// The address is one a person typed, so it is held to outbound rules before anything is sent:
// it must name this very endpoint, pass the base rule, resolve to 1 to 64 addresses that are
// public (unless the host is this runtime's own loopback listener or an origin this runtime
// registered), and the client is pinned to exactly the addresses checked, so a second lookup
// cannot move the request elsewhere. No proxy, no redirect followed, 8 seconds for the whole
// exchange and at most 8,192 reply bytes bound what an answer can cost.
#include <algorithm>

#include <fmt/format.h>

#include "context.hpp"
#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/webhook_ingress.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "webhook_service.hpp"

namespace vok_host::webhooks {

namespace {

namespace automation = vok_orchestrate::automation;
namespace http = vok_net::http;

constexpr std::chrono::seconds kProbeTime{8};
constexpr std::size_t kMostReply = 8192;
constexpr std::size_t kMostAddresses = 64;

bool loopback_host(const vok_net::Url& url) {
  if (url.host() == "[::1]") return true;
  const auto address = vok_net::IpAddress::parse(url.host());
  return address && address->family == vok_net::IpAddress::Family::v4 && address->bytes[0] == 127;
}

std::string challenge_text() {
  std::string id = vok_core::ids::random_uuid();
  std::erase(id, '-');
  return id;
}

// Steps after the draft check up to the verified reply, each failure recorded by the caller;
// whether the reply came through this runtime's own loopback listener.
Result<bool> probe_draft(const Context& x, const automation::WebhookEndpoint& endpoint,
                         std::string_view connection, const vok_os::sync::CancelToken& cancel) {
  const std::string secret = VOK_TRY(webhook_secret(x, connection, false));
  const std::string challenge = challenge_text();
  auto written = vok_core::json::to_text(webhook::Challenge{.challenge = challenge});
  if (!written) return fail(written.error().message());
  const std::string body = std::move(*written);
  auto now = now_ms();
  if (!now) return fail(std::move(now).error());
  const webhook::Source source({.endpoint = endpoint.id,
                                .connection = std::string(connection),
                                .secret = secret,
                                .account = {},
                                .automation = {},
                                .now_ms = *now});
  const webhook::Headers signed_headers =
      webhook::signed_headers(source, true, *now, challenge, body);

  auto url = vok_net::Url::parse(endpoint.draft.url);
  if (!url) return fail(std::move(url).error());
  if (url->path() != "/webhooks/v1/" + endpoint.id)
    return fail("The webhook address names another endpoint.");
  if (auto base = check_base_of(*url); !base) return fail(std::move(base).error());
  if (url->href().size() - url->path().size() + 1 > 4096) return fail(std::string(kTooLong));

  ProbeClient probe = VOK_TRY(webhook_probe_client(x, *url, cancel));

  http::Request request{.method = http::Method::post, .url = url->href()};
  request.headers.push_back({.name = "content-type", .value = "application/json"});
  for (const auto& [name, value] : signed_headers)
    request.headers.push_back({.name = name, .value = value, .sensitive = true});
  request.body = body;
  auto response = probe.client.send(std::move(request), cancel);
  if (!response) return fail(response.error().text());
  if (response->status() < 200 || response->status() > 299)
    return fail("The webhook connection did not answer its preview.");
  std::string reply_text;
  bool too_large = false;
  auto read = response->read_each([&](std::string_view piece) {
    if (reply_text.size() + piece.size() > kMostReply) {
      too_large = true;
      return false;
    }
    reply_text.append(piece);
    return true;
  });
  if (too_large) return fail("The webhook preview response is too large.");
  if (!read) return fail(read.error().text());
  auto reply = vok_core::json::from_text<webhook::ChallengeReply>(reply_text);
  if (!reply) return fail(reply.error().message());
  if (auto verified = webhook::verify_preview_reply(source, challenge, challenge, *reply);
      !verified)
    return fail(verified.error().message());
  return probe.loopback;
}

}  // namespace

Result<ProbeClient> webhook_probe_client(const Context& x, const vok_net::Url& url,
                                         const vok_os::sync::CancelToken& cancel) {
  const bool loopback = loopback_host(url);
  const std::uint16_t port = url.port_or_default();
  if (url.scheme() != "http" && url.scheme() != "https")
    return fail("The webhook address needs a port.");
  const std::string origin = url.origin();
  bool trusted = false;
  {
    const ListenerView registry = x.webhooks().listeners->view();
    if (registry.live == 0) return fail("The runtime has no webhook listener.");
    if (loopback && (url.scheme() != "http" || !registry.ports.contains(port)))
      return fail("Use this runtime's actual local connection.");
    trusted = registry.origins.contains(origin);
  }
  if (url.host().empty()) return fail("The webhook address needs a host.");
  std::string bare = url.host();
  if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
  std::vector<vok_net::IpAddress> addresses;
  const auto literal = vok_net::IpAddress::parse(bare);
  if (literal) {
    addresses.push_back(*literal);
  } else {
    auto found = x.webhooks().lookup(bare, port, cancel);
    if (!found) return fail(found.error().message());
    addresses = std::move(*found);
  }
  if (addresses.empty() || addresses.size() > kMostAddresses)
    return fail("The webhook address did not resolve to a bounded destination.");
  if (!loopback && !trusted)
    for (const auto& address : addresses)
      if (!public_address(address))
        return fail("Choose a public HTTPS address or an existing trusted runtime connection.");
  http::ClientOptions options{.timeout = std::chrono::milliseconds(kProbeTime),
                              .addresses = http::Addresses::any,
                              .redirects = http::Redirects::returned,
                              .ca_file = x.webhooks().probe_ca_file,
                              .no_proxy = true};
  if (!literal) {
    std::string pin = fmt::format("{}:{}:", bare, port);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) pin += ',';
      const auto& a = addresses[i];
      pin += a.family == vok_net::IpAddress::Family::v6 ? "[" + a.text() + "]" : a.text();
    }
    options.pinned.push_back(std::move(pin));
  }
  options.connect_timeout = std::chrono::milliseconds(kProbeTime);
  return ProbeClient{.client = http::Client(std::move(options)), .loopback = loopback};
}

Result<automation::WebhookEndpoint> webhook_probe(const Context& x,
                                                  vok_orchestrate::WebhooksRole& o,
                                                  std::string_view endpoint_id,
                                                  std::string_view connection,
                                                  const vok_os::sync::CancelToken& cancel) {
  auto endpoint = o.webhook_endpoint(endpoint_id);
  if (!endpoint) return fail(endpoint.error().message());
  if (endpoint->draft.id != connection)
    return fail("The webhook connection changed. Reload it before checking.");
  auto probed = probe_draft(x, *endpoint, connection, cancel);
  if (!probed) {
    if (auto saved = o.record_webhook_probe_failure(endpoint_id, connection); !saved)
      return fail(fmt::format("The connection check failed: {}. Its status could not be saved: {}.",
                              probed.error().message(), saved.error().message()));
    return std::unexpected(std::move(probed).error());
  }
  // Recording the verified check is the call's last step: its failure is the answer, and the
  // check is not recorded as failed for it.
  auto recorded = o.record_webhook_probe(endpoint->id, connection, *probed);
  if (!recorded) return fail(recorded.error().message());
  return std::move(*recorded);
}

}  // namespace vok_host::webhooks
