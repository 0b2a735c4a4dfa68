// The field table of the model-account record (model_account.hpp), for whoever declares its
// JSON shape (the host's page records) beside the codec that writes it. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_connect/model_accounts/model_account.hpp"
#include "vok_core/json/record.hpp"

namespace vok_connect::model_accounts::records {

// A key given twice, one it does not know included, fails the read.
inline constexpr auto kAccount = vok_core::json::record<ModelAccount>(
    "struct ModelAccount", vok_core::json::Policy{.refuse_repeated_keys = true},
    vok_core::json::field("id", &ModelAccount::id),
    vok_core::json::field("provider", &ModelAccount::provider),
    vok_core::json::field("name", &ModelAccount::name),
    vok_core::json::field("identity", &ModelAccount::identity).or_default(),
    vok_core::json::field("revision", &ModelAccount::revision).or_default(),
    vok_core::json::field("state", &ModelAccount::state).or_default(),
    vok_core::json::field("removed", &ModelAccount::removed).or_default());

}  // namespace vok_connect::model_accounts::records
