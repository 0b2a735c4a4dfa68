// The task driver (see driver.hpp).
#include "vok_orchestrate/drive/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "vok_core/json/value.hpp"
#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/selection.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/drive/turn_tools.hpp"
#include "vok_orchestrate/record/approvals.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::core {

namespace {

using record::TaskState;
using vok_os::sync::CancelToken;

constexpr std::string_view kDriverTarget = "vok_orchestrate::orchestrator";
constexpr std::uint64_t kDriverMost = std::numeric_limits<std::uint64_t>::max();

Final driver_failed(std::string reason) {
  return Final{.result = std::nullopt, .error = std::move(reason), .state = TaskState::Failed};
}

// The models of the task's lane: a thread's own lane, else the owner's models, made again when
// they are no longer current.
Result<SharedModels> driver_models(Inner& core, const std::string& task, const std::string& owner,
                                   const CancelToken& cancel) {
  std::optional<SharedModels> models;
  std::optional<spec::AgentSpec> spec;
  std::uint64_t version = 0;
  bool program = false;
  {
    auto state = core.live().lock();
    auto it = state->agents.find(owner);
    if (it == state->agents.end())
      return std::unexpected(OrchError(OrchError::UnknownAgent{owner}));
    models = it->second.models;
    spec = it->second.record.spec;
    version = it->second.model_version;
    program = it->second.record.on_program();
  }
  const auto& resolver = core.agents().models();
  if (auto thread = core.tasks().task_thread(task);
      thread && core.tasks().task_lane(task) != "default") {
    if (program)
      return std::unexpected(OrchError::not_allowed(
          fmt::format("{} runs on an agent program, one conversation", owner)));
    if (!resolver) return std::unexpected(OrchError(OrchError::UnknownAgent{owner}));
    std::string lane = thread_lane(core.project(), owner, *thread);
    auto resolved = VOK_TRY(resolver->resolve(lane, spec->model, cancel));
    // The thread's own session is heard as the agent's is.
    listen_to_session(core, resolved, owner);
    auto state = core.live().lock();
    if (auto it = state->agents.find(owner); it != state->agents.end())
      it->second.open_threads.insert(std::move(lane));
    return resolved;
  }
  // Admitted work runs on the models its admission chose, in a lane of its own.
  std::optional<record::TaskRecord> record = core.tasks().task(task);
  if (!record) return std::unexpected(OrchError(OrchError::UnknownTask{task}));
  if (auto submission = VOK_TRY(admission::task_submission(core, *record))) {
    if (!resolver) return std::unexpected(OrchError::not_allowed(std::string(kUnavailableModel)));
    const std::string lane = submission_lane(core.project(), submission->receipt, task);
    auto resolved = VOK_TRY(resolver->resolve(lane, submission->receipt.model, cancel));
    if (resolver->selection_spec(*resolved) != submission->receipt.model) {
      resolver->close(lane, cancel);
      return std::unexpected(OrchError::not_allowed(std::string(kUnavailableModel)));
    }
    if (record->run) VOK_TRY(require_host_tools(*resolved));
    return resolved;
  }
  const bool current =
      models && (!resolver || (resolver->is_current(**models) &&
                               (spec->model || resolver->default_version() == version)));
  if (current) return *models;
  if (!resolver) return std::unexpected(OrchError(OrchError::UnknownAgent{owner}));
  if (models && (*models)->session) resolver->close(agent_lane(core.project(), owner), cancel);
  {
    auto creating = core.owners().creation_lock().lock(cancel);
    if (!creating) return std::unexpected(OrchError::not_allowed("cancelled"));
    VOK_TRY(core.agents().spawn_record(*spec, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, cancel));
  }
  auto state = core.live().lock();
  auto it = state->agents.find(owner);
  if (it == state->agents.end() || !it->second.models)
    return std::unexpected(OrchError(OrchError::UnknownAgent{owner}));
  return *it->second.models;
}

// Closes a thread task's lane after its attempt.
void driver_close_thread(Inner& core, const std::string& task, const std::string& owner) {
  if (core.tasks().task_lane(task) == "default") return;
  if (const auto thread = core.tasks().task_thread(task))
    core.chats().close_thread_models(owner, *thread);
}

// Takes the account's and the orchestrator's slots into the task's `slots`; false when the
// task was cancelled while it waited.
bool driver_capacity(Inner& core, const std::string& task, const AgentModels& models,
                     const CancelToken& cancel) {
  std::shared_ptr<vok_os::sync::Mutex<Slots>> slots;
  {
    auto state = core.live().lock();
    auto it = state->tasks.find(task);
    if (it == state->tasks.end()) return false;
    slots = it->second.slots;
  }
  auto held = slots->lock(CancelToken::never());
  if (!held) return false;
  vok_os::sync::Semaphore account = core.waits().account_slots(models.account);
  std::optional<vok_os::sync::Semaphore::Permit> account_permit;
  if (auto got = account.try_acquire()) {
    account_permit.emplace(std::move(*got));
  } else {
    const std::size_t n = std::max<std::size_t>(
        core.agents().models() ? core.agents().models()->capacity_of(models.account).max_concurrent
                               : core.waits().running_limit(),
        1);
    core.tasks().queued(
        task, TaskState::Queued,
        fmt::format("capacity: {} has {} of {} slots in use", models.account, n, n));
    account_permit = acquire_permit(cancel, account);
    if (!account_permit) return false;
  }
  std::optional<vok_os::sync::Semaphore::Permit> capacity_permit;
  if (auto got = core.waits().capacity().try_acquire()) {
    capacity_permit.emplace(std::move(*got));
  } else {
    core.tasks().queued(
        task, TaskState::Queued,
        fmt::format("capacity: {} tasks running, the limit", core.waits().running_limit()));
    capacity_permit = acquire_permit(cancel, core.waits().capacity());
    if (!capacity_permit) return false;
  }
  (*held)->account_permit.reset();
  (*held)->account_permit.emplace(std::move(*account_permit));
  (*held)->capacity_permit.reset();
  (*held)->capacity_permit.emplace(std::move(*capacity_permit));
  (*held)->account = models.account;
  return true;
}

// Whether the task's last wait ended for its agent's suspension: such a task is not ended but
// waits for its agent in the next pass.
bool driver_suspended(const Inner& core, const std::string& task) {
  const auto why = core.tasks().stop_reason(task);
  return why && std::holds_alternative<stop::Suspend>(*why);
}

// A task whose wait for the tasks it runs after its agent's suspension cut short waits for the
// agent, then takes its wait up again; an outcome when the driver must end instead.
std::optional<Final> driver_after_suspended(Inner& core, const std::string& task,
                                            const std::string& owner) {
  for (;;) {
    if (!driver_suspended(core, task)) return stopped_before_start(core, task);
    const auto agent_state = core.agents().agent_state(owner);
    if (agent_state == record::AgentState::Terminated || !agent_state)
      return Final::cancelled("the agent was terminated");
    if (agent_state != record::AgentState::Suspended) {
      (void)Steps{core}.clear_suspend(task);
      return std::nullopt;
    }
    core.tasks().queued(task, TaskState::Suspended, fmt::format("agent {} is suspended", owner));
    (void)Steps{core}.wait_suspension(task, owner);
    if (core.stopping()) return Final{.state = TaskState::Queued};
  }
}

// Waits for the tasks this one runs after; an outcome when the driver must end.
std::optional<Final> driver_after(Inner& core, const std::string& task, const std::string& owner,
                                  const std::vector<std::string>& after) {
  if (after.empty()) return std::nullopt;
  std::string ids;
  for (const std::string& id : after) ids += (ids.empty() ? "" : ", ") + id;
  core.tasks().queued(task, TaskState::Pending, fmt::format("tasks {}", ids));
  for (const std::string& id : after) {
    DependencyOutcome got = Steps{core}.wait_dependency(task, id);
    while (std::holds_alternative<Cancelled>(got)) {
      if (auto ended = driver_after_suspended(core, task, owner)) return ended;
      core.tasks().queued(task, TaskState::Pending, fmt::format("tasks {}", ids));
      got = Steps{core}.wait_dependency(task, id);
    }
    if (const auto* error = std::get_if<OrchError>(&got)) return driver_failed(error->message());
    const auto& done = std::get<record::TaskRecord>(got);
    if (done.state != TaskState::Done)
      return driver_failed(fmt::format("task {}, which this task runs after, is {}", id,
                                       record::as_str(done.state)));
  }
  return std::nullopt;
}

// Waits while the task's question has no answer; false when cancelled first.
bool driver_answer(Inner& core, const std::string& task) {
  std::optional<vok_os::sync::Watch<std::uint64_t>::Receiver> wake;
  for (;;) {
    CancelToken cancel;
    {
      auto state = core.live().lock();
      auto it = state->tasks.find(task);
      if (it == state->tasks.end()) return true;
      const auto& question = it->second.record.question;
      if (!question || question->answer) return true;
      if (!wake) wake.emplace(it->second.wake.subscribe());
      cancel = it->second.cancel.sync();
    }
    (void)wake->borrow_and_update();
    {
      // Answered between the look and the subscription: the change is already seen.
      auto state = core.live().lock();
      auto it = state->tasks.find(task);
      if (it == state->tasks.end()) return true;
      const auto& question = it->second.record.question;
      if (!question || question->answer) return true;
    }
    if (!wake->changed(cancel)) return false;
  }
}

// A to D: the tasks it runs after, the recovering flag, an open question's answer and a stored
// retry time; an outcome when the driver must end.
std::optional<Final> driver_before(Inner& core, const std::string& task, const std::string& owner,
                                   const std::vector<std::string>& after, bool& recovering) {
  if (auto ended = driver_after(core, task, owner, after)) return ended;
  recovering = Loading{core}.take_recovering(task);
  // A suspension of the agent drops the question, as it does for a running attempt: the
  // resumed task's turn asks again.
  if (!driver_answer(core, task)) {
    if (!driver_suspended(core, task)) return stopped_before_start(core, task);
    (void)core.tasks().update_task(task, [](record::TaskRecord& r) {
      r.state = TaskState::Suspended;
      r.question.reset();
    });
  }
  // A stored retry time, which a suspension holds until the agent is resumed.
  if (!Steps{core}.wait_to_retry(task) && !driver_suspended(core, task))
    return stopped_before_start(core, task);
  return std::nullopt;
}

// F: a retryable failure is tried again after its delay, the agent's lock let go meanwhile; an
// outcome when the driver must end (no attempts left, or stopped while it waited).
std::optional<Final> driver_retry(Inner& core, const std::string& task, std::string error,
                                  std::optional<ExecutionGuard>& guard) {
  std::uint32_t attempts = 0;
  std::uint32_t most = 1;
  std::optional<std::uint64_t> delay_ms;
  {
    auto state = core.live().lock();
    if (auto it = state->tasks.find(task); it != state->tasks.end()) {
      attempts = it->second.record.attempts;
      most = it->second.record.max_attempts;
      delay_ms = it->second.record.retry_delay_ms;
    }
  }
  if (attempts >= most) return Final::holding(driver_failed(std::move(error)), std::move(*guard));
  guard.reset();  // other work of the agent may run during the delay
  const std::uint64_t delay = retry_delay(attempts, delay_ms);
  core.events().emit(event::kind::TaskRetry{
      .task = task, .attempt = attempts + 1, .error = record::clip(error, 300), .delay_ms = delay});
  if (delay >= record::kStoredRetryWaitMs) {
    const std::uint64_t now = record::now_ms();
    (void)core.tasks().update_task(task, [&](record::TaskRecord& r) {
      r.retry_at_ms = now > kDriverMost - delay ? kDriverMost : now + delay;
    });
    if (!Steps{core}.wait_to_retry(task) && !driver_suspended(core, task))
      return stopped_before_start(core, task);
  } else if (core.tasks().cancel_token(task).sync().sleep_for(std::chrono::milliseconds(delay)) &&
             !driver_suspended(core, task)) {
    return stopped_before_start(core, task);
  }
  return std::nullopt;
}

}  // namespace

