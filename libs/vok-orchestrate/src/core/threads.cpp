// Task threads, chat lanes, chat waits and the report of a finished task to the chat that
// asked for it; see inner.hpp.
#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_orchestrate/threads/threads.hpp"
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
  // The thread is given only for a plain task that has one; a conversation, a run or a submission
  // gives none.
  if (task.conversation || task.run || task.submission || !task.thread) return std::nullopt;
  // A task in the agent's own session also gives none: with session "s1", thread "s1" gives
  // nothing and "s2" gives "s2". An agent without a session matches no thread, so the thread is
  // returned.
  if (task.thread == session) return std::nullopt;
  return task.thread;
}

std::optional<std::string> Tasks::task_thread(std::string_view task) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return std::nullopt;
  // When the owner is no longer in the table the session stays empty, and a plain task's thread is
  // then returned as it is.
  std::optional<std::string> session;
  if (auto owner = state->agents.find(it->second.record.owner); owner != state->agents.end())
    session = owner->second.record.session;
  return core_.record_thread(it->second.record, session);
}

// This text is also the key in an agent's `open_threads`, so a change of its form must reach the
// code that adds lanes as well as `close_thread_models`, or open lanes are not found.
std::string thread_lane(std::string_view project, std::string_view agent, std::string_view thread) {
  return fmt::format("{}/{}/thread/{}", project, agent, thread);
}

// Unlike `task_thread`, this falls back to the agent's own session, puts no condition on the kind
// of task, and gives nothing when the owner is gone.
std::optional<std::string> Tasks::chat_of_turn(std::string_view task) const {
  auto state = core_.live_.lock();
  auto it = state->tasks.find(std::string(task));
  if (it == state->tasks.end()) return std::nullopt;
  auto owner = state->agents.find(it->second.record.owner);
  if (owner == state->agents.end()) return std::nullopt;
  if (it->second.record.thread) return it->second.record.thread;
  return owner->second.record.session;
}

// A failed read of the store or a record that cannot be decoded returns its own error. A
// conversation that does not exist and one that belongs elsewhere get the same refusal, so the
// caller cannot tell them apart.
Status check_thread(const Inner& core, const AgentRecord& agent, std::string_view conversation) {
  VOK_TRY(threads::refuse_program(agent));
  const auto stored = VOK_TRY(core.store().sessions().get(conversation));
  if (stored) {
    const auto chat = VOK_TRY(json::from_value<vok_runtime::session::SessionRecord>(*stored));
    if (chat.project.str() == agent.scope && !chat.work_item && !chat.execution_managed &&
        !chat.execution_scope)
      return {};
  }
  return std::unexpected(
      OrchError::not_allowed(fmt::format("that conversation is not one of {}'s", agent.name)));
}

// Walks back to the task a conversation began with. If t3 was made by an agent working on t2, and
// t2 continues t1, the answer for t3 is t1. The caller must keep the state locked for the call,
// since the walk reads its records in place.
Result<std::string> conversation_root(const State& state, std::string_view task) {
  std::string at(task);
  for (std::size_t steps = 0;; ++steps) {
    auto it = state.tasks.find(at);
    if (it == state.tasks.end()) return std::unexpected(OrchError(OrchError::UnknownTask{at}));
    const TaskRecord& r = it->second.record;
    std::string next;
    // An agent's origin goes before `continues`. The walk ends at a task with no agent origin that
    // continues nothing, or names itself.
    if (const auto* by = r.origin.agent())
      next = by->task;
    else if (!r.continues || *r.continues == at)
      return at;
    else
      next = *r.continues;
    // A chain without repeats visits at most as many tasks as the table holds. Two tasks that
    // point at each other are visited at steps 0, 1 and 2, and the third visit fails here instead
    // of looping forever.
    if (steps >= state.tasks.size())
      return std::unexpected(OrchError::not_allowed("cyclic conversation origin"));
    at = std::move(next);
  }
}

// ---- the person's threads with an agent ----

Result<std::string> Chats::start_thread(std::string_view agent) {
  const std::optional<AgentRecord> found = core_.agents().agent(agent);
  if (!found) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
  if (found->state == record::AgentState::Terminated)
    return std::unexpected(OrchError(OrchError::Terminated{found->name}));
  VOK_TRY(threads::refuse_program(*found));
  auto started =
      vok_runtime::session::start(*core_.claimant_.engine, vok_core::ProjectId(found->scope));
  if (!started) return std::unexpected(OrchError(std::move(started.error())));
  return started->record.id.str();
}

Result<bool> Chats::message_thread(std::string from, std::string agent,
                                   std::optional<std::string> thread, std::string text,
                                   std::string context) {
  // Control of the agent is required before anything else is looked up. The thread is checked only
  // when one is given; without it the letter carries none.
  VOK_TRY(core_.owners().require_agent_control(agent));
  if (thread) {
    const std::optional<AgentRecord> found = core_.agents().agent(agent);
    if (!found) return std::unexpected(OrchError(OrchError::UnknownAgent{agent}));
    VOK_TRY(check_thread(core_, *found, *thread));
  }
  return send_with_context(Letter{.from = std::move(from),
                                  .to = std::move(agent),
                                  .text = std::move(text),
                                  .task = std::nullopt,
                                  .context = std::move(context),
                                  .thread = std::move(thread)});
}

