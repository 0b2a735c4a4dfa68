// The webhook kinds: "webhook_setup" (an automation's endpoint set up at a base address, with
// its signing secret), "webhook_get" (the endpoint, its deliveries and the bases this runtime
// can receive on) and "webhook_probe" (a draft connection checked end to end). Setting up a
// webhook hands out a credential that starts automations, so the set-up is the owner's on this
// computer: a paired device, a linked runtime's call and a webhook sender never reach it. The
// read and the probe carry no secret (the probe signs here, with the secret kept here), so a
// paired device and the owner's other computers run them as the page does.
#include <array>

#include "context.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/automation/records.hpp"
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

// What "webhook_setup" answers: the set-up's receipt, the endpoint and its signing secret.
constexpr auto kSetupAnswer = answers::record<webhooks::WebhookSetUp>(
    vok_core::json::field("receipt", &webhooks::WebhookSetUp::receipt),
    vok_core::json::field("endpoint", &webhooks::WebhookSetUp::endpoint),
    vok_core::json::field("secret", &webhooks::WebhookSetUp::secret));
constexpr auto kSetupAnswerTypes = std::to_array<answers::PageType>({
    {.member = "receipt", .type = "WebhookSetupReceipt"},
    {.member = "endpoint", .type = "WebhookEndpoint"},
});

Result<Value> webhook_setup_kind(const Context& x, const Call& call,
                                 const webhooks::WebhookSetup& input, const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return answers::of(kSetupAnswer, VOK_TRY(webhooks::webhook_setup(x, o->webhooks(), input)));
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

// What "webhook_get" answers: the endpoint (null before it is set up), its deliveries, and
// the bases this runtime receives on, as its listeners offer them.
struct WebhookView {
  Value endpoint;
  Value deliveries = Value::array();
  Value connection;
};
constexpr auto kWebhookView =
    answers::record<WebhookView>(vok_core::json::field("endpoint", &WebhookView::endpoint),
                                 vok_core::json::field("deliveries", &WebhookView::deliveries),
                                 vok_core::json::field("connection", &WebhookView::connection));
constexpr auto kWebhookViewTypes = std::to_array<answers::PageType>({
    {.member = "endpoint", .type = "WebhookEndpoint | null"},
    {.member = "deliveries", .type = "WebhookDelivery[]"},
    {.member = "connection", .type = "{ available: boolean; base: string[] }"},
});

Result<Value> webhook_get_kind(const Context& x, const Call& call, const WebhookInput& input,
                               const CancelToken& cancel) {
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto entry = o->automations().automation(input.automation);
  if (!entry) return fail(entry.error().message());
  WebhookView view;
  if (const auto& id = entry->definition.webhook) {
    auto endpoint = o->webhooks().webhook_endpoint(*id);
    if (!endpoint) return fail(endpoint.error().message());
    auto deliveries = o->webhooks().webhook_deliveries(*id);
    if (!deliveries) return fail(deliveries.error().message());
    view.endpoint = VOK_TRY(answers::json_of(*endpoint));
    view.deliveries = VOK_TRY(answers::json_of(*deliveries));
  }
  view.connection = webhooks::webhook_options(x);
  return answers::of(kWebhookView, view);
}

Result<Value> webhook_probe_kind(const Context& x, const Call& call, const WebhookInput& input,
                                 const CancelToken& cancel) {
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
          .device()
          .by(inputs::reads<kWebhookInput, &webhook_get_kind>)
          .returns_page("WebhookView"),
      kind_row(OperationKind::WebhookProbe)
          .device()
          .by(inputs::reads<kWebhookInput, &webhook_probe_kind>)
          .returns_page("WebhookEndpoint"),
  });
  return kRows;
}

namespace {

namespace records = automation::records;

// A connection's availability and a delivery's state are the page's words of them.
constexpr auto kConnectionTypes = std::to_array<answers::PageType>({
    {.member = "availability", .type = "WebhookAvailability"},
});
constexpr auto kEndpointTypes = std::to_array<answers::PageType>({
    {.member = "draft", .type = "WebhookConnection"},
    {.member = "active", .type = "WebhookConnection"},
});
constexpr auto kReceiptTypes = std::to_array<answers::PageType>({
    {.member = "connection", .type = "WebhookConnection"},
});
constexpr auto kDeliveryTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "DeliveryState"},
});

}  // namespace

std::span<const rows::PageRecord> webhook_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"WebhookConnection",
       answers::typed_record_shape<records::kWebhookConnection, kConnectionTypes>},
      {"WebhookEndpoint", answers::typed_record_shape<records::kWebhookEndpoint, kEndpointTypes>},
      {"WebhookSetupReceipt",
       answers::typed_record_shape<records::kWebhookSetupReceipt, kReceiptTypes>},
      {"WebhookDelivery", answers::typed_record_shape<records::kWebhookDelivery, kDeliveryTypes>},
      {"WebhookView", answers::typed_record_shape<kWebhookView, kWebhookViewTypes>},
      {"SetupAnswer", answers::typed_record_shape<kSetupAnswer, kSetupAnswerTypes>},
  });
  return kRecords;
}

}  // namespace vok_host::resource
