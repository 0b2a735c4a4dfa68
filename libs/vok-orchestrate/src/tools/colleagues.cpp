// Colleagues and independent turns started by a task turn's model; see colleagues.hpp.
#include "vok_orchestrate/tools/colleagues.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/origin.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"

namespace vok_orchestrate::tools {

namespace {

namespace json = vok_core::json;
using record::AgentRecord;
using record::AgentState;
using record::TaskRecord;

// Hashing the JSON text of an array keeps the borders between the parts: ["ab","c"] and ["a","bc"]
// give different digests, which plain joining would not.
std::string colleagues_digest(const json::Value& array) {
  return vok_core::hash::blake3_hex(json::dump(array));
}

// The creation lock, or a refusal when `cancel` fires first.
Result<vok_os::sync::Mutex<>::Guard> colleagues_lock(core::Inner& core,
                                                     const vok_os::sync::CancelToken& cancel) {
  auto held = core.owners().creation_lock().lock(cancel);
  if (!held) return std::unexpected(OrchError::not_allowed("the request was cancelled"));
  // The lock is held for as long as the returned guard lives, so a caller has to keep it in a
  // variable up to the end of the step it protects.
  return std::move(*held);
}

std::uint64_t colleagues_tokens(const TaskRecord& t) {
  return t.usage.prompt_tokens + t.usage.completion_tokens;
}

}  // namespace

// Identifies one creation request by its content, so that a repeat can be told from a different
// request for the same name. The order of the parts belongs to the key: changing it would make
// agents already recorded look as if other requests had created them.
std::string colleague_key(std::string_view caller, std::string_view task, std::string_view name,
                          std::string_view role, std::string_view instructions,
                          const core::ExecutionSelection& selection) {
  json::Value sel = json::Value::object();
  // An absent choice is written as null, which keeps it distinct from an empty string.
  sel["model"] = selection.model ? json::Value(*selection.model) : json::Value(nullptr);
  sel["reasoning"] = selection.reasoning ? json::Value(*selection.reasoning) : json::Value(nullptr);
  json::Value array = json::Value::array();
  for (std::string_view text : {caller, task, name, role, instructions})
    array.push_back(std::string(text));
  array.push_back(std::move(sel));
  return "colleague:" + colleagues_digest(array);
}

// Depends on the exact texts, so one changed word in the objective or context makes a new request.
// The sending task is part of it: the same words sent from another task are not a repeat.
std::string handoff_key(std::string_view task, std::string_view to, std::string_view objective,
                        std::string_view context) {
  json::Value array = json::Value::array();
  for (std::string_view text : {task, to, objective, context}) array.push_back(std::string(text));
  return colleagues_digest(array);
}

std::string normalized_name(std::string_view name) {
  std::string out = vok_core::text::to_lower(name);
  // Each space becomes its own hyphen, so two in a row give "--". Other characters are kept, and
  // the result is not checked for being a valid name.
  std::ranges::replace(out, ' ', '-');
  return out;
}

// Tells by its members whether a root task was handed off from a chat: it came from outside,
// reports to a chat and is neither a reply nor a submission. `submit_for_chat` and
// `ChatTools::delegate` set these members, so a change there has to be matched here.
std::optional<ChatHandoff> chat_handoff(const TaskRecord& root) {
  if (!root.origin.is_external() || !root.report_to || root.reply || root.submission)
    return std::nullopt;
  return ChatHandoff{.chat = *root.report_to, .work = root.work};
}

// Counts by the root of each task, so tasks that agents start further down within a hand-off use
// up the same allowance as the hand-off itself. Tasks without a known root are passed over.
std::size_t started_for_chat(const core::LiveTable& live, const ChatHandoff& chat) {
  std::size_t started = 0;
  live.each_rooted([&](const TaskRecord&, const TaskRecord* root) {
    if (root && chat_handoff(*root) == chat) ++started;
  });
  return started;
}

Status model_starts_left(std::size_t started) {
  // `started` is the count before the new task: one below the maximum still allows a start, the
  // maximum itself refuses it. The answer holds only while the caller keeps the creation lock.
  if (started >= kMaxModelStarts)
    return std::unexpected(OrchError::not_allowed(fmt::format(
        "this conversation has started {} tasks through agents, the most it may; finish with "
        "what you have",
        kMaxModelStarts)));
  return {};
}

// Applies the bound to a start made from within a task. The caller must hold the creation lock
// through to the start, as in `start_conversation` and `delegate_within`.
Status check_model_starts(const core::LiveTable& live, std::string_view task) {
  const TaskRecord root = VOK_TRY(live.conversation_root(task));
  // A chat's hand-off shares the chat turn's count with the other hand-offs of that turn.
  if (const auto chat = chat_handoff(root)) return model_starts_left(started_for_chat(live, *chat));
  std::size_t started = 0;
  live.each_rooted([&](const TaskRecord& t, const TaskRecord* r) {
    // Outside a chat hand-off only tasks started by agents under the same root count; one that
    // came from outside does not.
    if (t.origin.agent() && r && r->id == root.id) ++started;
  });
  return model_starts_left(started);
}

Result<AgentRecord> create_colleague(core::Inner& core, std::string_view caller,
                                     std::string_view task, std::string_view name,
                                     std::string_view role, std::string_view instructions,
                                     const core::ExecutionSelection& selection,
                                     const vok_os::sync::CancelToken& cancel) {
  // Needs only the arguments, so it is worked out before the lock is taken.
  const std::string key = colleague_key(caller, task, name, role, instructions, selection);
  auto held = VOK_TRY(colleagues_lock(core, cancel));

  core::CreationRoom room;
  spec::AgentSpec made;
  {
    const std::optional<AgentRecord> me = core.agents().agent(caller);
    if (!me) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(caller)}));
    const spec::AgentSpec& mine = me->spec;
    if (!spec::allows(mine, "agents.create"))
      return std::unexpected(OrchError::not_allowed("this agent may not create agents"));
    room = VOK_TRY(core.live().creation_room(core.agents().models().get(), caller, task));
    if (const std::optional<AgentRecord> other = core.agents().agent(name)) {
      // The same request from the same task gets the agent it made before, so a repeated call does
      // no harm. This has to come before the check of the room: with a limit of 3 and 3 agents
      // made, a repeat for one of them must still succeed.
      if (other->creation_task == task && other->creation_request == key) return *other;
      return std::unexpected(
          OrchError::not_allowed(fmt::format("agent `{}` already exists; use agents.start", name)));
    }
    if (room.count >= room.limit)
      return std::unexpected(
          OrchError::not_allowed(fmt::format("this request may create {} agents", room.limit)));
    // The colleague builder leaves `allow_mutate` false: a model never hands on acting
    // without asking.
    made = mine.colleague(name, role, instructions, "");
    // The room's model serves as the fallback, for instance when only an effort was chosen; an
    // empty string there counts as no model.
    made.model =
        VOK_TRY(selection.apply(room.model.empty() ? std::nullopt : std::optional(room.model)));
  }
  // Only a model or effort chosen in this request is validated, and before the agent is recorded.
  // One that merely comes from the fallback is not checked again.
  if ((selection.model || selection.reasoning) && made.model && core.agents().models())
    VOK_TRY(core.agents().models()->validate_selection(*made.model, cancel));
  // The task and key stored here are what the check for a repeated request compares later.
  AgentRecord rec =
      VOK_TRY(core.agents().spawn_record(std::move(made), std::pair(std::string(task), room.root),
                                         key, std::nullopt, std::nullopt, cancel));
  VOK_TRY(core.runs().share_folder(caller, rec));
  return rec;
}

