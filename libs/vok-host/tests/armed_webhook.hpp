// What activation leaves for an automation whose revision 1 has the webhook trigger, for the
// tests and the webhooks benchmark that deliver to a real orchestrator before the activation
// kinds are theirs to call: the grant "ag-1" active with the endpoint's verified draft frozen
// in it, the automation on, and the endpoint armed from it.
#pragma once

#include <cstdint>
#include <string>

#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/automation/activation.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {

inline vok_orchestrate::Status arm_webhook(
    const vok_store::Store& store, const std::string& project, const std::string& automation_id,
    const vok_orchestrate::automation::WebhookEndpoint& endpoint, std::uint64_t now_ms) {
  namespace automation = vok_orchestrate::automation;
  const auto frozen = endpoint.draft_snapshot();
  return store.records().transact(
      project, [&](vok_store::records::RecordTransaction& tx) -> vok_orchestrate::Status {
        automation::PreparedActivation grant;
        grant.value = automation::Activation{.id = "ag-1",
                                             .automation = automation_id,
                                             .revision = 1,
                                             .phase = automation::ActivationPhase::active};
        auto value = VOK_TRY(vok_core::json::to_value(grant));
        value["value"]["webhook"] = VOK_TRY(vok_core::json::to_value(frozen));
        VOK_TRY(tx.put_record(automation::kActivationKind, "ag-1", value));
        auto def = VOK_TRY(automation::read_definition(tx, automation_id)).value();
        def.enabled = true;
        def.active_revision = 1;
        def.activation = "ag-1";
        VOK_TRY(automation::put_definition(tx, def));
        VOK_TRY(automation::webhooks::arm(tx, def.webhook, frozen, now_ms));
        return {};
      });
}

}  // namespace vok_host::testing
