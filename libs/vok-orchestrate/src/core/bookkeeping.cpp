// A turn's bookkeeping: the events of an agent's turn on a task, the outputs its calls
// produced, the messages that came too late for it, and the change a stop cut short.
#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace {

namespace json = vok_core::json;
using HE = vok_runtime::events::HarnessEvent;
using record::TaskRecord;

// Applies the events of an agent's turn to the live task and agent records, stores the events
// worth keeping along with the task's newest copy, then publishes them. Events gather in a batch
// that the caller carries from one call to the next, written out at an event that may precede a
// wait, at a change of task or when a budget is passed. Live records change under the state lock,
// which is let go before the store is written; a version raised with each task change tells newer
// copies from older ones. Further functions collect outputs, keep undelivered messages and look
// for an interrupted change.
constexpr std::string_view kBookkeepingTarget = "vok_orchestrate::orchestrator";

// Why the task's usage passed its budget, if it did; the model-call limit wins.
std::optional<std::string> bookkeeping_over_budget(const TaskRecord& task) {
  std::optional<std::string> reason;
  const std::uint64_t tokens = task.usage.prompt_tokens + task.usage.completion_tokens;
  // A budget is passed only above its limit: with 1000 allowed, 700 prompt and 300 completion
  // tokens are fine, one more gives "tokens: 1001 of 1000". Cached tokens are not added to the
  // sum, and an unset limit is not checked.
  if (task.budget.max_tokens && tokens > *task.budget.max_tokens)
    reason = fmt::format("tokens: {} of {}", tokens, *task.budget.max_tokens);
  if (task.budget.max_model_calls && task.usage.model_calls > *task.budget.max_model_calls)
    reason =
        fmt::format("model calls: {} of {}", task.usage.model_calls, *task.budget.max_model_calls);
  return reason;
}

void bookkeeping_add_call(record::Usage& usage, const HE::ModelCall& call) {
  usage.add_model_call(call.usage.prompt_tokens, call.usage.completion_tokens,
                       call.usage.cached_tokens, call.usage.measured);
}

// Events that come at once after another one of the turn, never before a wait: held for the
// next event, which a model call, a tool's run or a person follows.
bool bookkeeping_holds(const HE& event) {
  return std::holds_alternative<HE::Step>(event.kind) ||
         std::holds_alternative<HE::ModelCall>(event.kind) ||
         std::holds_alternative<HE::ToolResult>(event.kind) ||
         std::holds_alternative<HE::Duplicate>(event.kind);
}

}  // namespace

// For a single event: the batch lives only for this call, so even an event that would be held is
// written before returning.
void Turns::on_agent_event(std::string_view task, std::string_view agent, const HE& event) {
  HeldEvents held;
  on_agent_event(task, agent, event, held);
  log_held(held);
}

// The caller must end with `log_held`: a last step, model call, tool result or duplicate stays in
// `held`, with its wish to save, until something writes it out.
void Turns::on_agent_event(std::string_view task, std::string_view agent, const HE& event,
                           HeldEvents& held) {
  // A batch carries one task id, by which `log_held` finds the copy to save, so another task's
  // events go out before the id changes.
  if (held.task != task) {
    log_held(held);
    held.task = std::string(task);
  }
  std::optional<std::string> over;
  {
    auto state = core_.live_.lock();
    // A task or agent that is no longer live is just not counted; the event itself is still logged
    // below.
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end()) {
      TaskRt& rt = it->second;
      TaskRecord& r = rt.record;
      bool changed = true;
      if (std::holds_alternative<HE::Step>(event.kind)) {
        ++r.usage.steps;
      } else if (const auto* call = std::get_if<HE::ModelCall>(&event.kind)) {
        bookkeeping_add_call(r.usage, *call);
        over = bookkeeping_over_budget(r);
        // Model calls and tool results ask for a save. Other changes raise the version too, but
        // reach the store with a later copy.
        held.save = true;
      } else if (const auto* call = std::get_if<HE::ToolCall>(&event.kind)) {
        record::record_call(r.tool_calls, call->id, call->action);
      } else if (const auto* result = std::get_if<HE::ToolResult>(&event.kind)) {
        (void)record::record_result(r.tool_calls, result->id, result->ok, result->summary,
                                    result->invocation, result->duration_ms);
        // Counted when the result comes, so a call that never returns is listed in `tool_calls`
        // but not in the usage.
        ++r.usage.tool_calls;
        held.save = true;
      } else if (const auto* dup = std::get_if<HE::Duplicate>(&event.kind)) {
        record::record_reused(r.tool_calls, dup->action, dup->reused);
      } else {
        changed = false;
      }
      // Without this, `log_held` would take the changed record for one already stored and skip it.
      if (changed) ++rt.version;
    }
    if (auto it = state->agents.find(std::string(agent)); it != state->agents.end()) {
      AgentRt& rt = it->second;
      if (std::holds_alternative<HE::Step>(event.kind)) {
        ++rt.record.usage.steps;
      } else if (const auto* context = std::get_if<HE::Context>(&event.kind)) {
        // A report of another role leaves the last "reason" context in place.
        if (context->report.role == "reason") rt.record.last_context = context->report;
      } else if (const auto* call = std::get_if<HE::ModelCall>(&event.kind)) {
        bookkeeping_add_call(rt.record.usage, *call);
      } else if (const auto* call = std::get_if<HE::ToolCall>(&event.kind)) {
        // The result does not clear this step; it stays until the next tool call replaces it.
        rt.step = record::Step{.task = std::string(task),
                               .action = call->action,
                               .input = clip_strings(call->input),
                               .since_ms = record::now_ms()};
      } else if (std::holds_alternative<HE::ToolResult>(event.kind)) {
        ++rt.record.usage.tool_calls;
      }
    }
  }
  held.events.emplace_back(event::kind::Agent{std::string(task), std::string(agent), event});
  if (bookkeeping_holds(event) && !over) return;
  log_held(held);
  // Called after the state lock is released and the batch is written, so the model call that
  // passed the budget is logged before the limit takes effect.
  if (over) core_.tasks().limit(task, std::move(*over));
}

