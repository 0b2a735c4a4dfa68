// Settlement of a driver's outcome (see settlement.hpp).
#include "vok_orchestrate/drive/settlement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/drive/task_turn.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::core {

namespace {

using record::TaskState;

constexpr std::string_view kSettleTarget = "vok_orchestrate::orchestrator";

// The chat to continue once a task has settled: the chat it was handed off from.
struct SettleChat {
  std::string agent;
  std::optional<std::string> thread;
};

std::optional<SettleChat> settle_chat(Inner& core, const record::TaskRecord& done) {
  const record::origin::Agent* origin = done.origin.agent();
  if (!origin || !done.handoff_key) return std::nullopt;
  auto state = core.live().lock();
  const auto it = state->tasks.find(origin->task);
  if (it == state->tasks.end() || !threads::continues_chat(it->second.record)) return std::nullopt;
  return SettleChat{.agent = origin->agent, .thread = it->second.record.thread};
}

// How the wait for a cancelled task's pending changes ended: nothing to drain, drained, the
// task gone from the map or the program stopping during the pauses.
enum class Committed : std::uint8_t { clear, drained, gone, stopped };

// A cancelled task's turns may still hold changes: its token is drained (each turn under it
// aborted) until the drain succeeds, the pauses between 250 ms doubling up to 5 s, the task
// shown waiting meanwhile. A token the program's stop cancelled is no cancel of the task, and
// the stop ends the pauses: the changes and the task are left to the next start.
Committed settle_commit(Inner& core, std::string_view task) {
  const vok_os::sync::CancelToken stop = Loading{core}.stop_token();
  auto pause = kCommitPause;
  for (;;) {
    std::optional<vok_runtime::cancel::CancelToken> token;
    {
      auto state = core.live().lock();
      const auto it = state->tasks.find(std::string(task));
      if (it == state->tasks.end()) return Committed::gone;
      if (!awaits_drain(it->second)) return Committed::clear;
      token = it->second.cancel;
    }
    auto drained = token->wait_for_commit();
    if (drained) return Committed::drained;
    vok_os::log::error(kSettleTarget, "could not finish pending task changes",
                       {{"task", std::string(task)}, {"error", drained.error().message()}});
    core.tasks().queued(task, TaskState::Waiting, std::string(kFinishRetrying));
    if (stop.sleep_for(pause)) return Committed::stopped;
    pause = std::min(pause * 2, kCommitMostPause);
  }
}

}  // namespace

bool awaits_drain(const TaskRt& rt) {
  return rt.cancel.is_cancelled() && !(rt.stop && std::holds_alternative<stop::Shutdown>(*rt.stop));
}

Final with_stop(Final outcome, const std::optional<Stop>& stop) {
  if (!stop) return outcome;
  Final stopped;
  if (std::holds_alternative<stop::Cancel>(*stop))
    stopped = Final::cancelled("cancelled");
  else if (const auto* limit = std::get_if<stop::Limit>(&*stop))
    stopped = Final{.result = std::nullopt,
                    .error = fmt::format("budget exceeded: {}", limit->text),
                    .state = TaskState::Failed};
  else
    return outcome;
  // The replaced outcome goes, and with it the agent's execution lock it held.
  return stopped;
}

Status settle(Inner& core, std::string_view task, Final outcome,
              const std::function<void()>& after_pass) {
  if (!record::is_finished(outcome.state)) return Steps{core}.finish(task, std::move(outcome));
  std::optional<Status> settled;
  while (!settled) {
    const Committed passed = settle_commit(core, task);
    if (passed == Committed::gone) return {};  // left the running map: nothing to settle
    if (passed == Committed::stopped)
      return Steps{core}.finish(task, Final{.state = TaskState::Queued});
    if (after_pass) after_pass();
    // The stop is read in the record's own section (see settlement.hpp).
    settled = Steps{core}.finish_drained(task, outcome, passed == Committed::drained);
  }
  Status written = std::move(*settled);
  if (const auto done = core.tasks().task(task); done && record::is_finished(done->state)) {
    // The chat this task was handed off from, then the owner's own chat, may go on now.
    if (const auto chat = settle_chat(core, *done))
      core.chats().continue_chat(chat->agent, chat->thread);
    if (!done->conversation && !done->run && !done->submission)
      core.chats().continue_chat(done->owner, done->thread);
  }
  return written;
}

}  // namespace vok_orchestrate::core
