// The work kinds' shared parts, internal to the component: the person's identity work is read
// and changed in, the pending approvals that belong to conversations, and one work item's
// snapshot.
#pragma once

#include <string_view>
#include <vector>

#include "params.hpp"
#include "resource/call.hpp"
#include "vok_core/json/record.hpp"
#include "vok_host/answers.hpp"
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

// The kinds' inputs and handlers (work_admission.cpp, work_control.cpp).

// "work_admit": the target and task of new work, admitted once per "request_id"; "receipt" (a
// string, even an empty one) names the execution it follows up.
struct WorkAdmitInput {
  Value target;
  Value task;
  std::optional<std::string> receipt;
  std::string request_id;
};
inline constexpr auto kWorkAdmitInput = params::record<WorkAdmitInput>(
    params::field("target", &WorkAdmitInput::target), params::field("task", &WorkAdmitInput::task),
    params::field("receipt", &WorkAdmitInput::receipt),
    params::field("request_id", &WorkAdmitInput::request_id));
// "work_receipt": the receipt a request earned.
struct WorkRequestInput {
  std::string request_id;
};
inline constexpr auto kWorkRequestInput =
    params::record<WorkRequestInput>(params::field("request_id", &WorkRequestInput::request_id));
// "work_execute": the admitted work started, by its receipt.
struct WorkExecuteInput {
  std::string receipt;
};
inline constexpr auto kWorkExecuteInput =
    params::record<WorkExecuteInput>(params::field("receipt", &WorkExecuteInput::receipt));
// "work_answer" and "work_cancel": the work item, narrowed to the execution of "receipt";
// an answer's question ("id") and decision.
struct WorkHoldInput {
  std::string work;
  std::optional<std::string> receipt;
  Value id;
  Value decision;
};
inline constexpr auto kWorkHoldInput = params::record<WorkHoldInput>(
    params::field("work", &WorkHoldInput::work), params::field("receipt", &WorkHoldInput::receipt),
    params::field("id", &WorkHoldInput::id), params::field("decision", &WorkHoldInput::decision));
// "work_archive" and "work_resolve": the work item, the failed run and its digest; "archived"
// and "resolved" are false only when JSON false.
struct WorkMarkInput {
  std::string work;
  bool archived = true;
  Value run;
  std::string digest;
  bool resolved = true;
};
inline constexpr auto kWorkMarkInput = params::record<WorkMarkInput>(
    params::field("work", &WorkMarkInput::work),
    params::field("archived", &WorkMarkInput::archived), params::field("run", &WorkMarkInput::run),
    params::field("digest", &WorkMarkInput::digest),
    params::field("resolved", &WorkMarkInput::resolved));
// "cancel_task" and "retry_task": the task.
struct TaskControlInput {
  std::string task;
};
inline constexpr auto kTaskControlInput =
    params::record<TaskControlInput>(params::field("task", &TaskControlInput::task));
// What they answer: a cancellation still under way after its short wait says so; else {}.
struct TaskStopping {
  bool stopping = false;
};
inline constexpr auto kTaskStopping = answers::record<TaskStopping>(
    vok_core::json::field("stopping", &TaskStopping::stopping).optional());

Result<Value> work_admit_kind(const Context& x, const Call& call, const WorkAdmitInput& input,
                              const vok_os::sync::CancelToken& cancel);
Result<Value> work_receipt_kind(const Context& x, const Call& call, const WorkRequestInput& input,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> work_execute_kind(const Context& x, const Call& call, const WorkExecuteInput& input,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> work_answer_kind(const Context& x, const Call& call, const WorkHoldInput& input,
                               const vok_os::sync::CancelToken& cancel);
Result<Value> work_cancel_kind(const Context& x, const Call& call, const WorkHoldInput& input,
                               const vok_os::sync::CancelToken& cancel);
Result<Value> work_archive_kind(const Context& x, const Call& call, const WorkMarkInput& input,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> work_resolve_kind(const Context& x, const Call& call, const WorkMarkInput& input,
                                const vok_os::sync::CancelToken& cancel);
Result<Value> task_control_kind(const Context& x, const Call& call, const TaskControlInput& input,
                                const vok_os::sync::CancelToken& cancel);

}  // namespace vok_host::resource
