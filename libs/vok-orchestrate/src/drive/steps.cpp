// The driver's steps on a core: its waits before a turn and the outcome it settles (see
// drive/steps.hpp).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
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

Status Steps::finish(std::string_view id, Final outcome) {
  if (!record::is_finished(outcome.state)) {
    leave(id);
    return {};
  }
  std::optional<std::pair<record::TaskRecord, std::uint64_t>> copy;
  std::vector<std::string> orphans;  // what a cut-short attempt waited for and no one took up
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(id));
    if (it == state->tasks.end()) return std::unexpected(unknown_stepped_task(id));
    TaskRt& rt = it->second;
    for (const std::string& child : rt.awaited)
      if (!rt.taken.contains(child))
        if (auto c = state->tasks.find(child);
            c != state->tasks.end() && record::is_unfinished(c->second.record.state))
          orphans.push_back(child);
    record::settle(rt.record, outcome.state, std::move(outcome.result), std::move(outcome.error),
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
    rt.final_tx.send(true);
  }
  const record::TaskRecord& done = copy->first;
  Status saved = core_.tasks().save_task(done, copy->second);
  core_.events().emit(event::kind::TaskFinished{
      .task = done.id,
      .state = done.state,
      .result = done.result ? std::optional(clip(*done.result, event::kind::kFinishedResult))
                            : std::nullopt,
      .error = done.error,
      .usage = done.usage,
      .run_ms = done.run_ms});
  // A task that did not succeed takes everything it delegated with it; one that did closes
  // what a cut-short attempt waited for and no later one took up, so that nothing left over
  // still asks the person or runs its change.
  for (const std::string& child : done.state != TaskState::Done ? done.children : orphans)
    core_.tasks().cancel_tree(child, stop::Cancel{});
  core_.settle_for_agent(done);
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
  // A task put back to wait for the person's answer stays its agent's work: the agent waits.
  if (record::asks_the_person(copy->first)) {
    core_.agents().settle_agent_state(owner, false);
    return;
  }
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
  // Nothing is announced here: the start that continues the task says that it continues
  // after a restart, once, whether this process stopped or was killed.
}

// ---- the driver's waits ----

DependencyOutcome Steps::wait_dependency(std::string_view task, std::string_view dependency) {
  const CancelToken cancel = core_.tasks().cancel_token(task);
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
  CancelToken cancel = core_.tasks().cancel_token(task);
  // A token cancelled before the race takes no part in it.
  if (cancel.cancelled()) cancel = CancelToken::never();
  const auto deadline = vok_os::sync::Clock::now() + kSuspensionCheck;
  while (agent_rx->borrow_and_update() == record::AgentState::Suspended) {
    auto changed = agent_rx->changed_until(cancel, deadline);
    if (changed) continue;
    switch (changed.error()) {
      case WaitError::cancelled:
        return SuspensionOutcome::Cancelled;
      case WaitError::timed_out:
        return SuspensionOutcome::Time;
      default:
        return SuspensionOutcome::Changed;  // the state's sender is gone
    }
  }
  return SuspensionOutcome::Changed;
}

}  // namespace vok_orchestrate::core
