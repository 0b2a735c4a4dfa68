// The agent record's field table and its two operations.
#include "vok_orchestrate/record/agent_record.hpp"

#include <algorithm>
#include <numeric>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/record/agent_records.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

constexpr std::string_view kWorkerPrefix = "agent:";

}  // namespace

VOK_JSON_CODEC_FROM(AgentRecord, records::kAgentRecord)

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
  // The places are sorted, and each record then moved once: a record is large (its spec's
  // texts), and a sort of the records themselves moved each of them many times, which was a
  // third of every command's cost with a hundred agents.
  std::vector<std::size_t> order(agents.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&agents](std::size_t i, std::size_t j) {
    const AgentRecord& a = agents[i];
    const AgentRecord& b = agents[j];
    if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
    return a.name < b.name;
  });
  std::vector<AgentRecord> sorted;
  sorted.reserve(agents.size());
  for (const std::size_t i : order) sorted.push_back(std::move(agents[i]));
  agents = std::move(sorted);
}

AgentLine AgentLine::of(const AgentRecord& agent) {
  return AgentLine{agent.name,       std::string(vok_core::text::trim_white_space(agent.spec.role)),
                   agent.spec.title, agent.spec.parent,
                   agent.scope,      agent.state,
                   agent.created_ms};
}

void sort_agents(std::vector<AgentLine>& lines) {
  std::ranges::stable_sort(lines, [](const AgentLine& a, const AgentLine& b) {
    if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
    return a.name < b.name;
  });
}

}  // namespace vok_orchestrate::record
