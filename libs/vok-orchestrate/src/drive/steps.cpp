// The driver's steps on a core: its waits before a turn and the outcome it settles (see
// drive/steps.hpp).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/settlement.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/scheduling/tick.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::core {

using record::TaskState;
using vok_os::sync::CancelToken;
using vok_os::sync::WaitError;

namespace {

constexpr std::string_view kStepsTarget = "vok_orchestrate::orchestrator";
constexpr std::uint64_t kPruneEveryFinishedTasks = 256;
// A suspended agent is looked at again at least this often.
constexpr auto kSuspensionCheck = std::chrono::milliseconds(250);

OrchError unknown_stepped_task(std::string_view id) {
  return OrchError(OrchError::UnknownTask{std::string(id)});
}

}  // namespace

// ---- final outcomes ----

namespace {

// The task's outputs go to its parent's agent, unless it is a step of a run.
void finish_outputs(Inner& core, const record::TaskRecord& done) {
  if (done.run || done.outputs.empty() || !done.parent) return;
  const auto parent = core.tasks().task(*done.parent);
  if (!parent) return;
  const auto from = core.agents().scope_of(done.owner);
  const auto to = core.agents().scope_of(parent->owner);
  if (!from || !to) return;
  std::vector<std::string> ids;
  for (const record::ArtifactRef& output : done.outputs) ids.push_back(output.id);
  if (auto shared = core.runs().share_artifacts(*from, *to, ids); !shared)
    vok_os::log::warn(kStepsTarget,
                      fmt::format("could not pass artifacts up: {}", shared.error().message()),
                      {{"task", done.id}});
}

// The agent that delegated the task hears of its end: a chat it was handed off from keeps the
// result mail the task's end put in its inbox (saved here), and any other delegating agent
// gets a line once its own task has ended.
void finish_origin(Inner& core, const record::TaskRecord& done) {
  const record::origin::Agent* origin = done.origin.agent();
  if (!origin) return;
  bool active = false;
  bool continues = false;
  std::optional<std::string> thread;
  {
    auto state = core.live().lock();
    if (auto it = state->tasks.find(origin->task); it != state->tasks.end()) {
      active = !record::is_finished(it->second.record.state);
      thread = it->second.record.thread;
      continues = done.handoff_key && threads::continues_chat(it->second.record);
    }
  }
  if (continues) {
    (void)core.agents().update_agent(origin->agent, [](record::AgentRecord&) {});  // the mail
    return;
  }
  if (active) return;
  // Only what the task answered (or why it failed) is cut, so the line always names the
  // task, its owner and its state whole.
  const std::string& last = done.result ? *done.result : done.error ? *done.error : std::string();
  const std::string text = fmt::format("Task {} ({}) is {}: {}", done.id, done.owner,
                                       record::as_str(done.state), record::clip(last, 600));
  (void)core.agents().update_agent(origin->agent, [&](record::AgentRecord& a) {
    a.inbox.push_back(record::Mail{.from = done.owner,
                                   .text = text,
                                   .context = {},
                                   .task = done.id,
                                   .at_ms = record::now_ms(),
                                   .thread = thread,
                                   .result = false});
  });
}

}  // namespace

Status Steps::finish(std::string_view id, Final outcome) {
  if (!record::is_finished(outcome.state)) {
    leave(id);
    return {};
  }
  return *finish_drained(id, outcome, true);
}