// ---- continuing a chat, closing a thread's lane ----

void Chats::continue_chat(std::string_view agent_name, std::optional<std::string> thread) {
  // One decision at a time, also across the creation and start of the task it makes.
  auto deciding = core_.creation_lock_.lock(vok_os::sync::CancelToken::never());
  if (!deciding) return;
  const std::string agent(agent_name);
  std::string request;
  std::string key;
  spec::TaskSpec spec(std::string(threads::kContinuation));
  {
    // The checks up to the closing brace share one lock, so they judge a single state. `mailed`
    // and `last` point into its tasks and are valid only under it, which is why the request's id,
    // thread and key are copied out before the task is created.
    auto state = core_.live_.lock();
    const auto found = state->agents.find(agent);
    if (found == state->agents.end()) return;
    const AgentRecord& owner = found->second.record;
    if (owner.state == record::AgentState::Suspended ||
        owner.state == record::AgentState::Terminated || owner.on_program())
      return;
    const std::optional<std::string>& session = owner.session;
    // The agent's own tasks in this conversation.
    const auto in_chat = [&](const TaskRecord& r) {
      // Conversations, runs and submissions are left out, as in `record_thread`, so they neither
      // hold up a continuation nor count as one.
      return r.owner == agent && !r.conversation && !r.run && !r.submission &&
             threads::same_thread(r.thread, thread, session);
    };
    // A turn of the chat still runs: it is not cut in on.
    for (const auto& [id, rt] : state->tasks)
      if (in_chat(rt.record) && record::is_unfinished(rt.record.state)) return;
    std::vector<const TaskRecord*> mailed;
    for (const record::Mail& mail : owner.inbox) {
      // Only results mailed to this conversation matter. Mail whose task has left the table is
      // passed over.
      if (!mail.result || !mail.task || !threads::same_thread(mail.thread, thread, session))
        continue;
      if (auto it = state->tasks.find(*mail.task); it != state->tasks.end())
        mailed.push_back(&it->second.record);
    }
    // `all_of` is true for an empty list, so this one test covers both cases. One cancelled and
    // one failed task together still go on, since the failure is news to the chat.
    if (std::ranges::all_of(mailed,
                            [](const TaskRecord* t) { return t->state == TaskState::Cancelled; }))
      return;  // nothing mailed, or only stopped work
    for (const TaskRecord* done : mailed) {
      const record::origin::Agent* by = done->origin.agent();
      if (!by) continue;
      // A colleague started from the same request still works.
      for (const auto& [id, rt] : state->tasks) {
        // With helpers A and B started from the same request, A's result alone stops here while B
        // is unfinished; a call after B has ended gets past, so one turn can take both results.
        const record::origin::Agent* from = rt.record.origin.agent();
        if (rt.record.handoff_key && record::is_unfinished(rt.record.state) && from &&
            from->task == by->task)
          return;
      }
      // A request that is no longer in the table does not stop the continuation.
      if (auto it = state->tasks.find(by->task);
          it != state->tasks.end() && (it->second.record.state == TaskState::Failed ||
                                       it->second.record.state == TaskState::Cancelled))
        return;  // the request itself failed or was stopped
    }
    // The person's last request in this conversation.
    const TaskRecord* last = nullptr;
    for (const auto& [id, rt] : state->tasks) {
      const TaskRecord& r = rt.record;
      if (!in_chat(r) || !r.own_chat_turn()) continue;
      // Requests created in the same millisecond are ordered by id, so the choice does not depend
      // on the order of the table.
      if (!last || std::tie(r.created_ms, r.id) > std::tie(last->created_ms, last->id)) last = &r;
    }
    if (!last) return;
    // Counts the continuations since the person's last request, so a new request starts the count
    // again. The count is also the number in the key: the first continuation gets 0, the next 1.
    std::size_t made = 0;
    for (const auto& [id, rt] : state->tasks)
      if (in_chat(rt.record) && rt.record.continues && rt.record.created_ms >= last->created_ms)
        ++made;
    if (made >= threads::kMaxContinuations) return;
    key = threads::continuation_key(last->id, made);
    // `continues` is set only after the task is created. A task that holds this key but was not
    // marked is missing from `made`, so the count alone would let a second one through.
    for (const auto& [id, rt] : state->tasks)
      if (rt.record.handoff_key == key) return;
    request = last->id;
    spec.thread = last->thread;
  }
  const auto failed = [&](const OrchError& error) {
    vok_os::log::warn(kThreadsTarget, "could not continue the chat with its colleagues' results",
                      {{"agent", agent}, {"error", error.message()}});
  };
  // Created, marked, then started, in that order: the mark is in place before the turn runs, so
  // `conversation_root` can lead from it back to the request. If creation fails there is nothing
  // to mark; if the start fails, the task stays and the failure is logged.
  auto made = core_.runs().create_run(agent, std::move(spec), record::Origin::external(),
                                      std::nullopt, key);
  if (!made) return failed(made.error());
  (void)core_.tasks().update_task(*made, [&](TaskRecord& r) { r.continues = request; });
  if (auto started = core_.runs().start(*made); !started) failed(started.error());
}

