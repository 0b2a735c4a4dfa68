// The webhook kinds: "webhook_setup" (an automation's endpoint set up at a base address, with
// its signing secret), "webhook_get" (the endpoint, its deliveries and the bases this runtime
// can receive on) and "webhook_probe" (a draft connection checked end to end). Setting up a
// webhook hands out a credential that starts automations, so the kinds are the owner's: a
// paired device, a linked runtime's call and a webhook sender never reach them.
#include <array>

#include "context.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/orchestrator.hpp"
#include "webhook_service.hpp"

namespace vok_host::resource {

namespace {

namespace automation = vok_orchestrate::automation;

// The owner on this computer only, whatever the row allowed.
Status owner_here(const Call& call) {
  if (call.remote || !call.by_owner) return fail("only this computer's owner may set up webhooks");
  return {};
}

// "webhook_setup": the base, the automation and its reviewed revision, the request key, the
// deliveries admitted per hour.
constexpr auto kWebhookSetupInput = params::record<webhooks::WebhookSetup>(
    params::field("base", &webhooks::WebhookSetup::base),
    params::field("automation", &webhooks::WebhookSetup::automation),
    params::field("expected", &webhooks::WebhookSetup::expected),
    params::field("request", &webhooks::WebhookSetup::request),
    params::field("max_per_hour", &webhooks::WebhookSetup::max_per_hour));

Result<Value> webhook_setup_kind(const Context& x, const Call& call,
                                 const webhooks::WebhookSetup& input, const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return webhooks::webhook_setup(x, o->webhooks(), input);
}

// "webhook_get": the automation; "webhook_probe": the draft connection to an endpoint.
struct WebhookInput {
  std::string automation;
  std::string endpoint;
  std::string connection;
};
constexpr auto kWebhookInput =
    params::record<WebhookInput>(params::field("automation", &WebhookInput::automation),
                                 params::field("endpoint", &WebhookInput::endpoint),
                                 params::field("connection", &WebhookInput::connection));

Result<Value> webhook_get_kind(const Context& x, const Call& call, const WebhookInput& input,
                               const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto entry = o->automations().automation(input.automation);
  if (!entry) return fail(entry.error().message());
  Value out = Value::object();
  out["endpoint"] = nullptr;
  out["deliveries"] = Value::array();
  if (const auto& id = entry->definition.webhook) {
    auto endpoint = o->webhooks().webhook_endpoint(*id);
    if (!endpoint) return fail(endpoint.error().message());
    auto deliveries = o->webhooks().webhook_deliveries(*id);
    if (!deliveries) return fail(deliveries.error().message());
    out["endpoint"] = VOK_TRY(answers::json_of(*endpoint));
    out["deliveries"] = VOK_TRY(answers::json_of(*deliveries));
  }
  out["connection"] = webhooks::webhook_options(x);
  return out;
}

Result<Value> webhook_probe_kind(const Context& x, const Call& call, const WebhookInput& input,
                                 const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::json_of(
      VOK_TRY(webhooks::webhook_probe(x, o->webhooks(), input.endpoint, input.connection, cancel)));
}

}  // namespace

std::span<const KindRow> webhook_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::WebhookSetup)
          .owner()
          .by(inputs::reads<kWebhookSetupInput, &webhook_setup_kind>)
          .returns_page("SetupAnswer"),
      kind_row(OperationKind::WebhookGet)
          .owner()
          .by(inputs::reads<kWebhookInput, &webhook_get_kind>)
          .returns_page("WebhookView"),
      kind_row(OperationKind::WebhookProbe)
          .owner()
          .by(inputs::reads<kWebhookInput, &webhook_probe_kind>)
          .returns_page("WebhookEndpoint"),
  });
  return kRows;
}

}  // namespace vok_host::resource