std::optional<Status> Steps::finish_drained(std::string_view id, Final& outcome, bool drained) {
  Final settled;
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return Status(std::unexpected(unknown_stepped_task(id)));
    TaskRt& rt = it->second;
    // A cancel that came after the caller's look at the token still has its turns' changes
    // to finish first; once past this look, the stop read here is the one the record gets.
    if (!drained && awaits_drain(rt)) return std::nullopt;
    settled = with_stop(std::move(outcome), rt.stop);
    record::settle(rt.record, settled.state, std::move(settled.result), std::move(settled.error),
                   record::now_ms());
    // In the same section: whoever looks next sees the end with the chat's result mail.
    const record::TaskRecord* from = nullptr;
    if (const auto* by = rt.record.origin.agent())
      if (const auto f = state->tasks.find(by->task); f != state->tasks.end())
        from = &f->second.record;
    if (auto mail = threads::result_mail(from, rt.record))
      if (auto to = state->agents.find(mail->first); to != state->agents.end()) {
        to->second.record.inbox.push_back(std::move(mail->second));
        bound_inbox(to->second.record.inbox, core_.inbox_);
      }
    copy.emplace(rt.record, ++rt.version);
  }
  const record::TaskRecord& done = copy->first;
  Status saved = core_.tasks().save_task(done, copy->second);
  // The turns of its attempts that have drained are let go.
  std::optional<vok_runtime::cancel::CancelToken> token;
  {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(std::string(id)); it != state->tasks.end())
      token = it->second.cancel;
  }
  if (token) token->release_drained_children();
  // Its owner, its parent's agent and the agent that delegated it follow its end.
  core_.settle_for_agent(done);
  finish_outputs(core_, done);
  finish_origin(core_, done);
  // A task that did not succeed takes everything it delegated with it; one that did leaves its
  // children running.
  if (done.state != TaskState::Done)
    for (const std::string& child : done.children) core_.tasks().cancel_tree(child, stop::Cancel{});
  core_.events().emit(event::kind::TaskFinished{
      .task = done.id,
      .state = done.state,
      .result = done.result ? std::optional(clip(*done.result, event::kind::kFinishedResult))
                            : std::nullopt,
      .error = done.error,
      .usage = done.usage,
      .run_ms = done.run_ms});
  // The work item the task served follows its end (once per end), the chat it reports to hears
  // of it and a scheduled run is counted on its schedule.
  if (auto followed = admission::work_follows(core_, done); !followed)
    vok_os::log::error(kStepsTarget, "could not update its work item",
                       {{"task", done.id}, {"error", followed.error().message()}});
  core_.chats().report_back(done);
  scheduling::run_ended(core_, done);
  // Only now is the task settled for whoever waits for it: its end, its agents, its parent's
  // files, its work item and its report are all written.
  {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(std::string(id));
        it != state->tasks.end() && record::is_finished(it->second.record.state))
      it->second.final_tx.send(true);
  }
  if (core_.finished_.fetch_add(1, std::memory_order_relaxed) % kPruneEveryFinishedTasks ==
      kPruneEveryFinishedTasks - 1) {
    if (auto pruned = core_.events().prune_events(); !pruned)
      vok_os::log::warn(kStepsTarget,
                        fmt::format("could not trim the event log: {}", pruned.error().message()));
  }
  return saved;  // the execution lock the outcome held goes with it
}

void Steps::leave(std::string_view id) {
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return;
    record::TaskRecord& r = it->second.record;
    record::put_back(r);
    copy.emplace(r, ++it->second.version);
  }
  (void)core_.tasks().save_task(copy->first, copy->second);  // a failure is logged there
  const std::string& owner = copy->first.owner;
  std::optional<record::AgentRecord> agent;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(owner);
    if (it != state->agents.end() && std::erase(it->second.record.running, std::string(id)) > 0) {
      record::AgentRecord& a = it->second.record;
      a.current_task = a.running.empty() ? std::nullopt : std::optional(a.running.front());
      a.updated_ms = record::now_ms();
      agent = a;
    }
  }
  if (agent) {
    core_.agents().save_agent(*agent);
    core_.agents().settle_agent_state(owner, false);
  }
  if (copy->first.state == record::TaskState::Queued)
    core_.events().emit(event::kind::TaskQueued{copy->first.id, "continues after a restart"});
}

// ---- the driver's waits ----

DependencyOutcome Steps::wait_dependency(std::string_view task, std::string_view dependency) {
  const CancelToken cancel = core_.tasks().cancel_token(task).sync();
  auto waited = core_.waits().wait_record(dependency, cancel);
  if (!waited) return std::move(waited).error();
  if (!*waited) return Cancelled{};
  return std::move(**waited);
}

SuspensionOutcome Steps::wait_suspension(std::string_view task, std::string_view agent) {
  std::optional<vok_os::sync::Watch<record::AgentState>::Receiver> agent_rx;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end()) return SuspensionOutcome::Changed;
    agent_rx.emplace(it->second.state_tx.subscribe());
  }
  CancelToken cancel = core_.tasks().cancel_token(task).sync();
  // A token cancelled before the race takes no part in it.
  if (cancel.cancelled()) cancel = CancelToken::never();
  const auto deadline = vok_os::sync::Clock::now() + kSuspensionCheck;
  for (;;) {
    const bool resumed = agent_rx->borrow_and_update() != record::AgentState::Suspended;
    // Both there at this look: a random bit decides, as neither side has priority.
    if (cancel.cancelled() && (!resumed || cancellation_first()))
      return SuspensionOutcome::Cancelled;
    if (resumed) return SuspensionOutcome::Changed;
    auto changed = agent_rx->changed_until(cancel, deadline);
    if (changed) continue;
    switch (changed.error()) {
      case WaitError::cancelled:
        continue;  // looked at again beside the agent's state
      case WaitError::timed_out:
        return SuspensionOutcome::Time;
      default:
        return SuspensionOutcome::Changed;  // the state's sender is gone
    }
  }
}

}  // namespace vok_orchestrate::core
