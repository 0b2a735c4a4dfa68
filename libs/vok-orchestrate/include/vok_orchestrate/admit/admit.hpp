// Work admission on an orchestrator core: every request for work from outside (a client's
// message or follow-up, a one-shot submission to an agent, a chat turn bound to a work item)
// becomes tracked work exactly once, across the processes that share the store.
//
// `try_admit_work_context` names the request by its submission key and request digest; a
// request whose key is stored is answered with the stored receipt by one read, without a
// transaction or the state mutex. Otherwise it checks and prepares the request outside any
// transaction (agent, pictures, model selection, artifacts, pinned rule sets), runs the
// admission transaction (transaction.hpp) under the state mutex, and mirrors what a fresh
// admission made into the core's state and announces it ("board", "work", "task_created").
// Admission starts nothing (`admit_work_to_start` claims the task it makes for the start that
// follows). Busy (none) is an answer: nothing was admitted and nothing was
// written.
//
// `submit_once` sends a client's message to an agent once per request key: the task's id is
// derived from its hand-off key, so that the store itself refuses a second task of the same
// key, from this process or another one, and a repeat finds the first by one read.
//
// Every operation blocks on the calling thread; the model resolver's two waits of an admission
// take the caller's cancellation token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/admit/transaction.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/schedule/record.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_orchestrate::core {
class Inner;
}  // namespace vok_orchestrate::core

namespace vok_orchestrate::admission {

// The receipt of the request, admitted now or before; none when the work is busy.
Result<std::optional<WorkReceipt>> try_admit_work_context(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request, const std::optional<std::string>& selected,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

// What the admission of a schedule's occurrence answered: the receipt, none when the work is
// busy; and for a fresh admission the schedule as its transaction wrote it, so that the caller
// needs no read of its own.
struct OccurrenceAdmission {
  std::optional<WorkReceipt> receipt{};
  std::optional<schedule::ScheduleRecord> schedule{};
};

// The same for one occurrence of a schedule (origin "schedule"), counted on the stored
// schedule in the admission's transaction (transaction.hpp, `ScheduleOccurrence`). The
// occurrence is started at once by the caller: a fresh task is inserted claimed by this core,
// as `admit_work_to_start`'s is, so its start takes the lease kept in its entry and writes
// nothing more.
Result<OccurrenceAdmission> try_admit_occurrence(core::Inner& core, const WorkTarget& target,
                                                 const spec::TaskSpec& spec,
                                                 std::string_view request,
                                                 const ScheduleOccurrence& occurrence);
// The same, with busy refused: "this work is busy; wait for its answer".
Result<WorkReceipt> admit_work_context(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request, const std::optional<std::string>& selected,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

// New work from a client request.
Result<WorkReceipt> admit_work(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
// The same for work this core starts at once (`Runs::start` right after): its new task is
// inserted claimed by this core in the admission's own transaction, and the lease kept in its
// entry, so the start writes nothing more. A replay answers the stored receipt as before,
// its task claimed by the start as any other.
Result<WorkReceipt> admit_work_to_start(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());
// A follow-up of the execution `execution` (a submission key), in its conversation.
Result<WorkReceipt> admit_work_followup(
    core::Inner& core, const WorkTarget& target, const spec::TaskSpec& spec,
    std::string_view origin, std::string_view request, std::string_view execution,
    const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never());

// The hand-off key of a one-shot submission: "client:{project}/{agent}/{request}".
std::string handoff_key(std::string_view project, std::string_view agent, std::string_view request);
// The id of the task a hand-off key makes: "t-" and the first 32 hex digits of the key's
// BLAKE3.
std::string handoff_task_id(std::string_view key);

// A client's message to `agent`, submitted once per `request`: the task made and started the
// first time, the same task's id every later time. A repeat that asks something else (owner,
// objective, context, thread or picture paths differ) is refused ("the request already names
// another message"). The request key is bounded as an admission's is (1 to 256 bytes of
// UTF-8). Holds the core's creation lock throughout.
Result<std::string> submit_once(core::Inner& core, std::string_view agent, spec::TaskSpec spec,
                                std::string_view request);

// The receipt stored for (origin, request) in the core's project, or for a submission key.
Result<std::optional<WorkReceipt>> work_receipt(const core::Inner& core, std::string_view origin,
                                                std::string_view request);
Result<std::optional<WorkReceipt>> work_receipt_by_id(const core::Inner& core,
                                                      std::string_view key);

// The frozen submission a task was admitted with; none for a task that was not admitted.
// Refused when it is gone ("the work submission is missing") or names another project, task,
// conversation or agent ("the work submission does not match this task").
Result<std::optional<Submission>> task_submission(const core::Inner& core,
                                                  const record::TaskRecord& task);
// Before each attempt: the submission's artifacts stored into `project` and its rule sets bound
// again to the task, in one transaction (all or none; a repeat changes nothing more); answers
// the agent spec the task was admitted with, none for a task without submission.
Result<std::optional<spec::AgentSpec>> prepare_submission(const core::Inner& core,
                                                          const record::TaskRecord& task,
                                                          std::string_view project);

// The pictures of `spec`, read from the folder `project` works in (its own workspace, else its
// project's, as vok_runtime::workspace::workspace_dir finds it): only with a message the
// person sends from outside ("pictures go only with a message the person sends").
Result<std::vector<record::TaskImage>> admit_images(const core::Inner& core,
                                                    const spec::TaskSpec& spec,
                                                    const record::Origin& origin,
                                                    std::string_view project);

// The store kind of the ends of tasks their items have followed.
inline constexpr std::string_view kSettledKind = "orch_work_settled";

// The work item of an ended task follows its end, once per end (a repeat after a restart
// changes nothing); the item as changed is mirrored and announced ("work").
Status work_follows(core::Inner& core, const record::TaskRecord& task);

}  // namespace vok_orchestrate::admission
