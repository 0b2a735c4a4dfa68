// `CoreWebhooks`: the webhooks role of the project orchestrator, over its core. Each operation
// is one store transaction of the project (automation/webhook.hpp has the records); set-up
// publishes the `automation` event after its commit, and an admitted event's run goes through
// the frozen-run admission (runs/admission.hpp).
//
// The delivery log keeps at most one "rejected" "Request not verified" entry of an endpoint per
// kUnverifiedEvery: a sender that keeps failing its signature leaves one line a second, not a
// line per request.
//
// An admitted event's entry ("admitted", or "duplicate" for a run the event named already, at
// the orchestrator's clock) is written in the admission's own transaction, so a delivery costs
// one commit of the log less. The receiver still records the outcome it answered: the entry of
// a run whose admission here logged that outcome is that same entry and is not written again
// (at most kLoggedByAdmission such runs are remembered; an older one is written as told).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_orchestrate::project_roles {

// The reason the receiver logs for a request that failed verification.
inline constexpr std::string_view kNotVerified = "Request not verified";
inline constexpr std::uint64_t kUnverifiedEvery = 1000;
inline constexpr std::size_t kLoggedByAdmission = 256;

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
  // The entries admission logged that the receiver has not recorded yet: endpoint, run, state.
  void logged_by_admission(std::string key);
  bool take_logged(const std::string& key);

  core::Handle core_;
  std::mutex logged_mutex_;
  std::deque<std::string> logged_;
};

}  // namespace vok_orchestrate::project_roles