std::string submission_lane(std::string_view project, const admission::WorkReceipt& receipt,
                            std::string_view task) {
  const std::string& work = receipt.parent ? receipt.conversation : receipt.work;
  return fmt::format("{}/work/{}/{}", project, work, task);
}

void close_submission_lane(Inner& core, std::string_view task) {
  const std::optional<record::TaskRecord> record = core.tasks().task(task);
  if (!record || !record->submission) return;
  // What the per-agent services lent the work's turns goes with the work.
  if (const auto owner = core.agents().agent(record->owner))
    core.chats().release_owner(per_agent_owner(core, *record, *owner));
  const auto& resolver = core.agents().models();
  if (!resolver) return;
  auto submission = admission::task_submission(core, *record);
  if (!submission) {
    vok_os::log::error(kDriverTarget, "could not find the model lane to close",
                       {{"task", std::string(task)}, {"error", submission.error().message()}});
    return;
  }
  if (!*submission) return;
  resolver->close(submission_lane(core.project(), (*submission)->receipt, task),
                  CancelToken::never());
}

void release_capacity(Inner& core, std::string_view task) {
  std::shared_ptr<vok_os::sync::Mutex<Slots>> slots;
  {
    auto state = core.live().lock();
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end()) return;
    it->second.waiting_for.clear();
    slots = it->second.slots;
  }
  auto held = slots->lock(CancelToken::never());
  if (!held) return;
  (*held)->account_permit.reset();
  (*held)->capacity_permit.reset();
}

