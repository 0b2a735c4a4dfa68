// What the automation records share in their field tables: the reading policy of records that
// refuse keys they do not know.
#pragma once

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::automation::detail {

inline constexpr vok_core::json::Policy kClosed{.refuse_unknown_keys = true};

}  // namespace vok_orchestrate::automation::detail
