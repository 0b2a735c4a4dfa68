// The lanes a task uses and the mode its turns run in; see inner.hpp.
#include <utility>

#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_orchestrate::core {

namespace {

constexpr std::string_view kLanesTarget = "vok_orchestrate::orchestrator";

}  // namespace

// Joins the two with a slash, so project "p" and agent "a" give "p/a"; neither part is checked or
// escaped.
std::string agent_lane(std::string_view project, std::string_view agent) {
  return std::string(project) + "/" + std::string(agent);
}

// An unknown id gets "default", the same as a task with no lane of its own. The task and its owner
// are read under one hold of the state lock, so both come from the same moment.
std::string Tasks::task_lane(std::string_view id) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(id));
  if (it == state->tasks.end()) return "default";
  const record::TaskRecord& task = it->second.record;
  // Stays empty when the owner is not listed or has no session; a task's thread then never equals
  // it.
  std::optional<std::string> session;
  if (auto agent = state->agents.find(task.owner); agent != state->agents.end())
    session = agent->second.record.session;
  // With thread "t1", an owner whose session is "t1" gives "default", while session "t2" or none
  // gives "thread/t1".
  if (!task.conversation && !task.run && !task.submission && task.thread)
    return task.thread == session ? "default" : "thread/" + *task.thread;
  return "default";
}

// Falls back to Manual whenever a link to a chat cannot be confirmed. The task lookups take the
// state lock themselves and return copies.
vok_core::ExecutionMode task_mode(const Inner& core, const record::TaskRecord& task,
                                  const record::AgentRecord& owner,
                                  vok_core::ExecutionMode session_mode) {
  using vok_core::ExecutionMode;
  // Tested first, so it wins over `session_mode` even for the agent's own chat turn.
  if (owner.on_program()) return ExecutionMode::Manual;
  if (task.own_chat_turn()) return session_mode;
  const bool external = task.origin.is_external();
  // A continuation takes `session_mode` only if the task it continues still exists, has the same
  // owner and was a turn of the same chat.
  if (external && task.continues) {
    std::optional<record::TaskRecord> continued = core.tasks().task(*task.continues);
    if (!continued || continued->owner != task.owner || !continued->own_chat_turn() ||
        threads::turn_chat(*continued, owner) != threads::turn_chat(task, owner))
      return ExecutionMode::Manual;
    return session_mode;
  }
  // Here the mode comes from the record of the chat reported to, not from `session_mode`.
  if (task.later && external && task.work && task.report_to) {
    std::optional<record::TaskRecord> work = core.tasks().task(*task.work);
    if (!work || work->owner != task.owner || !work->own_chat_turn() ||
        threads::turn_chat(*work, owner) != task.report_to)
      return ExecutionMode::Manual;
    // Opened by its exact id in this project: a prefix of another chat, or another project's
    // chat, never decides how this work runs.
    auto opened = vok_runtime::session::open(*core.engine(), *task.report_to);
    std::string error;
    if (!opened)
      error = opened.error().message();
    else if (!*opened || (*opened)->record.id.str() != *task.report_to ||
             (*opened)->record.project.str() != core.project())
      error = "no such chat in this project";
    else
      return (*opened)->record.execution_mode;
    vok_os::log::warn(kLanesTarget, "could not read the chat's mode; its work asks",
                      {{"chat", *task.report_to}, {"error", error}});
    return ExecutionMode::Manual;
  }
  return ExecutionMode::Manual;
}

Sweeper Waits::spawn_sweeper(std::chrono::nanoseconds period) {
  vok_os::sync::CancelToken stop;
  std::weak_ptr<Inner> weak = core_.weak_from_this();
  std::thread thread([stop, weak = std::move(weak), period] {
    // Sleeps before the first sweep; a true result ends the thread.
    while (!stop.sleep_for(period)) {
      // The strong handle lasts one round, so the sleeping thread does not keep the orchestrator
      // alive.
      Handle core = weak.lock();
      if (!core) return;                                         // the orchestrator is gone
      if (core->models_) (void)core->models_->sweep_idle(stop);  // the count is not needed
    }
  });
  return Sweeper(std::move(stop), std::move(thread));
}

}  // namespace vok_orchestrate::core
