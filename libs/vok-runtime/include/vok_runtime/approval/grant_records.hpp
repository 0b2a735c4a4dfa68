// The field table of the lasting-grant record (lasting_grant.hpp), for whoever declares its
// JSON shape (the host's page records) beside the codec that writes it. Include it from
// sources: it brings in the record codec.
#pragma once

#include "vok_core/json/record.hpp"
#include "vok_runtime/approval/lasting_grant.hpp"

namespace vok_runtime::approval::records {

inline constexpr auto kLastingGrant = vok_core::json::record<LastingGrant>(
    "struct LastingGrant", vok_core::json::field("class", &LastingGrant::grant_class),
    vok_core::json::field("action", &LastingGrant::action),
    vok_core::json::field("preview", &LastingGrant::preview),
    vok_core::json::field("granted_at", &LastingGrant::granted_at));

}  // namespace vok_runtime::approval::records
