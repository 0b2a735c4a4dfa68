// `CoreWebhooks`: the webhooks role of the project orchestrator, over its core. Each operation
// is one store transaction of the project (automation/webhook.hpp has the records); set-up
// publishes the `automation` event after its commit, and an admitted event's run goes through
// the frozen-run admission (runs/admission.hpp).
//
// The delivery log keeps at most one "rejected" "Request not verified" entry of an endpoint per
// kUnverifiedEvery. Anyone who knows the address can send unsigned requests: without the bound
// such a flood would push the real entries out of the log's newest hundred, and cost one
// rewrite of the log's record per request.
//
// The admission writes no entry: the receiver logs each outcome it answers (an admitted event
// as "admitted", or "duplicate" for a run the event named already) once the admission has
// returned, at its own clock, so a run can be stored before its entry is.
#pragma once

#include <cstdint>
#include <string>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_orchestrate::project_roles {

// The reason the receiver logs for a request that failed verification.
inline constexpr std::string_view kNotVerified = "Request not verified";
inline constexpr std::uint64_t kUnverifiedEvery = 1000;

class CoreWebhooks final : public WebhooksRole {
 public:
  explicit CoreWebhooks(core::Handle core) : core_(std::move(core)) {}

  Result<automation::WebhookSetupReceipt> configure_webhook(std::string_view automation,
                                                            std::uint64_t revision,
                                                            std::string_view request,
                                                            std::string_view base,
                                                            std::uint32_t max_per_hour) override;
  Result<automation::WebhookEndpoint> webhook_endpoint(std::string_view id) override;
  Result<automation::WebhookEndpoint> record_webhook_probe(std::string_view endpoint,
                                                           std::string_view connection,
                                                           bool local) override;
  Status record_webhook_probe_failure(std::string_view endpoint,
                                      std::string_view connection) override;
  Result<automation::WebhookAdmission> admit_webhook_event(
      std::string_view endpoint, std::string_view credential, std::string_view event,
      std::uint64_t event_ms, const automation::Inputs& inputs) override;
  Status record_webhook_delivery(std::string_view endpoint,
                                 automation::WebhookDelivery delivery) override;
  Result<std::vector<automation::WebhookDelivery>> webhook_deliveries(
      std::string_view endpoint) override;

 private:
  core::Handle core_;
};

}  // namespace vok_orchestrate::project_roles
