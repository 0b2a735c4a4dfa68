// The JSON form of approval decisions: one closed vocabulary.
#include "vok_runtime/approval/decision.hpp"

#include "vok_core/json/record.hpp"

namespace vok_runtime::approval {

namespace {

// Ties each approval decision to its one JSON text. Both text() and the codec at the end read this
// table, so a spelling changed here changes in both places at once.
constexpr auto kApprovalDecision = vok_core::json::vocabulary<ApprovalDecision>({
    {"allow_once", ApprovalDecision::AllowOnce},
    {"allow_session", ApprovalDecision::AllowSession},
    {"allow_always", ApprovalDecision::AllowAlways},
    {"deny", ApprovalDecision::Deny},
});

}  // namespace

std::string_view text(ApprovalDecision decision) {
  return kApprovalDecision.text(decision);
}

VOK_JSON_CODEC_FROM(ApprovalDecision, kApprovalDecision)

}  // namespace vok_runtime::approval
