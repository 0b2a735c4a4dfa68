// The host's webhook side: admission before a request's body is read, the listener
// registrations, the delivery handler and the set-up with its secrets (webhook_service.hpp).
//
// The delivery handler's order of checks is what keeps refusals cheap and quiet: the route,
// the repeated signature headers, the mode and the connection are checked from the request
// alone and leave no record; only then is the secret read and the signature checked, and a
// refused signature leaves at most one record per endpoint and second. Every refusal before a
// verified signature answers the same 401 {"error":"Request not verified"}, so a sender
// cannot tell an unknown endpoint from a wrong secret.
#include <algorithm>
#include <mutex>

#include "conversations.hpp"
#include "ports.hpp"
#include "resource/call.hpp"
#include "vok_connect/secrets/file_secrets.hpp"
#include "vok_connect/secrets/secrets.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/random.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_host/webhook_ingress.hpp"
#include "vok_host/webhook_signing.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_net/base64.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"
#include "webhook_service.hpp"

namespace vok_host {

namespace {

namespace automation = vok_orchestrate::automation;
using vok_core::json::Value;
using vok_server::WebhookReply;

constexpr std::string_view kLogTarget = "vok_host::webhooks";
constexpr std::string_view kNotVerified = "Request not verified";
constexpr std::string_view kTrafficLimited = "webhook traffic limit reached";
// The most connections' secrets kept read (webhooks::State::secrets).
constexpr std::size_t kKeptSecrets = 64;

std::mutex& secret_operations() {
  static std::mutex m;
  return m;
}

Value error_body(std::string_view text) {
  Value out = Value::object();
  out["error"] = std::string(text);
  return out;
}

Result<WebhookReply> answer(std::string_view status, const Value& body) {
  auto made = webhooks::reply(status, body);
  if (!made) return fail(std::move(made).error());
  return std::move(*made);
}

Result<WebhookReply> not_verified() {
  return answer("401 Unauthorized", error_body(kNotVerified));
}

Status recorded(vok_orchestrate::WebhooksRole& o, std::string_view endpoint,
                automation::DeliveryState state, std::uint64_t at_ms,
                std::optional<std::string> reason, std::optional<std::string> run) {
  auto done = o.record_webhook_delivery(
      endpoint,
      automation::WebhookDelivery{
          .at_ms = at_ms, .state = state, .reason = std::move(reason), .run = std::move(run)});
  if (!done) return fail(done.error().message());
  return {};
}

// The delivery's admission refused: its answer and the reason recorded.
struct Refusal {
  std::string_view status;
  std::string_view reason;
};
Refusal admission_refusal(const vok_orchestrate::OrchError& error, std::string_view endpoint) {
  if (const auto* refused = error.get<vok_orchestrate::OrchError::NotAllowed>()) {
    if (refused->text.find("limit") != std::string::npos)
      return {"429 Too Many Requests", "Admission limit reached"};
    return {"409 Conflict", "The event was not admitted"};
  }
  vok_os::log::error(kLogTarget, "webhook admission failed",
                     {{"endpoint", std::string(endpoint)}, {"error", error.message()}});
  return {"503 Service Unavailable", "The event was not admitted"};
}

Result<WebhookReply> deliver(const webhooks::DeliveryPorts& ports,
                             const automation::WebhookEndpoint& endpoint,
                             const webhook::Source& source, const webhook::Headers& headers,
                             std::string_view body) {
  vok_orchestrate::WebhooksRole& o = ports.webhooks;
  auto events = source.decode(headers, body);
  if (!events) {
    VOK_TRY(recorded(o, endpoint.id, automation::DeliveryState::rejected, source.now_ms,
                     std::string(automation::kInvalidInputBody), std::nullopt));
    return answer("400 Bad Request", error_body(automation::kInvalidInputBody));
  }
  if (events->empty()) return fail("The verified webhook produced no event.");
  const webhook::ExternalEvent& event = events->back();
  if (!event.payload) return fail("The verified webhook produced no input.");
  auto inputs = automation::webhook_inputs(*event.payload);
  if (!inputs) return fail(inputs.error());
  // The admission makes the run (or finds the one the event named); the delivery is logged
  // once it has returned, at this receiver's clock, and the run executed before the answer.
  auto admitted =
      o.admit_webhook_event(endpoint.id, source.connection, event.key, event.at_ms, *inputs);
  if (!admitted) {
    const Refusal refusal = admission_refusal(admitted.error(), endpoint.id);
    VOK_TRY(recorded(o, endpoint.id, automation::DeliveryState::rejected, source.now_ms,
                     std::string(refusal.reason), std::nullopt));
    return answer(refusal.status, error_body(refusal.reason));
  }
  const automation::Run& run = admitted->run;
  VOK_TRY(recorded(o, endpoint.id,
                   admitted->duplicate ? automation::DeliveryState::duplicate
                                       : automation::DeliveryState::admitted,
                   source.now_ms, std::nullopt, run.id));
  // A duplicate is started again too: the run's execution takes one that already runs. Its
  // one sync of the store's log, once its claim committed, makes the admission and the entry
  // above durable too: the 202 goes out after it.
  VOK_TRY(ports.execute(run.id));
  Value out = Value::object();
  out["run"] = run.id;
  out["work"] = run.work;
  out["conversation"] = run.conversation;
  out["duplicate"] = admitted->duplicate;
  return answer("202 Accepted", out);
}

Result<WebhookReply> receive(const Context& x, std::string_view peer, std::string_view route,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::string_view body) {
  // The factory of the host's orchestrators finds the endpoint; a host with one fixed
  // orchestrator and no factory serves no webhook.
  const std::shared_ptr<vok_interact::interaction::Orchestrators>& set =
      x.agents().orchestrators().orchestrators;
  if (!set) return not_verified();
  auto found = set->webhook_route(*x.engine->store(), route);
  if (!found) return fail(found.error().message());
  if (!*found) return not_verified();
  auto orchestrator = x.agents().siblings().project_orchestrator((*found)->project);
  if (!orchestrator) return fail(orchestrator.error().message());
  const SharedOrchestrator o = std::move(*orchestrator);
  const webhooks::DeliveryPorts ports{.webhooks = o->webhooks(),
                                      .execute = [&o](std::string_view run) -> Status {
                                        if (auto started = o->automations().runs().execute(run);
                                            !started)
                                          return fail(started.error().message());
                                        return {};
                                      },
                                      .secret =
                                          [&x](std::string_view connection) {
                                            return webhooks::webhook_secret(x, connection, false);
                                          },
                                      .clock = [] { return webhooks::now_ms(); },
                                      .state = x.webhooks(),
                                      .peer = std::string(peer)};
  return webhooks::handle_delivery(ports, **found, headers, body);
}

// The webhook port of the host: admission once a request's body is in, the listeners'
// registrations and the delivery handler, over the host's conversations.
class WebhookHost final : public vok_server::WebhookPort {
 public:
  explicit WebhookHost(std::shared_ptr<Conversations> conversations)
      : conversations_(std::move(conversations)) {}

