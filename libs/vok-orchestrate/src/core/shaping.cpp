// The shaping of the agents tools' results for models; see shaping.hpp.
#include "vok_orchestrate/core/shaping.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/record/tool_call.hpp"

namespace vok_orchestrate::tools {

namespace {

using vok_core::json::Value;
using vok_runtime::distill::Distilled;

// The member's text when it is a string, else empty.
std::string shaping_text(const Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the member is the JSON value true.
bool shaping_flag(const Value& v, std::string_view key) {
  // Only a JSON boolean counts: the string "true", the number 1 and a missing member all read as
  // false.
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The lines of one task object; `path` names where get-evidence finds its whole result.
Distilled shaping_task_lines(const Value& task, std::string_view path) {
  // The second part gathers ids, the task's own first and then those of its artifacts in array
  // order. A missing id goes in as an empty string.
  Distilled out;
  out.second.push_back(shaping_text(task, "task"));
  std::string& text = out.first;
  // A task of agent "ada" with state "failed", id "t1" and error "no key" starts as "ada failed
  // task t1 (error: no key)". The nulls that `result_json` writes for an absent result or error
  // read as empty here, so their parts are left out.
  text = fmt::format("{} {} task {}", shaping_text(task, "agent"), shaping_text(task, "state"),
                     shaping_text(task, "task"));
  if (std::string e = shaping_text(task, "error"); !e.empty())
    text += fmt::format(" (error: {})", e);
  if (std::string t = shaping_text(task, "taken_up"); !t.empty()) text += fmt::format(" ({})", t);
  if (std::string r = shaping_text(task, "result"); !r.empty()) {
    text += ": " + record::clip(r, kResultChars);
    // A result of exactly kResultChars characters gets no note, one character more does. The path
    // has to come from the caller: a task in a wait sits under its index, while a delegated task
    // is the output itself.
    if (const std::size_t n = vok_core::text::scalar_count(r); n > kResultChars)
      text += fmt::format(
          "\n  (clipped: {} of {} characters; get_evidence on this invocation with path \"{}\" "
          "reads all of it)",
          kResultChars, n, path);
  }
  if (task.is_object())
    if (auto it = task.find("artifacts"); it != task.end() && it->is_array())
      for (const Value& a : *it) {
        // The text shows only the first 12 characters of the id, but the whole id goes into the id
        // list.
        const std::string id = shaping_text(a, "id");
        text += fmt::format("\n  produced art:{} {}", vok_core::text::first_chars(id, 12),
                            shaping_text(a, "name"));
        out.second.push_back(id);
      }
  return out;
}

// The flag `stopped` is tested before `paused`, so a schedule that carries both reads as stopped;
// with neither it reads as scheduled.
std::string shaping_schedule_line(const Value& v) {
  std::string_view word = "scheduled";
  if (shaping_flag(v, "stopped"))
    word = "stopped";
  else if (shaping_flag(v, "paused"))
    word = "paused";
  std::string text = fmt::format(
      "{} {}: {} runs \"{}\" {}", word, shaping_text(v, "schedule"), shaping_text(v, "agent"),
      record::clip(shaping_text(v, "objective"), kObjectiveChars), shaping_text(v, "when"));
  // The next time is left out for a stopped or paused schedule even when the output still has one.
  if (word == "scheduled")
    if (std::string next = shaping_text(v, "next"); !next.empty()) text += ", next " + next;
  if (std::string run = shaping_text(v, "run"); !run.empty()) text += "; started run " + run;
  return text;
}

}  // namespace

// The keys written here are the ones `shaping_task_lines` reads, so a key renamed on one side
// silently drops its part of the text. An absent result or error is written as null, which keeps
// it apart from an empty string.
Value result_json(const record::TaskRecord& task) {
  Value artifacts = Value::array();
  for (const record::ArtifactRef& a : task.outputs) {
    auto v = vok_core::json::to_value(a);
    // An artifact that cannot be encoded becomes null instead of being skipped, so the array keeps
    // one item for each output, in the same order.
    artifacts.push_back(v ? std::move(*v) : Value());
  }
  Value out = Value::object();
  out["task"] = task.id;
  out["agent"] = task.owner;
  out["state"] = std::string(record::as_str(task.state));
  out["result"] = task.result ? Value(*task.result) : Value();
  out["error"] = task.error ? Value(*task.error) : Value();
  out["artifacts"] = std::move(artifacts);
  // Only the prompt and completion counters are summed: 900 and 100 give 1000, whatever
  // `cached_tokens` holds.
  out["tokens"] = task.usage.prompt_tokens + task.usage.completion_tokens;
  return out;
}

// No value means the action has no shaping here. That differs from the empty Distilled of an
// "agents.wait" whose output has no `tasks` array: there the action is known and its text is
// empty.
std::optional<Distilled> distill(std::string_view action, const Value& output) {
  if (action == "agents.wait") {
    Distilled out;
    if (!output.is_object()) return out;
    auto tasks = output.find("tasks");
    if (tasks == output.end() || !tasks->is_array()) return out;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < tasks->size(); ++i) {
      // The index is the task's place in the output's array, so the third task's clipped result is
      // read at "tasks.2.result".
      Distilled one = shaping_task_lines((*tasks)[i], fmt::format("tasks.{}.result", i));
      lines.push_back(std::move(one.first));
      for (std::string& id : one.second) out.second.push_back(std::move(id));
    }
    out.first = fmt::format("{}", fmt::join(lines, "\n"));
    return out;
  }
  if (action == "agents.delegate") return shaping_task_lines(output, "result");
  if (action == "agents.start")
    return Distilled{fmt::format("started independent turn {} for {}; {}",
                                 shaping_text(output, "task"), shaping_text(output, "agent"),
                                 shaping_flag(output, "comes_back")
                                     ? "its result comes back to this chat when it finishes, "
                                       "do not wait"
                                     : "do not wait"),
                     {}};
  if (action == "agents.create")
    return Distilled{fmt::format("created agent {}: {}", shaping_text(output, "agent"),
                                 shaping_text(output, "role")),
                     {}};
  if (action == "agents.message")
    return Distilled{fmt::format("message to {} {}", shaping_text(output, "to"),
                                 shaping_text(output, "delivered")),
                     {}};
  // Both actions share one line; the word at its start comes from the flags in the output, not
  // from the action's name.
  if (action == "agents.schedule" || action == "agents.unschedule")
    return Distilled{shaping_schedule_line(output), {shaping_text(output, "schedule")}};
  return std::nullopt;
}

vok_runtime::distill::Distiller distiller() {
  return [](std::string_view action, const Value& output) { return distill(action, output); };
}

std::string roster(const std::vector<record::AgentLine>& agents) {
  std::vector<std::string> entries;
  for (const record::AgentLine& a : agents) {
    // Only terminated agents are left out; a suspended one is still listed. If all are terminated,
    // the answer is the same sentence as for an empty list.
    if (a.state == record::AgentState::Terminated) continue;
    entries.push_back(a.role.empty() ? a.name : fmt::format("{} ({})", a.name, a.role));
  }
  if (entries.empty()) return "There are no agents yet; create one first.";
  return fmt::format("Agents: {}.", fmt::join(entries, "; "));
}

}  // namespace vok_orchestrate::tools
