// Task threads, chat lanes, chat waits and the report of a finished task to the chat that
// asked for it; see inner.hpp.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::AgentRecord;
using record::TaskRecord;
using record::TaskState;

namespace {

constexpr std::string_view kThreadsTarget = "vok_orchestrate::orchestrator::threads";

}  // namespace

std::optional<std::string> Inner::record_thread(const TaskRecord& task,
                                                const std::optional<std::string>& session) {
  if (task.conversation || task.run || task.submission || !task.thread) return std::nullopt;
  if (task.thread == session) return std::nullopt;
  return task.thread;
}

std::optional<std::string> Inner::task_thread(std::string_view task) const {
  auto state = lock();
  auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return std::nullopt;
  std::optional<std::string> session;
  if (auto owner = state->agents.find(it->second.record.owner); owner != state->agents.end())
    session = owner->second.record.session;
  return record_thread(it->second.record, session);
}

std::string Inner::thread_lane(std::string_view project, std::string_view agent,
                               std::string_view thread) {
  return fmt::format("{}/{}/thread/{}", project, agent, thread);
}

std::optional<std::string> Inner::chat_of_turn(std::string_view task) const {
  auto state = lock();
  auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return std::nullopt;
  auto owner = state->agents.find(it->second.record.owner);
  if (owner == state->agents.end()) return std::nullopt;
  if (it->second.record.thread) return it->second.record.thread;
  return owner->second.record.session;
}

Status Inner::check_thread(const AgentRecord& agent, std::string_view conversation) const {
  if (agent.on_program())
    return std::unexpected(OrchError::not_allowed(
        fmt::format("{} runs on an agent program, one conversation", agent.name)));
  const auto stored = VOK_TRY(store().sessions().get(conversation));
  if (stored) {
    const auto chat = VOK_TRY(json::from_value<vok_runtime::session::SessionRecord>(*stored));
    if (chat.project.str() == agent.scope && !chat.work_item && !chat.execution_managed &&
        !chat.execution_scope)
      return {};
  }
  return std::unexpected(
      OrchError::not_allowed(fmt::format("that conversation is not one of {}'s", agent.name)));
}

Result<std::string> Inner::conversation_root(const State& state, std::string_view task) {
  std::string at(task);
  for (std::size_t steps = 0;; ++steps) {
    auto it = state.tasks.find(at);
    if (it == state.tasks.end()) return std::unexpected(OrchError(OrchError::UnknownTask{at}));
    const TaskRecord& r = it->second.record;
    std::string next;
    if (const auto* by = r.origin.agent())
      next = by->task;
    else if (!r.continues || *r.continues == at)
      return at;
    else
      next = *r.continues;
    if (steps >= state.tasks.size())
      return std::unexpected(OrchError::not_allowed("cyclic conversation origin"));
    at = std::move(next);
  }
}

// ---- the person's threads with an agent ----

Result<std::string> Inner::start_thread(std::string_view agent) {
  const std::optional<AgentRecord> found = this->agent(agent);
  if (!found) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
  if (found->state == record::AgentState::Terminated)
    return std::unexpected(OrchError(OrchError::Terminated{found->name}));
  if (found->spec.model && worker::parse_spec(*found->spec.model))
    return std::unexpected(OrchError::not_allowed(
        fmt::format("{} runs on an agent program, one conversation", found->name)));
  auto started =
      vok_runtime::session::Session::start(*claimant_.engine, vok_core::ProjectId(found->scope));
  if (!started) return std::unexpected(OrchError(std::move(started.error())));
  return started->record.id.str();
}

Result<bool> Inner::message_thread(std::string from, std::string agent,
                                   std::optional<std::string> thread, std::string text,
                                   std::string context) {
  VOK_TRY(require_agent_control(agent));
  if (thread) {
    const std::optional<AgentRecord> found = this->agent(agent);
    if (!found) return std::unexpected(OrchError(OrchError::UnknownAgent{agent}));
    VOK_TRY(check_thread(*found, *thread));
  }
  return send_with_context(Letter{.from = std::move(from),
                                  .to = std::move(agent),
                                  .text = std::move(text),
                                  .task = std::nullopt,
                                  .context = std::move(context),
                                  .thread = std::move(thread)});
}

// ---- chat waits ----

void Inner::add_chat_wait(std::string task, std::string conversation) {
  std::lock_guard held(chat_waits_mutex_);
  chat_waits_.emplace_back(std::move(task), std::move(conversation));
}

void Inner::took(const TaskRecord& task, std::string_view conversation) {
  const bool answered = (task.state == TaskState::Done && task.result) ||
                        (task.state == TaskState::Failed && task.error);
  if (task.report_to != conversation || !answered) return;
  (void)update_task(task.id, [](TaskRecord& r) { r.reported = true; });
}

void Inner::end_chat_wait(const std::string& task, const std::string& conversation, bool took) {
  {
    std::lock_guard held(chat_waits_mutex_);
    const auto it = std::ranges::find(chat_waits_, std::pair{task, conversation});
    if (it != chat_waits_.end()) chat_waits_.erase(it);
  }
  if (took) return;
  // Released before the state mutex is taken.
  if (auto now = this->task(task); now && record::is_finished(now->state))
    report_back(std::move(*now));
}

// ---- report back ----

void Inner::report_back(TaskRecord task) {
  if (!task.report_to || (task.state != TaskState::Done && task.state != TaskState::Failed)) return;
  if (task.reported) return;
  {
    std::lock_guard held(chat_waits_mutex_);
    if (std::ranges::find(chat_waits_, std::pair{task.id, *task.report_to}) != chat_waits_.end())
      return;  // the waiting chat turn takes the result itself
  }
  {
    // A waiting turn that took the result marked it reported before it let go of its wait:
    // the copy given here may be older than that.
    auto state = lock();
    const auto it = state->tasks.find(task.id);
    if (it != state->tasks.end() && it->second.record.reported) return;
  }
  const bool done = task.state == TaskState::Done;
  std::string text = (done ? task.result : task.error).value_or("");
  bool ok = done;
  if (done && task.reply && vok_core::text::trim_white_space(text).empty()) {
    text = "It finished without an answer.";
    ok = false;
  }
  vok_runtime::session::Post post = vok_runtime::session::Post::create(
      task.owner, clip(task.objective, 80), vok_store::scrub::scrub(text), ok);
  // The task's id names the work, so a post repeated after a crash between the post and the
  // save of `reported` adds nothing.
  post.work = task.id;
  if (task.reply) post.kind = vok_runtime::session::PostKind::Message;
  auto added = vok_runtime::session::post_once(*claimant_.engine, *task.report_to, post);
  if (!added) {
    vok_os::log::warn(kThreadsTarget,
                      fmt::format("could not post into the chat: {}", added.error().message()),
                      {{"task", task.id}});
    return;
  }
  (void)update_task(task.id, [](TaskRecord& r) { r.reported = true; });
  if (added->is_new) emit(event::kind::Posted{*task.report_to, task.id, std::move(post)});
}

void Inner::report_late(std::string_view task) {
  if (auto copy = this->task(task)) report_back(std::move(*copy));
}

}  // namespace vok_orchestrate::core
