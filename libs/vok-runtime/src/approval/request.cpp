// The JSON form of approval requests, declared once as a field table.
#include "vok_runtime/approval/request.hpp"

#include "vok_core/json/record.hpp"

namespace vok_runtime::approval {

namespace {

namespace json = vok_core::json;

// Pairs the JSON names of an approval request with its members for the codec below. A JSON name
// need not equal the member's: grant_class appears as class, so renaming a member leaves the JSON
// form alone as long as the name here stays. Entries without the optional mark, such as action,
// input and preview, are the required part.
constexpr auto kApprovalRequest = json::record<ApprovalRequest>(
    "struct ApprovalRequest", json::field("invocation", &ApprovalRequest::invocation).optional(),
    json::field("project", &ApprovalRequest::project).optional(),
    json::field("action", &ApprovalRequest::action),
    json::field("summary", &ApprovalRequest::summary), json::field("risk", &ApprovalRequest::risk),
    json::field("input", &ApprovalRequest::input),
    json::field("class", &ApprovalRequest::grant_class),
    json::field("preview", &ApprovalRequest::preview),
    json::field("target", &ApprovalRequest::target).optional(),
    json::field("agent", &ApprovalRequest::agent).optional(),
    json::field("task", &ApprovalRequest::task).optional(),
    json::field("ask_each_time", &ApprovalRequest::ask_each_time).optional(),
    json::field("cut_short", &ApprovalRequest::cut_short).optional());

}  // namespace

VOK_JSON_CODEC_FROM(ApprovalRequest, kApprovalRequest)

}  // namespace vok_runtime::approval
