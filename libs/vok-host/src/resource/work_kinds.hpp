// The work kinds' shared parts, internal to the component: the person's identity work is read
// and changed in, the pending approvals that belong to conversations, and one work item's
// snapshot.
#pragma once

#include <string_view>
#include <vector>

#include "resource/call.hpp"
#include "vok_interact/work/work.hpp"

namespace vok_host {
class Roles;
}  // namespace vok_host

namespace vok_host::resource {

// Work enters and is read as the person's.
inline constexpr std::string_view kWorkUser = "user";
inline constexpr std::string_view kWorkOrigin = "manual";

// Every pending approval of the host's table whose notice names its conversation ("session",
// a string) and carries a readable request, copied out under the table's lock.
std::vector<vok_interact::work::ConversationQuestion> conversation_questions(const Context& x);

// The snapshot of one work item as a page of one entry: "the work item is unavailable" when
// there is none.
Result<vok_orchestrate::general::WorkPage> work_detail_of(const Roles& roles,
                                                          std::string_view item);

// The kinds' handlers (work_admission.cpp, work_control.cpp).
Result<Value> work_admit_kind(const Context& x, const Call& call,
                              const vok_os::sync::CancelToken& cancel);
Result<Value> work_receipt_kind(const Context& x, const Call& call,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> work_execute_kind(const Context& x, const Call& call,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> work_answer_kind(const Context& x, const Call& call,
                               const vok_os::sync::CancelToken& cancel);
Result<Value> work_cancel_kind(const Context& x, const Call& call,
                               const vok_os::sync::CancelToken& cancel);
Result<Value> work_archive_kind(const Context& x, const Call& call,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> work_resolve_kind(const Context& x, const Call& call,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> task_control_kind(const Context& x, const Call& call,
                                const vok_os::sync::CancelToken& cancel);

}  // namespace vok_host::resource