Result<std::string> start_conversation(core::Inner& core, std::string_view caller,
                                       std::string_view task, std::string_view to,
                                       spec::TaskSpec spec,
                                       const vok_os::sync::CancelToken& cancel) {
  auto held = VOK_TRY(colleagues_lock(core, cancel));
  // Comes before the search for an earlier request, so even a repeat is answered only if the
  // contact is still allowed.
  if (!core.runs().reach_allowed(caller, task, to))
    return std::unexpected(
        OrchError::not_allowed(fmt::format("{} may not contact {}", caller, to)));
  const std::string key = handoff_key(task, to, spec.objective, spec.context);
  {
    const core::LiveTable& live = core.live();
    std::optional<TaskRecord> same;
    // `each_task` visits all tasks, so `!same` keeps the first match.
    live.each_task([&](const TaskRecord& t) {
      if (!same && t.handoff_key == key) same = t;
    });
    if (same) {
      // A repeat returns the earlier id before the activity of the turn and the limits are looked
      // at, since it starts nothing new. The texts are compared as well, so an equal key alone is
      // not enough.
      if (same->owner == to && same->objective == spec.objective && same->context == spec.context)
        return same->id;
      return std::unexpected(
          OrchError::not_allowed("the handoff key already names a different request"));
    }
    const std::optional<TaskRecord> mine = core.tasks().task(task);
    if (!mine) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
    // The sender must own the task, and the task must be neither finished nor stopped, so a turn
    // that is over cannot start new work.
    if (mine->owner != caller || record::is_finished(mine->state) || live.stopped(task))
      return std::unexpected(OrchError::not_allowed("the sending turn is no longer active"));
    const TaskRecord first = VOK_TRY(live.conversation_root(task));
    // The lowest of the general maximum, the sending task's budget and the root's budget; a budget
    // without a value does not lower it. With 2 on the sender and 5 on the root, at most 2 are
    // allowed.
    const std::uint32_t limit =
        std::min({kMaxIndependentTurns, mine->budget.max_delegations.value_or(kMaxIndependentTurns),
                  first.budget.max_delegations.value_or(kMaxIndependentTurns)});
    std::size_t count = 0;
    live.each_rooted([&](const TaskRecord& t, const TaskRecord* r) {
      // Counts only tasks that carry a handoff key, over the whole conversation.
      // `check_model_starts` below then applies the wider bound, which also takes in agent-started
      // tasks without a key.
      if (t.handoff_key && t.origin.agent() && r && r->id == first.id) ++count;
    });
    if (count >= limit)
      return std::unexpected(OrchError::not_allowed(
          fmt::format("this request may start {} independent turns", limit)));
    VOK_TRY(check_model_starts(live, task));
  }
  // The key is handed over with the task, so that a later repeat finds it in the search above.
  return core.runs().start_new(to, std::move(spec),
                               record::Origin::by_agent(std::string(caller), std::string(task)),
                               std::nullopt, key);
}

