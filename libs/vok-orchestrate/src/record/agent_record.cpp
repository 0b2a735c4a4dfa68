// The agent record's field table and its two operations.
#include "vok_orchestrate/record/agent_record.hpp"

#include <algorithm>

#include "vok_core/json/record.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

using A = AgentRecord;

constexpr auto kAgentRecord = json::record<A>(
    "struct AgentRecord", json::field("creation_request", &A::creation_request).optional(),
    json::field("name", &A::name), json::field("project", &A::project),
    json::field("scope", &A::scope), json::field("creation_task", &A::creation_task).optional(),
    json::field("creation_root", &A::creation_root).optional(), json::field("spec", &A::spec),
    json::field("state", &A::state), json::field("current_task", &A::current_task).or_default(),
    json::field("running", &A::running).or_default(),
    json::field("session", &A::session).or_default(), json::field("model", &A::model).or_default(),
    json::field("account", &A::account).or_default(), json::field("usage", &A::usage).or_default(),
    json::field("tasks_done", &A::tasks_done).or_default(),
    json::field("tasks_failed", &A::tasks_failed).or_default(),
    json::field("last_context", &A::last_context).or_default(),
    json::field("inbox", &A::inbox).or_default(), json::field("created_ms", &A::created_ms),
    json::field("updated_ms", &A::updated_ms).or_default());

constexpr std::string_view kWorkerPrefix = "agent:";

}  // namespace

VOK_JSON_CODEC_FROM(AgentRecord, kAgentRecord)

std::string AgentRecord::record_id(std::string_view project, std::string_view name) {
  std::string id(project);
  id += '/';
  id += name;
  return id;
}

bool AgentRecord::on_program() const {
  if (!spec.model) return false;
  const std::string_view selection = *spec.model;
  if (selection.size() < kWorkerPrefix.size() || !selection.starts_with(kWorkerPrefix))
    return false;
  const std::string_view rest = selection.substr(kWorkerPrefix.size());
  return !rest.substr(0, rest.find(':')).empty();
}

void AgentRecord::start_running(std::string_view task) {
  if (std::ranges::find(running, task) == running.end()) running.emplace_back(task);
  current_task = running.front();
}

void sort_agents(std::vector<AgentRecord>& agents) {
  std::ranges::stable_sort(agents, [](const AgentRecord& a, const AgentRecord& b) {
    if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
    return a.name < b.name;
  });
}

}  // namespace vok_orchestrate::record
