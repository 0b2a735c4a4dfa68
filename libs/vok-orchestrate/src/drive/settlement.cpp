// Settlement of a driver's outcome (see settlement.hpp).
#include "vok_orchestrate/drive/settlement.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/threads/threads.hpp"

namespace vok_orchestrate::core {

namespace {

using record::TaskState;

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

}  // namespace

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

Status settle(Inner& core, std::string_view task, Final outcome) {
  if (!record::is_finished(outcome.state)) return Steps{core}.finish(task, std::move(outcome));
  if (!core.tasks().task(task)) return {};  // left the running map: nothing to settle
  Final settled = with_stop(std::move(outcome), core.tasks().stop_reason(task));
  Status written = Steps{core}.finish(task, std::move(settled));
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
