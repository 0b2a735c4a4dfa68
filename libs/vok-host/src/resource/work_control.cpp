// The person's hold on work through the router: answering a question a work item waits on,
// stopping what still runs of it, archiving it, marking one of its failures resolved, and
// cancelling or retrying one task.
//
// An answer names its question in one of three forms, told apart by the JSON type of "id"
// alone: an object with a "run" string (the item's automation run's question), a string (a
// pending question of one of the item's tasks) or a non-negative integer (an approval of the
// host's table, which must belong to the item's conversation). Each road checks that the
// question is the item's before it answers, and the feed hears one "approval_closed" with the
// "id" as the client sent it.
#include <chrono>
#include <set>
#include <utility>

#include "approvals.hpp"
#include "conversations.hpp"
#include "params.hpp"
#include "resource/orchestrated.hpp"
#include "resource/work_kinds.hpp"
#include "roles.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_host/feed.hpp"
#include "vok_interact/orchestration/control.hpp"
#include "vok_orchestrate/general/snapshot.hpp"
#include "vok_orchestrate/record/work_failure.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::resource {

namespace {

using vok_orchestrate::general::WorkEntry;
using vok_orchestrate::record::TaskState;
using vok_runtime::approval::ApprovalDecision;

// How long cancel_task waits for the task to stop before it answers that it is stopping.
constexpr std::chrono::milliseconds kCancelTaskWait{3000};

// The work item of "work", narrowed to the execution of "receipt" when that is a string;
// whether one was chosen.
struct FoundWork {
  WorkEntry entry;
  bool selected = false;
};
Result<FoundWork> find_work(const Roles& roles, const WorkHoldInput& input) {
  auto page = VOK_TRY(work_detail_of(roles, input.work));
  FoundWork found{.entry = std::move(page.entries.front()), .selected = false};
  if (input.receipt) {
    auto chosen = found.entry.select_conversation(*input.receipt);
    if (!chosen) return fail(chosen.error().message());
    found.selected = true;
  }
  return found;
}

std::optional<std::string> run_id_of(const WorkEntry& entry) {
  if (!entry.run || !(*entry.run)->is_object()) return std::nullopt;
  const vok_core::json::Value& run = **entry.run;
  const auto id = run.find("id");
  if (id == run.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// An automation run's question as an answer names it: the run, the question and its digest.
struct RunQuestion {
  std::optional<std::string> run;
  std::string question;
  std::string digest;
};
constexpr auto kRunQuestion = params::record<RunQuestion>(
    params::field("run", &RunQuestion::run), params::field("question", &RunQuestion::question),
    params::field("digest", &RunQuestion::digest));

// The answer's road; an error when `id` names none or the question is not the item's.
Status answer_work_question(const Context& x, const Call& call, const Roles& roles,
                            const WorkEntry& entry, const Value& id, ApprovalDecision decision) {
  const auto& set = x.agents().orchestrators();
  if (const RunQuestion asked = params::read(kRunQuestion, id); asked.run) {
    if (entry.item.run != *asked.run) return fail("that approval belongs to another work item");
    VOK_TRY(may_give(set, *x.engine->store(), asked.question, decision, call.by_owner));
    auto answered = roles.schedules().answer_automation_question(*asked.run, asked.question,
                                                                 asked.digest, decision);
    if (!answered) return fail(answered.error().message());
    x.feed->send(events::event_of(events::ApprovalClosed{.id = id}));
    return {};
  }
  if (id.is_string()) {
    const std::string question = id.get<std::string>();
    const auto task = std::ranges::find_if(entry.tasks, [&](const auto& t) {
      return t.question && t.question->id == question && !t.question->answer;
    });
    if (task == entry.tasks.end()) return fail("that approval is no longer pending");
    VOK_TRY(may_give(set, *x.engine->store(), question, decision, call.by_owner));
    auto answered = roles.team().answer_question(task->id, question, decision);
    if (!answered) return fail(answered.error().message());
    // Closed before the answer returns; the attention forwarder, which hears the
    // orchestrator's "answered" event later, closes it again, which a page takes as one.
    x.feed->send(events::event_of(events::ApprovalClosed{.id = id}));
    return {};
  }
  if (const auto number = params::count_of(id)) {
    // The table closes the approval it answers, which the feed hears once.
    VOK_TRY(x.approvals().may_answer(*number, decision, call.by_owner));
    return x.approvals().answer_in(*number, decision, entry.item.conversation);
  }
  return fail("which approval?");
}

// Stops what runs of the item: its automation run, its unfinished tasks (of the chosen
// execution's conversation when one was chosen), the turn running in its conversation, and
// General work whose turn has not started.
Status stop_work(const Context& x, const Roles& roles, const FoundWork& found) {
  const WorkEntry& entry = found.entry;
  std::set<std::string> conversations;
  for (const auto& r : entry.receipts) conversations.insert(r.conversation);
  if (conversations.size() > 1 && !found.selected) return fail("choose the execution to stop");
  if (const auto run = run_id_of(entry)) {
    auto cancelled = roles.admission().cancel_run(*run);
    if (!cancelled) return fail(cancelled.error().message());
  }
  const std::optional<std::string>& conversation = entry.item.conversation;
  for (const auto& task : entry.tasks) {
    if (task.state == TaskState::Done || task.state == TaskState::Failed ||
        task.state == TaskState::Cancelled)
      continue;
    if (found.selected && task.conversation != conversation) continue;
    auto cancelled = roles.team().control().cancel_and_wait(task.id, std::chrono::milliseconds(0));
    if (!cancelled) return fail(cancelled.error().message());
  }
  if (conversation)
    if (SharedConv conv = x.conversations.conv_of(*conversation); conv && conv->is_running())
      x.conversations.turns().cancel(conv);
  for (const auto& general : entry.general) {
    if (found.selected && general.receipt.conversation != conversation) continue;
    auto cancelled = roles.admission().cancel_unstarted(general.receipt.id);
    if (!cancelled) return fail(cancelled.error().message());
  }
  return {};
}

}  // namespace

Result<Value> work_answer_kind(const Context& x, const Call& call, const WorkHoldInput& input,
                               const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  const FoundWork found = VOK_TRY(find_work(roles, input));
  auto decision = vok_core::json::from_value<ApprovalDecision>(input.decision);
  if (!decision) return fail(decision.error().message());
  VOK_TRY(answer_work_question(x, call, roles, found.entry, input.id, *decision));
  return answers::done();
}

Result<Value> work_cancel_kind(const Context& x, const Call& call, const WorkHoldInput& input,
                               const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  const FoundWork found = VOK_TRY(find_work(roles, input));
  VOK_TRY(stop_work(x, roles, found));
  return answers::done();
}

Result<Value> work_archive_kind(const Context& x, const Call& call, const WorkMarkInput& input,
                                const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  auto archived = roles.admission().archive(kWorkUser, input.work, input.archived);
  if (!archived) return fail(archived.error().message());
  return answers::done();
}

Result<Value> work_resolve_kind(const Context& x, const Call& call, const WorkMarkInput& input,
                                const CancelToken& cancel) {
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  auto run = vok_core::json::from_value<vok_orchestrate::general::WorkRunRef>(input.run);
  if (!run) return fail(run.error().message());
  auto resolved =
      roles.admission().resolve_failure(kWorkUser, input.work, *run, input.digest, input.resolved);
  if (!resolved) return fail(resolved.error().message());
  return answers::done();
}

// cancel_task and retry_task: the person's control of one task, as the slash commands send it.
// A cancellation waits a short while for the task to stop; past it the task is still stopping.
Result<Value> task_control_kind(const Context& x, const Call& call, const TaskControlInput& input,
                                const CancelToken& cancel) {
  namespace control = vok_interact::orchestration;
  const Roles roles(VOK_TRY(resource_orchestrator(x, call, cancel)));
  std::string task = input.task;
  const bool cancelling = call.kind == OperationKind::CancelTask;
  control::Control request = cancelling
                                 ? control::Control(control::request::Cancel{std::move(task)})
                                 : control::Control(control::request::Retry{std::move(task)});
  auto done = control::control(roles.orchestrator(), std::move(request),
                               control::ControlLimits{.cancel_wait = kCancelTaskWait});
  if (!done) return std::unexpected(host_error(done.error()));
  return answers::of(
      kTaskStopping,
      TaskStopping{.stopping =
                       std::holds_alternative<control::ControlOutcome::Stopping>(done->kind)});
}

}  // namespace vok_host::resource
