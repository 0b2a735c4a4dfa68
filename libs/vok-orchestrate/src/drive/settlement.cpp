// Settlement of a driver's outcome (see settlement.hpp).
#include "vok_orchestrate/drive/settlement.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "vok_orchestrate/admit/admit.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/drive/steps.hpp"
#include "vok_orchestrate/record/tool_call.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/log.hpp"

namespace vok_orchestrate::core {

namespace {

using record::TaskState;

constexpr std::string_view kSettleTarget = "vok_orchestrate::orchestrator";

// The task's outputs go to its parent's agent, unless it is a step of a run.
void settle_outputs(Inner& core, const record::TaskRecord& done) {
  if (done.run || done.outputs.empty() || !done.parent) return;
  const auto parent = core.tasks().task(*done.parent);
  if (!parent) return;
  const auto from = core.agents().scope_of(done.owner);
  const auto to = core.agents().scope_of(parent->owner);
  if (!from || !to) return;
  std::vector<std::string> ids;
  for (const record::ArtifactRef& output : done.outputs) ids.push_back(output.id);
  if (auto shared = core.runs().share_artifacts(*from, *to, ids); !shared)
    vok_os::log::warn(kSettleTarget,
                      fmt::format("could not pass artifacts up: {}", shared.error().message()),
                      {{"task", done.id}});
}

// The chat to continue once a task has settled: its agent and thread.
struct SettleChat {
  std::string agent;
  std::optional<std::string> thread;
};

// The agent that delegated the task hears of its end: a chat it was handed off from keeps the
// result mail the task's end put in its inbox, and goes on (the chat answered); any other
// delegating agent gets a line once its own task has ended.
std::optional<SettleChat> settle_origin(Inner& core, const record::TaskRecord& done) {
  const record::origin::Agent* origin = done.origin.agent();
  if (!origin) return std::nullopt;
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
    (void)core.agents().update_agent(origin->agent, [](record::AgentRecord&) {});  // saves the mail
    return SettleChat{.agent = origin->agent, .thread = std::move(thread)};
  }
  if (active) return std::nullopt;
  const std::string& last = done.result ? *done.result : done.error ? *done.error : std::string();
  const std::string text = record::clip(
      fmt::format("Task {} ({}) is {}: {}", done.id, done.owner, record::as_str(done.state), last),
      600);
  (void)core.agents().update_agent(origin->agent, [&](record::AgentRecord& a) {
    a.inbox.push_back(record::Mail{.from = done.owner,
                                   .text = text,
                                   .context = {},
                                   .task = done.id,
                                   .at_ms = record::now_ms(),
                                   .thread = thread,
                                   .result = false});
  });
  return std::nullopt;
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
  // The agent's execution lock stays held until the end is written and announced: released
  // here, the agent's next task could start before this one had ended.
  stopped.held = std::move(outcome.held);
  return stopped;
}

Status settle(Inner& core, std::string_view task, Final outcome) {
  if (!record::is_finished(outcome.state)) return Steps{core}.finish(task, std::move(outcome));
  if (!core.tasks().task(task)) return {};  // left the running map: nothing to settle
  Final settled = with_stop(std::move(outcome), core.tasks().stop_reason(task));
  Status written = Steps{core}.finish(task, std::move(settled));
  if (const auto done = core.tasks().task(task); done && record::is_finished(done->state)) {
    settle_outputs(core, *done);
    const std::optional<SettleChat> chat = settle_origin(core, *done);
    // The work item the task served follows its end (once per end).
    if (auto followed = admission::work_follows(core, *done); !followed)
      vok_os::log::error(kSettleTarget, "could not update its work item",
                         {{"task", done->id}, {"error", followed.error().message()}});
    // The chat this task was handed off from, then the owner's own chat, may go on now.
    if (chat) core.chats().continue_chat(chat->agent, chat->thread);
    if (!done->conversation && !done->run && !done->submission)
      core.chats().continue_chat(done->owner, done->thread);
  }
  return written;
}

}  // namespace vok_orchestrate::core