void Turns::log_held(HeldEvents& held) {
  if (held.events.empty() && !held.save) return;
  // The whole batch gets the time of writing, not the time each event came in.
  const std::uint64_t now = record::now_ms();
  std::vector<event::OrchEvent> events;
  events.reserve(held.events.size());
  for (event::EventKind& kind : held.events)
    events.push_back(event::OrchEvent{
        .seq = 0, .at_ms = now, .project = core_.project(), .kind = std::move(kind)});
  // Emptied before the store is tried, so a failed write does not bring the same events back in
  // the next batch.
  held.events.clear();
  const bool save = std::exchange(held.save, false);

  std::vector<event::LoggedForm> forms;
  std::vector<std::size_t> at;  // the event of each form
  // Events that are not stored or cannot be encoded get no form, so `at` links the two lists: if
  // only events 0 and 2 of three are logged, `at` is {0, 2}, and numbers 41 and 42 go to those
  // two.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].is_stored()) continue;
    auto form = event::logged_form(events[i]);
    if (!form) {
      vok_os::log::warn(kBookkeepingTarget,
                        "could not encode an orchestration event: " + form.error().message());
      continue;
    }
    forms.push_back(std::move(*form));
    at.push_back(i);
  }
  std::vector<const event::LoggedForm*> logged;
  logged.reserve(forms.size());
  // Taken only once `forms` is complete, since its growth would move the forms and leave these
  // pointers dangling.
  for (const event::LoggedForm& form : forms) logged.push_back(&form);

  // The task's newest copy goes with the events, in the save order.
  std::optional<std::pair<TaskRecord, std::uint64_t>> copy;
  if (save) {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(held.task); it != state->tasks.end())
      copy.emplace(it->second.record, it->second.version);
  }
  Result<std::vector<std::uint64_t>> seqs = std::vector<std::uint64_t>{};
  // True from the start when there is no copy, so the separate save at the end never touches an
  // empty `copy`.
  bool saved = !copy;
  // The events, with the task's copy when it goes along: one transaction.
  const auto commit = [&](const json::Value* value) {
    return core_.store().records().transact(
        core_.project(),
        [&](vok_store::records::RecordTransaction& tx) -> Result<std::vector<std::uint64_t>> {
          if (value) VOK_TRY(tx.put_record(record::kTaskKind, copy->first.id, *value));
          return event::append_events_in(tx, core_.project(), logged);
        });
  };
  if (!copy) {
    // No copy to save: nothing of the save order is at stake, so these events do not wait for
    // another task's save. The store numbers them in the order of its commits, and this
    // task's own batches come one after the other from its turn.
    if (!logged.empty()) seqs = commit(nullptr);  // not tried again
  } else {
    // Held from the comparison through the commit to the update of `saved_`, so no other save
    // under this mutex can slip an order change in between.
    std::lock_guard in_order(core_.saves_mutex_);
    std::optional<json::Value> value;
    auto found = core_.saved_.find(copy->first.id);
    // With version 7 stored and 6 in hand, the copy is skipped, but its events are still appended.
    if (found != core_.saved_.end() && found->second >= copy->second) {
      saved = true;  // a newer copy is stored
    } else if (auto encoded = json::to_value(copy->first)) {
      value = std::move(*encoded);
    }
    if (value || !logged.empty()) {
      seqs =
          commit(value ? &*value : nullptr);  // not tried again: the copy is saved on its own below
      // Noted only after a successful commit; noted earlier, a failed write would make this
      // version look stored and block its retry.
      if (seqs && value) {
        core_.saved_[copy->first.id] = copy->second;
        saved = true;
      }
    }
  }
  if (!seqs)
    vok_os::log::warn(kBookkeepingTarget,
                      "could not store an orchestration event: " + seqs.error().message(),
                      {{"task", held.task}});
  if (!saved)
    (void)core_.tasks().save_task(copy->first,
                                  copy->second);  // on its own; a failure is logged there

  // A refused batch goes out unnumbered.
  if (seqs) {
    for (std::size_t k = 0; k < at.size(); ++k) events[at[k]].seq = (*seqs)[k];
    core_.count_logged(at.size());
  }
  // Sent last, so a logged event reaches listeners with its number and already in the store.
  // Events that were not logged keep seq 0.
  for (event::OrchEvent& e : events) core_.events_.send(Published(std::move(e)));
}

