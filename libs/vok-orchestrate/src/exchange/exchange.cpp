// The exchange between agents; see exchange.hpp.
#include "vok_orchestrate/exchange/exchange.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/message.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_os/log.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::exchange {

namespace {

namespace json = vok_core::json;
using record::TaskRecord;
using record::TaskState;

// Log target for the warnings about records that are skipped because they can't be read.
constexpr std::string_view kExchangeTarget = "vok_orchestrate::orchestrator::exchange";

}  // namespace

// Builds the name-to-agent map that said() uses to decide which ends of a line are shown. A record
// that can't be decoded costs only that agent: it is logged and left out. A failing store read
// fails the whole call.
Result<std::map<std::string, Known>> known(const vok_store::Store& store,
                                           std::string_view project) {
  const auto values = VOK_TRY(store.records().list(record::kAgentKind, project));
  std::map<std::string, Known> out;
  for (const json::Value& v : values) {
    auto agent = json::from_value<record::AgentRecord>(v);
    if (!agent) {
      vok_os::log::warn(kExchangeTarget,
                        fmt::format("skipping a damaged agent record: {}", agent.error().message()),
                        {{"project", std::string(project)}});
      continue;
    }
    // The record's own project field decides, in addition to the filter given to the listing.
    if (agent->project != project) continue;
    // emplace keeps the first record when two share a name, so a later duplicate changes nothing.
    out.emplace(agent->name, Known{agent->spec.title, agent->spec.look, agent->session});
  }
  return out;
}

// Merges two sources into one timeline: tasks that one agent gave another, and messages sent
// inside a task. A task yields its request and, once it is done with a result or has failed, a
// second line from its owner. Both sources keep a line only when its two ends are distinct agents
// found by known().
Result<std::vector<Said>> said(const vok_store::Store& store, std::string_view project) {
  const std::map<std::string, Known> agents = VOK_TRY(known(store, project));
  const auto task_values = VOK_TRY(store.records().list(record::kTaskKind, project));
  std::vector<TaskRecord> tasks;
  for (const json::Value& v : task_values) {
    auto task = json::from_value<TaskRecord>(v);
    if (!task) {
      vok_os::log::warn(kExchangeTarget,
                        fmt::format("skipping a damaged task record: {}", task.error().message()),
                        {{"project", std::string(project)}});
      continue;
    }
    if (task->project == project) tasks.push_back(std::move(*task));
  }
  // Creation time orders the tasks and the id breaks ties, so tasks made in the same millisecond
  // come out the same way on every read. The final sort by time is stable and keeps this order for
  // equal times.
  std::ranges::stable_sort(tasks, {}, [](const TaskRecord& t) {
    return std::pair<std::uint64_t, const std::string&>(t.created_ms, t.id);
  });
  std::unordered_map<std::string, const TaskRecord*> by_id;
  // The map points into the vector, so it is filled after the sort, and tasks must not grow or be
  // reordered from here on.
  for (const TaskRecord& t : tasks) by_id.emplace(t.id, &t);
  // Gives the thread of a task only when it is separate from the owner's main session. An unknown
  // task or owner, a task tied to a conversation, run or submission, and a task without a thread
  // all give none.
  const auto thread_of = [&](const std::string& id) -> std::optional<std::string> {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    const TaskRecord& t = *it->second;
    auto owner = agents.find(t.owner);
    if (owner == agents.end()) return std::nullopt;
    if (t.conversation || t.run || t.submission || !t.thread || t.thread == owner->second.session)
      return std::nullopt;
    return t.thread;
  };
  const auto scrubbed = [](std::string_view text) { return vok_store::scrub::scrub(text); };

  std::vector<Said> lines;
  for (const TaskRecord& t : tasks) {
    const auto* by = t.origin.agent();
    if (!by || by->agent == t.owner || !agents.contains(by->agent) || !agents.contains(t.owner))
      continue;
    // Here task is the one the asking agent was working in, while work is the new task that the
    // request created.
    Said request{.from = by->agent,
                 .to = t.owner,
                 .author = by->agent,
                 .text = scrubbed(t.objective),
                 .task = by->task,
                 .thread = thread_of(by->task),
                 .work = t.id,
                 .at_ms = t.created_ms,
                 .failed = false,
                 .pending = record::is_unfinished(t.state)};
    // Without a finish time the reply takes the creation time. With created_ms 500 and no
    // finished_ms both lines stand at 500, and the request stays first because it is pushed first.
    const std::uint64_t answered = t.finished_ms.value_or(t.created_ms);
    lines.push_back(request);
    const std::string result(vok_core::text::trim_white_space(t.result.value_or("")));
    // A finished task whose result is only white space gets no reply line; its request stands
    // alone.
    if (t.state == TaskState::Done && !result.empty()) {
      // The copy keeps from and to as they were in the request, so author is what tells the reply
      // from the question.
      Said answer = request;
      answer.author = t.owner;
      answer.text = scrubbed(result);
      answer.at_ms = answered;
      answer.pending = false;
      lines.push_back(std::move(answer));
    } else if (t.state == TaskState::Failed) {
      Said failure = request;
      failure.author = t.owner;
      // Cleared because the copy still holds the objective, which would otherwise show as the
      // owner's words.
      failure.text.clear();
      failure.at_ms = answered;
      failure.failed = true;
      failure.pending = false;
      lines.push_back(std::move(failure));
    }
  }

  // Read from the stored texts, so that a message that gives a key twice is skipped too.
  const auto messages = VOK_TRY(store.record_texts().list(record::kMessageKind, project));
  for (const auto& [id, text] : messages) {
    auto m = json::from_text<record::MessageRecord>(text);
    if (!m) {
      vok_os::log::warn(kExchangeTarget,
                        fmt::format("skipping a damaged message record: {}", m.error().message()),
                        {{"project", std::string(project)}});
      continue;
    }
    if (!m->task || m->text.empty() || m->from == m->to || !agents.contains(m->from) ||
        !agents.contains(m->to))
      continue;
    lines.push_back(Said{.from = m->from,
                         .to = m->to,
                         .author = m->from,
                         .text = scrubbed(m->text),
                         .task = *m->task,
                         .thread = thread_of(*m->task),
                         .work = std::nullopt,
                         .at_ms = m->at_ms,
                         .failed = false,
                         .pending = false});
  }
  // On equal times, lines from tasks stay ahead of messages, since they were added first.
  std::ranges::stable_sort(lines, {}, &Said::at_ms);
  return lines;
}

}  // namespace vok_orchestrate::exchange