Final drive(Inner& core, std::string_view task_id, const AttemptOptions& options) {
  const std::string task(task_id);
  std::string owner;
  std::vector<std::string> after;
  {
    auto state = core.live().lock();
    auto it = state->tasks.find(task);
    if (it == state->tasks.end()) return driver_failed(fmt::format("no task `{}`", task));
    owner = it->second.record.owner;
    after = it->second.record.after;
  }

  // A to D: what the task waits for once.
  bool recovering = false;
  if (auto ended = driver_before(core, task, owner, after, recovering)) return std::move(*ended);

  // E. The passes.
  for (;;) {
    // A cancelled task ends here.
    if (auto why = core.tasks().stop_reason(task);
        why && std::holds_alternative<stop::Cancel>(*why))
      return Final::cancelled("cancelled");

    // The agent's state.
    const auto agent_state = core.agents().agent_state(owner);
    if (agent_state == record::AgentState::Suspended) {
      core.tasks().queued(task, TaskState::Suspended, fmt::format("agent {} is suspended", owner));
      (void)Steps{core}.wait_suspension(task, owner);
      // The program's stop does not wait for a resume: the task stays suspended for the next
      // start (its cancel token may have fired long before, for the suspension).
      if (core.stopping()) return Final{.state = TaskState::Queued};
      continue;
    }
    if (agent_state == record::AgentState::Terminated || !agent_state)
      return Final::cancelled("the agent was terminated");

    // A suspension that ended: the task continues its cut-off work, once the retry time a
    // suspension interrupted has come.
    if (Steps{core}.clear_suspend(task)) {
      recovering = true;
      if (!Steps{core}.wait_to_retry(task)) {
        if (driver_suspended(core, task)) continue;
        return stopped_before_start(core, task);
      }
    }

    // The agent's execution lock.
    auto lock = core.owners().agent_execution_lock(owner, core.tasks().task_lane(task));
    if (!lock) return driver_failed(lock.error().message());
    const CancelToken cancel = core.tasks().cancel_token(task).sync();
    std::optional<ExecutionGuard> guard;
    if (auto got = (*lock)->try_lock()) {
      guard.emplace(std::move(*got));
    } else {
      core.tasks().queued(task, TaskState::Queued, fmt::format("agent {} is busy", owner));
      auto waited = (*lock)->lock(cancel);
      if (!waited) {
        if (driver_suspended(core, task)) continue;
        return stopped_before_start(core, task);
      }
      guard.emplace(std::move(*waited));
    }
    if (const auto now = core.agents().agent_state(owner);
        now == record::AgentState::Suspended || now == record::AgentState::Terminated)
      continue;  // the guard goes with this pass

    // The lane's models.
    auto models = driver_models(core, task, owner, cancel);
    if (!models) {
      // A failure of a wait the task's stop cut short ends as that stop says.
      if (cancel.cancelled()) {
        if (driver_suspended(core, task)) continue;  // the guard goes with this pass
        return Final::holding(stopped_before_start(core, task), std::move(*guard));
      }
      return Final::holding(driver_failed(models.error().message()), std::move(*guard));
    }

    // Capacity.
    if (!driver_capacity(core, task, **models, cancel)) {
      driver_close_thread(core, task, owner);
      if (driver_suspended(core, task)) continue;  // the guard goes with this pass
      return Final::holding(stopped_before_start(core, task), std::move(*guard));
    }

    // The process, or this orchestrator, is stopping: the task waits for the next start.
    if (core.stopping()) {
      release_capacity(core, task);
      driver_close_thread(core, task, owner);
      return Final::holding(Final{.state = TaskState::Queued}, std::move(*guard));
    }

    // The attempt.
    Attempt outcome = run_attempt(core, task, owner, *models, recovering, options);
    driver_close_thread(core, task, owner);
    const auto* stopped = std::get_if<attempt::Stopped>(&outcome);
    if (!(stopped && std::holds_alternative<stop::Shutdown>(stopped->stop)))
      (void)core.tasks().update_task(task, record::clear_carried_decisions);
    release_capacity(core, task);

    // What the attempt's outcome means.
    if (auto* a = std::get_if<attempt::Answered>(&outcome))
      return Final::holding(Final{.result = std::move(a->answer), .state = TaskState::Done},
                            std::move(*guard));
    if (auto* f = std::get_if<attempt::FailedWithAnswer>(&outcome))
      return Final::holding(Final{.result = std::move(f->answer),
                                  .error = std::move(f->error),
                                  .state = TaskState::Failed},
                            std::move(*guard));
    if (stopped) {
      if (std::holds_alternative<stop::Cancel>(stopped->stop))
        return Final::holding(Final::cancelled("cancelled"), std::move(*guard));
      if (std::holds_alternative<stop::Suspend>(stopped->stop)) {
        (void)core.tasks().update_task(task, [](record::TaskRecord& r) {
          r.state = TaskState::Suspended;
          r.question.reset();
        });
        continue;  // the guard goes with this pass
      }
      if (const auto* limit = std::get_if<stop::Limit>(&stopped->stop))
        return Final::holding(driver_failed(fmt::format("budget exceeded: {}", limit->text)),
                              std::move(*guard));
      return Final::holding(Final{.state = TaskState::Queued}, std::move(*guard));
    }
    if (auto* f = std::get_if<attempt::Failed>(&outcome))
      return Final::holding(driver_failed(std::move(f->error)), std::move(*guard));

    // F. A retry.
    if (auto ended = driver_retry(core, task, std::get<attempt::Retry>(outcome).error, guard))
      return std::move(*ended);
    recovering = true;
  }
}

}  // namespace vok_orchestrate::core
