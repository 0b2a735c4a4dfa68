// The project orchestrator's webhooks role (see roles/webhooks.hpp).
#include "vok_orchestrate/roles/webhooks.hpp"

#include "vok_orchestrate/automation/preview.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::project_roles {

namespace webhooks = automation::webhooks;

Result<automation::WebhookSetupReceipt> CoreWebhooks::configure_webhook(
    std::string_view, std::uint64_t, std::string_view, std::string_view, std::uint32_t) {
  return std::unexpected(webhooks::unavailable());
}

Result<automation::WebhookEndpoint> CoreWebhooks::webhook_endpoint(std::string_view) {
  return std::unexpected(webhooks::unavailable());
}

Result<automation::WebhookEndpoint> CoreWebhooks::record_webhook_probe(std::string_view,
                                                                       std::string_view, bool) {
  return std::unexpected(webhooks::unavailable());
}

Status CoreWebhooks::record_webhook_probe_failure(std::string_view, std::string_view) {
  return std::unexpected(webhooks::unavailable());
}

Result<automation::InputPreview> CoreWebhooks::preview_webhook_inputs(std::string_view,
                                                                      std::uint64_t,
                                                                      const automation::Inputs&) {
  return std::unexpected(webhooks::unavailable());
}

Result<automation::WebhookAdmission> CoreWebhooks::admit_webhook_event(std::string_view,
                                                                       std::string_view,
                                                                       std::string_view,
                                                                       std::uint64_t,
                                                                       const automation::Inputs&) {
  return std::unexpected(webhooks::unavailable());
}

Status CoreWebhooks::record_webhook_delivery(std::string_view, automation::WebhookDelivery) {
  return std::unexpected(webhooks::unavailable());
}

Result<std::vector<automation::WebhookDelivery>> CoreWebhooks::webhook_deliveries(
    std::string_view) {
  return std::unexpected(webhooks::unavailable());
}

}  // namespace vok_orchestrate::project_roles
