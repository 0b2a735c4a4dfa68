// A turn's bookkeeping: the events of an agent's turn on a task, the outputs its calls
// produced, the messages that came too late for it, and the change a stop cut short.
#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vok_core/invocation.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::core {

namespace {

using HE = vok_runtime::events::HarnessEvent;
using record::TaskRecord;

// Why the task's usage passed its budget, if it did; the model-call limit wins.
std::optional<std::string> bookkeeping_over_budget(const TaskRecord& task) {
  std::optional<std::string> reason;
  const std::uint64_t tokens = task.usage.prompt_tokens + task.usage.completion_tokens;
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

}  // namespace

void Inner::on_agent_event(std::string_view task, std::string_view agent, const HE& event) {
  std::optional<std::pair<TaskRecord, std::uint64_t>> copy;
  std::optional<std::string> over;
  {
    auto state = lock();
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end()) {
      TaskRt& rt = it->second;
      TaskRecord& r = rt.record;
      bool changed = true;
      bool save = false;
      if (std::holds_alternative<HE::Step>(event.kind)) {
        ++r.usage.steps;
      } else if (const auto* call = std::get_if<HE::ModelCall>(&event.kind)) {
        bookkeeping_add_call(r.usage, *call);
        over = bookkeeping_over_budget(r);
        save = true;
      } else if (const auto* call = std::get_if<HE::ToolCall>(&event.kind)) {
        record::record_call(r.tool_calls, call->id, call->action);
      } else if (const auto* result = std::get_if<HE::ToolResult>(&event.kind)) {
        (void)record::record_result(r.tool_calls, result->id, result->ok, result->summary,
                                    result->invocation, result->duration_ms);
        ++r.usage.tool_calls;
        save = true;
      } else if (const auto* dup = std::get_if<HE::Duplicate>(&event.kind)) {
        record::record_reused(r.tool_calls, dup->action, dup->reused);
      } else {
        changed = false;
      }
      if (changed) ++rt.version;
      if (save) copy.emplace(r, rt.version);
    }
    if (auto it = state->agents.find(std::string(agent)); it != state->agents.end()) {
      AgentRt& rt = it->second;
      if (std::holds_alternative<HE::Step>(event.kind)) {
        ++rt.record.usage.steps;
      } else if (const auto* context = std::get_if<HE::Context>(&event.kind)) {
        if (context->report.role == "reason") rt.record.last_context = context->report;
      } else if (const auto* call = std::get_if<HE::ModelCall>(&event.kind)) {
        bookkeeping_add_call(rt.record.usage, *call);
      } else if (const auto* call = std::get_if<HE::ToolCall>(&event.kind)) {
        rt.step = record::Step{.task = std::string(task),
                               .action = call->action,
                               .input = clip_strings(call->input),
                               .since_ms = record::now_ms()};
      } else if (std::holds_alternative<HE::ToolResult>(event.kind)) {
        ++rt.record.usage.tool_calls;
      }
    }
  }
  if (copy) (void)save_task(copy->first, copy->second);  // a failure is logged there
  emit(event::kind::Agent{std::string(task), std::string(agent), event});
  if (over) limit(task, std::move(*over));
}

void Inner::collect_outputs(std::string_view task, std::string_view agent,
                            std::string_view project) {
  std::vector<std::string> invocations;
  std::set<std::string, std::less<>> known;
  {
    auto state = lock();
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end()) return;
    for (const record::ToolCallRecord& call : it->second.record.tool_calls)
      if (!call.invocation.empty()) invocations.push_back(call.invocation);
    for (const record::ArtifactRef& out : it->second.record.outputs) known.insert(out.id);
  }
  std::vector<record::ArtifactRef> collected;
  const vok_store::Store& db = store();
  for (const std::string& id : invocations) {
    auto call = db.invocations().get(project, id);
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
      known.insert(produced.str());
      collected.push_back(record::ArtifactRef::of(**artifact));
    }
  }
  if (collected.empty()) return;
  std::optional<std::pair<TaskRecord, std::uint64_t>> copy;
  {
    auto state = lock();
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end()) {
      auto& outputs = it->second.record.outputs;
      outputs.insert(outputs.end(), collected.begin(), collected.end());
      copy.emplace(it->second.record, ++it->second.version);
    }
  }
  if (copy) (void)save_task(copy->first, copy->second);
  for (record::ArtifactRef& ref : collected)
    emit(event::kind::ArtifactProduced{std::string(task), std::string(agent), std::move(ref)});
}

void Inner::keep_late_inputs(std::string_view task, std::string_view agent,
                             const vok_runtime::steer::Steering& steering,
                             const std::optional<std::string>& thread) {
  auto state = lock();
  if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end())
    it->second.steering.reset();
  auto it = state->agents.find(std::string(agent));
  if (it == state->agents.end()) return;
  auto& inbox = it->second.record.inbox;
  const std::uint64_t now = record::now_ms();
  for (vok_runtime::steer::SteeringInput& input : steering.take_undelivered_inputs())
    inbox.push_back(record::Mail{.from = "?",
                                 .text = std::move(input.text),
                                 .context = std::move(input.context),
                                 .at_ms = now,
                                 .thread = thread});
  bound_inbox(inbox, inbox_);
}

std::optional<std::string> Inner::change_cut_short(const vok_store::Store& store,
                                                   std::string_view project,
                                                   std::uint64_t since_ms) {
  auto calls = store.invocations().list(project);
  if (!calls) return std::nullopt;
  for (const vok_core::Invocation& call : *calls) {
    const std::int64_t at = call.created_at.unix_ms();
    if (at < 0 || static_cast<std::uint64_t>(at) < since_ms) continue;
    if (call.risk != vok_core::RiskTier::Mutate) continue;
    const bool running = call.status == vok_core::InvocationStatus::Running;
    const bool orphaned =
        running && (!call.pid || !vok_runtime::process::writer_alive(*call.pid, call.pid_start));
    if (orphaned || call.error == vok_core::invocation::kInterrupted) return call.action;
  }
  return std::nullopt;
}

}  // namespace vok_orchestrate::core