void Chats::close_thread_models(std::string_view agent, std::string_view thread) {
  const std::string lane = thread_lane(core_.project(), agent, thread);
  bool open = false;
  {
    auto state = core_.live_.lock();
    // The erase decides who closes the lane: of two calls for one thread only the first finds the
    // entry, and the other returns. The models are closed after the state lock is let go.
    if (auto it = state->agents.find(std::string(agent)); it != state->agents.end())
      open = it->second.open_threads.erase(lane) > 0;
  }
  if (!open) return;
  if (core_.models_) core_.models_->close(lane, vok_os::sync::CancelToken::never());
  release_owner(lane);
}

// ---- chat waits ----

void Chats::add_chat_wait(std::string task, std::string conversation) {
  // The same pair may be listed more than once; `end_chat_wait` removes one entry, so two waits
  // need two ends.
  std::lock_guard held(core_.chat_waits_mutex_);
  core_.chat_waits_.emplace_back(std::move(task), std::move(conversation));
}

void Chats::took(const TaskRecord& task, std::string_view conversation) {
  // The chat that took the end of a task it was reported to has it, answer or none.
  const bool ended = task.state == TaskState::Done || task.state == TaskState::Failed;
  // A task without `report_to` matches no conversation, and a cancelled task is not marked, as
  // `report_back` does not post those either.
  if (task.report_to != conversation || !ended) return;
  (void)core_.tasks().update_task(task.id, [](TaskRecord& r) { r.reported = true; });
}

// Ends one wait. A turn that has the result must call `took` before this, so that the task is
// marked reported while the wait still holds `report_back` off. When the turn did not take it and
// the task has finished meanwhile, the report withheld during the wait is made now.
void Chats::end_chat_wait(const std::string& task, const std::string& conversation, bool took) {
  {
    std::lock_guard held(core_.chat_waits_mutex_);
    const auto it = std::ranges::find(core_.chat_waits_, std::pair{task, conversation});
    if (it != core_.chat_waits_.end()) core_.chat_waits_.erase(it);
  }
  if (took) return;
  // Released before the state mutex is taken.
  if (auto now = core_.tasks().task(task); now && record::is_finished(now->state))
    report_back(std::move(*now));
}

// ---- report back ----

void Chats::report_back(TaskRecord task) {
  // Only done and failed tasks with a chat to report to are posted; cancelled work ends silently.
  if (!task.report_to || (task.state != TaskState::Done && task.state != TaskState::Failed)) return;
  if (task.reported) return;
  {
    // The waits must be checked before the stored `reported` flag. The other way round, a turn
    // could mark the task and drop its wait between the two checks, and its result would be posted
    // a second time.
    std::lock_guard held(core_.chat_waits_mutex_);
    if (std::ranges::find(core_.chat_waits_, std::pair{task.id, *task.report_to}) !=
        core_.chat_waits_.end())
      return;  // the waiting chat turn takes the result itself
  }
  {
    // A waiting turn that took the result marked it reported before it let go of its wait:
    // the copy given here may be older than that.
    auto state = core_.live_.lock();
    const auto it = state->tasks.find(task.id);
    if (it != state->tasks.end() && it->second.record.reported) return;
  }
  const bool done = task.state == TaskState::Done;
  // A failed task reports its error in place of its result; an absent text becomes empty.
  std::string text = (done ? task.result : task.error).value_or("");
  bool ok = done;
  // A reply of only white space, such as " \n", is posted as a plain sentence with `ok` false.
  // Work that is not a reply keeps its empty text and stays ok.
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
  auto added = vok_runtime::session::post_once(*core_.claimant_.engine, *task.report_to, post);
  // `reported` stays unset after a failed post, so a later call may try again.
  if (!added) {
    vok_os::log::warn(kThreadsTarget,
                      fmt::format("could not post into the chat: {}", added.error().message()),
                      {{"task", task.id}});
    return;
  }
  (void)core_.tasks().update_task(task.id, [](TaskRecord& r) { r.reported = true; });
  // Announced as stored: with the turn it follows and its texts as they were kept.
  if (added->is_new && added->stored)
    core_.events().emit(event::kind::Posted{*task.report_to, task.id, std::move(*added->stored)});
}

// Reads the task afresh and goes through the same checks, so a call for a task already reported,
// or still waited on, posts nothing.
void Chats::report_late(std::string_view task) {
  if (auto copy = core_.tasks().task(task)) report_back(std::move(*copy));
}

}  // namespace vok_orchestrate::core