Result<std::string> delegate_within(core::Inner& core, std::string_view caller,
                                    std::string_view task, std::string_view to,
                                    spec::TaskSpec spec) {
  // Held from the count to the child's creation, so parallel delegations cannot overshoot.
  auto held = VOK_TRY(colleagues_lock(core, vok_os::sync::CancelToken::never()));
  {
    const std::optional<TaskRecord> mine = core.tasks().task(task);
    if (!mine) return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
    VOK_TRY(check_model_starts(core.live(), task));
    if (const auto max = mine->budget.max_tokens) {
      // What the task used, and what each of its children used or may still use.
      std::uint64_t spent = colleagues_tokens(*mine);
      // Direct children only. A finished child counts with what it used, a running one with its
      // reservation or its use, whichever is higher. Example: a limit of 1000, 200 used by the
      // task, a finished child that used 100 of 400, and a running child that used 50 of 300 give
      // 200 + 100 + 300 = 600.
      core.live().each_task([&](const TaskRecord& t) {
        if (t.parent != task) return;
        const std::uint64_t used = colleagues_tokens(t);
        const auto reserved = t.budget.max_tokens;
        spent += record::is_finished(t.state) || !reserved ? used : std::max(used, *reserved);
      });
      // Also keeps the unsigned subtraction below from wrapping round, as it is reached only with
      // `spent` under the limit.
      if (spent >= *max)
        return std::unexpected(OrchError::not_allowed("this task has spent its token budget"));
      spec::Budget budget = spec.budget.value_or(spec::Budget{});
      // The child gets what it asks for, up to what is left. With 400 left, a request for 500
      // becomes 400, one for 250 stays, and a missing one becomes 400. The other members of the
      // budget are kept.
      budget.max_tokens = std::min(budget.max_tokens.value_or(*max - spent), *max - spent);
      spec.budget = budget;
    }
  }
  // Still under the lock, so the next delegation counts this child and its reservation.
  return core.runs().delegate(caller, task, to, std::move(spec));
}

}  // namespace vok_orchestrate::tools
