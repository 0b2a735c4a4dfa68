// The field table of a connected account (connections.hpp), for whoever declares its JSON shape
// (the host's page records) beside the codec that writes it. Include it from sources: it brings
// in the record codec.
#pragma once

#include "vok_connect/connections/connections.hpp"
#include "vok_core/json/record.hpp"

namespace vok_connect::connections::records {

inline constexpr auto kAccount =
    vok_core::json::record<Account>("struct Account", vok_core::json::field("id", &Account::id),
                                    vok_core::json::field("provider", &Account::provider),
                                    vok_core::json::field("name", &Account::name),
                                    vok_core::json::field("scopes", &Account::scopes),
                                    vok_core::json::field("connected_at", &Account::connected_at));

}  // namespace vok_connect::connections::records
