// An invocation record and its outside effect as JSON, written and read with their field
// tables.
#include "vok_core/invocation_records.hpp"

#include <nlohmann/json.hpp>

namespace vok_core::invocation {

VOK_JSON_CODEC_FROM(ExternalEffect, records::kEffect)
VOK_JSON_CODEC_FROM(Invocation, records::kInvocation)

}  // namespace vok_core::invocation
