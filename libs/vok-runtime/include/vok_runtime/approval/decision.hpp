// ApprovalDecision: the answer to an approval request, and how far it reaches:
//
//   allow_once     run this call
//   allow_session  run it, and later calls of the same grant class in this conversation
//   allow_always   run it, and later calls of the same class in this project
//   deny           do not run it
//
// Its JSON form is the name as a string ("allow_once"); reading also takes an object whose
// only member is the name with a null value ({"deny": null}). Any other name fails, listing
// the four accepted names.
#pragma once

#include <cstdint>
#include <string_view>

#include "vok_core/json/declare.hpp"

namespace vok_runtime::approval {

enum class ApprovalDecision : std::uint8_t { AllowOnce, AllowSession, AllowAlways, Deny };

std::string_view text(ApprovalDecision decision);

VOK_JSON_CODEC(ApprovalDecision);

}  // namespace vok_runtime::approval
