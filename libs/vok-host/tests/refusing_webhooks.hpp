// An orchestrator's webhooks role of a test's own: every operation refuses as an unknown
// endpoint does ("the webhook is unavailable"), the failure and delivery records are taken
// and dropped, and the log is empty. Tests and the webhooks benchmark override what they
// watch.
#pragma once

#include <string_view>
#include <vector>

#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::testing {

struct RefusingWebhooks : vok_orchestrate::WebhooksRole {
  using Endpoint = vok_orchestrate::automation::WebhookEndpoint;
  using Delivery = vok_orchestrate::automation::WebhookDelivery;

  vok_orchestrate::Result<vok_orchestrate::automation::WebhookSetupReceipt> configure_webhook(
      std::string_view, std::uint64_t, std::string_view, std::string_view, std::uint32_t) override {
    return std::unexpected(vok_orchestrate::automation::webhooks::unavailable());
  }
  vok_orchestrate::Result<Endpoint> webhook_endpoint(std::string_view) override {
    return std::unexpected(vok_orchestrate::automation::webhooks::unavailable());
  }
  vok_orchestrate::Result<Endpoint> record_webhook_probe(std::string_view, std::string_view,
                                                         bool) override {
    return std::unexpected(vok_orchestrate::automation::webhooks::unavailable());
  }
  vok_orchestrate::Status record_webhook_probe_failure(std::string_view,
                                                       std::string_view) override {
    return {};
  }
  vok_orchestrate::Result<vok_orchestrate::automation::WebhookAdmission> admit_webhook_event(
      std::string_view, std::string_view, std::string_view, std::uint64_t,
      const vok_orchestrate::automation::Inputs&) override {
    return std::unexpected(vok_orchestrate::automation::webhooks::unavailable());
  }
  vok_orchestrate::Status record_webhook_delivery(std::string_view, Delivery) override {
    return {};
  }
  vok_orchestrate::Result<std::vector<Delivery>> webhook_deliveries(std::string_view) override {
    return std::vector<Delivery>{};
  }
};

}  // namespace vok_host::testing