  std::shared_ptr<const void> admit_webhook_request(std::string_view peer,
                                                    std::string_view /*route*/) override {
    // The route's bucket is spent only once a request's signature verified (handle_delivery).
    return Context(*conversations_).webhooks().ingress.admit(peer);
  }

  vok_core::Expected<std::shared_ptr<const void>, vok_server::HostError> register_webhook_listener(
      std::uint16_t port, const std::optional<std::string>& origin) override {
    auto lease = Context(*conversations_)
                     .webhooks()
                     .listeners->lease(
                         port, origin ? std::optional<std::string_view>(*origin) : std::nullopt);
    if (!lease) return fail(std::move(lease).error());
    return std::shared_ptr<const void>(std::move(*lease));
  }

  vok_core::Expected<WebhookReply, vok_server::HostError> receive_webhook(
      std::string_view peer, std::string_view route,
      const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
      const vok_os::sync::CancelToken& /*cancel*/) override {
    return receive(Context(*conversations_), peer, route, headers, body);
  }

 private:
  std::shared_ptr<Conversations> conversations_;
};

}  // namespace

std::shared_ptr<vok_server::WebhookPort> webhook_port(
    std::shared_ptr<Conversations> conversations) {
  return std::make_shared<WebhookHost>(std::move(conversations));
}

namespace webhooks {

Result<std::string> webhook_secret(const Context& x, std::string_view connection, bool create) {
  std::lock_guard lock(secret_operations());
  std::shared_ptr<vok_connect::secrets::Secrets> secrets = x.setup().secrets;
  if (!secrets) {
    std::shared_ptr<vok_connect::secrets::Secrets>& kept = x.webhooks().file_secrets;
    if (!kept) {
      auto opened = vok_connect::secrets::FileSecrets::in_store(x.engine->store()->root());
      if (!opened) return fail(opened.error().message());
      kept = std::move(*opened);
    }
    secrets = kept;
  }
  std::map<std::string, std::string, std::less<>>& known = x.webhooks().secrets;
  if (const auto kept = known.find(connection); kept != known.end()) return kept->second;
  const auto remember = [&](const std::string& secret) {
    if (known.size() >= kKeptSecrets) known.clear();
    known.emplace(std::string(connection), secret);
  };
  const std::string key = std::string(kSecretPrefix) + std::string(connection);
  auto stored = secrets->get(key);
  if (!stored) return fail(stored.error().message());
  if (*stored) {
    remember(**stored);
    return std::move(**stored);
  }
  if (!create) return fail("the webhook credential needs setup recovery");
  unsigned char raw[32];
  if (!vok_core::random::fill(raw, sizeof raw))
    return fail("a secure webhook credential could not be generated");
  std::string secret =
      vok_net::base64url(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
  if (auto saved = secrets->set(key, secret); !saved) return fail(saved.error().message());
  remember(secret);
  return secret;
}

Result<WebhookReply> handle_delivery(
    const DeliveryPorts& ports, const automation::WebhookEndpoint& endpoint,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  webhook::Headers signed_headers;
  for (const auto& [name, value] : headers) {
    std::string lower = vok_core::text::ascii_lower(name);
    if (!lower.starts_with("x-vok-")) continue;
    if (!signed_headers.emplace(std::move(lower), value).second) return not_verified();
  }
  const auto mode = signed_headers.find("x-vok-mode");
  if (mode == signed_headers.end() || (mode->second != "preview" && mode->second != "deliver"))
    return not_verified();
  const bool preview = mode->second == "preview";
  const auto named = signed_headers.find("x-vok-connection");
  const std::string presented = named == signed_headers.end() ? std::string() : named->second;
  std::optional<std::string> bound;
  if (preview) {
    bound = endpoint.draft.id;
  } else if (const auto active = endpoint.active_snapshot()) {
    bound = active->connection;
  }
  if (!bound || presented != *bound) return not_verified();

  const std::string secret = VOK_TRY(ports.secret(*bound));
  auto now = ports.clock();
  if (!now) return fail(std::move(now).error());
  const webhook::Source source({.endpoint = endpoint.id,
                                .connection = *bound,
                                .secret = secret,
                                .account = endpoint.account,
                                .automation = endpoint.automation,
                                .now_ms = *now});
  auto verified = webhook::authenticate(source, signed_headers, body, preview, *now);
  if (!verified) {
    if (ports.state.record_refusal(endpoint.id, *now))
      VOK_TRY(recorded(ports.webhooks, endpoint.id, automation::DeliveryState::rejected, *now,
                       std::string(kNotVerified), std::nullopt));
    return not_verified();
  }
  // Only a verified request spends the endpoint's and the shared budget (and its address's
  // token comes back): senders without the secret cannot keep a verified one at 429.
  if (!ports.state.ingress.verified(ports.peer, endpoint.id, preview)) {
    Value body = error_body(kTrafficLimited);
    body["retry_after_secs"] = 1;
    WebhookReply limited = VOK_TRY(answer("429 Too Many Requests", body));
    limited.traffic_limited = true;
    return limited;
  }
  if (!preview) return deliver(ports, endpoint, source, signed_headers, body);

  auto challenge = vok_core::json::from_text<webhook::Challenge>(body);
  if (!challenge) return answer("400 Bad Request", error_body("Invalid preview"));
  auto reply = webhook::preview_reply(source, verified->event, challenge->challenge);
  if (!reply) return fail(reply.error().message());
  VOK_TRY(recorded(ports.webhooks, endpoint.id, automation::DeliveryState::preview, *now,
                   std::nullopt, std::nullopt));
  return answer("200 OK", VOK_TRY(answers::json_of(*reply)));
}

Value webhook_options(const Context& x) {
  return x.webhooks().listeners->options();
}

Result<WebhookSetUp> webhook_setup(const Context& x, vok_orchestrate::WebhooksRole& o,
                                   const WebhookSetup& setup) {
  if (x.webhooks().listeners->view().live == 0)
    return fail("No webhook connection is available on this runtime.");
  auto base = webhook_base(setup.base);
  if (!base) return fail(std::move(base).error());
  if (!setup.expected) return fail("which revision?");
  const std::uint64_t per_hour = setup.max_per_hour.value_or(60);
  if (per_hour > 0xFFFFFFFFULL) return fail("out of range integral type conversion attempted");
  auto receipt = o.configure_webhook(setup.automation, *setup.expected, setup.request, base->href(),
                                     static_cast<std::uint32_t>(per_hour));
  if (!receipt) return fail(receipt.error().message());
  std::string secret = VOK_TRY(webhook_secret(x, receipt->connection.id, true));
  auto endpoint = o.webhook_endpoint(receipt->endpoint);
  if (!endpoint) return fail(endpoint.error().message());
  return WebhookSetUp{.receipt = std::move(*receipt),
                      .endpoint = std::move(*endpoint),
                      .secret = std::move(secret)};
}

}  // namespace webhooks

}  // namespace vok_host
