// The webhook kinds: "webhook_setup" (an automation's endpoint set up at a base address, with
// its signing secret), "webhook_get" (the endpoint, its deliveries and the bases this runtime
// can receive on) and "webhook_probe" (a draft connection checked end to end). Setting up a
// webhook hands out a credential that starts automations, so the kinds are the owner's: a
// paired device, a linked runtime's call and a webhook sender never reach them.
#include <array>

#include "conversations.hpp"
#include "resource/call.hpp"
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

Result<Value> webhook_setup_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  return webhooks::webhook_setup(x, o->webhooks(), call.input);
}

Result<Value> webhook_get_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  auto entry = o->automations().automation(text_param(call.input, "automation"));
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

Result<Value> webhook_probe_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  VOK_TRY(owner_here(call));
  const SharedOrchestrator o = VOK_TRY(resource_orchestrator(x, call, cancel));
  const std::string endpoint = text_param(call.input, "endpoint");
  const std::string connection = text_param(call.input, "connection");
  return answers::json_of(
      VOK_TRY(webhooks::webhook_probe(x, o->webhooks(), endpoint, connection, cancel)));
}

}  // namespace

std::span<const KindRow> webhook_rows() {
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::WebhookSetup).owner().by(&webhook_setup_kind),
      kind_row(OperationKind::WebhookGet).owner().by(&webhook_get_kind),
      kind_row(OperationKind::WebhookProbe).owner().by(&webhook_probe_kind),
  });
  return kRows;
}

}  // namespace vok_host::resource