// Works in three passes: ids are copied under the state lock, the store is read without it, and
// the finds are added under it again.
void Turns::collect_outputs(std::string_view task, std::string_view agent,
                            std::string_view project) {
  std::vector<std::string> invocations;
  std::set<std::string, std::less<>> known;
  {
    auto state = core_.live_.lock();
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end()) return;
    for (const record::ToolCallRecord& call : it->second.record.tool_calls)
      if (!call.invocation.empty()) invocations.push_back(call.invocation);
    for (const record::ArtifactRef& out : it->second.record.outputs) known.insert(out.id);
  }
  std::vector<record::ArtifactRef> collected;
  const vok_store::Store& db = core_.store();
  for (const std::string& id : invocations) {
    auto call = db.invocations().get(project, id);
    // A call or artifact that is missing or fails to read is passed over, and the rest are still
    // collected.
    if (!call || !*call) continue;
    for (const vok_core::ArtifactId& produced : (*call)->produced) {
      if (known.contains(produced.str())) continue;
      auto artifact = db.projects().resolve_artifact(project, produced.str());
      if (!artifact || !*artifact) continue;
      const vok_core::json::Value& meta = (*artifact)->meta;
      if (meta.is_object()) {
        auto before = meta.find("before");
        if (before != meta.end() && before->is_boolean() && before->get<bool>()) continue;
      }
      // `known` starts with the outputs already on the task and grows here, so an artifact
      // produced by two calls, or found by an earlier run, is added once.
      known.insert(produced.str());
      collected.push_back(record::ArtifactRef::of(**artifact));
    }
  }
  if (collected.empty()) return;
  std::optional<std::pair<TaskRecord, std::uint64_t>> copy;
  {
    auto state = core_.live_.lock();
    // Looked up again because the lock was let go meanwhile. If the task is gone nothing is saved,
    // though the events below still go out.
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end()) {
      auto& outputs = it->second.record.outputs;
      outputs.insert(outputs.end(), collected.begin(), collected.end());
      copy.emplace(it->second.record, ++it->second.version);
    }
  }
  if (copy) (void)core_.tasks().save_task(copy->first, copy->second);
  for (record::ArtifactRef& ref : collected)
    core_.events().emit(
        event::kind::ArtifactProduced{std::string(task), std::string(agent), std::move(ref)});
}

void Turns::keep_late_inputs(std::string_view task, std::string_view agent,
                             const vok_runtime::steer::Steering& steering,
                             const std::optional<std::string>& thread) {
  auto state = core_.live_.lock();
  // Dropped under the same lock as the take below, so nobody who reaches the steering through the
  // live task can add an input after it was emptied.
  if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end())
    it->second.steering.reset();
  auto it = state->agents.find(std::string(agent));
  // Without a live agent the function returns before taking anything, so the inputs stay in
  // `steering`.
  if (it == state->agents.end()) return;
  auto& inbox = it->second.record.inbox;
  const std::uint64_t now = record::now_ms();
  for (vok_runtime::steer::SteeringInput& input : steering.take_undelivered_inputs())
    inbox.push_back(record::Mail{.from = "?",
                                 .text = std::move(input.text),
                                 .context = std::move(input.context),
                                 .at_ms = now,
                                 .thread = thread});
  // Applied once after all inputs are in, so the bound covers old and new mail together. The inbox
  // changes in memory only; nothing is saved here.
  bound_inbox(inbox, core_.inbox_);
}

// Gives the action of the first match in the store's list order. An empty answer means no match or
// a list that could not be read.
std::optional<std::string> change_cut_short(const vok_store::Store& store, std::string_view project,
                                            std::uint64_t since_ms) {
  auto calls = store.invocations().list(project);
  if (!calls) return std::nullopt;
  for (const vok_core::Invocation& call : *calls) {
    const std::int64_t at = call.created_at.unix_ms();
    // The sign is tested before the cast: -1 would become a huge unsigned number and count as
    // recent. A call made exactly at `since_ms` is included.
    if (at < 0 || static_cast<std::uint64_t>(at) < since_ms) continue;
    if (call.risk != vok_core::RiskTier::Mutate) continue;
    const bool running = call.status == vok_core::InvocationStatus::Running;
    // A running call counts as cut short when it has no pid or its writer is dead; one whose
    // writer lives is still at work. `pid_start` goes along because a system can give a pid to a
    // new process.
    const bool orphaned =
        running && (!call.pid || !vok_runtime::process::writer_alive(*call.pid, call.pid_start));
    if (orphaned || call.error == vok_core::invocation::kInterrupted) return call.action;
  }
  return std::nullopt;
}

}  // namespace vok_orchestrate::core
