// The agents a client sees (api.hpp): every agent of every top-level project, looked up by a
// chat id or by its conversation address, its tasks, and its conversations.
#include <algorithm>

#include <fmt/format.h>

#include "../context.hpp"
#include "../conversations.hpp"
#include "api.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/orchestration/schedule_views.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace vok_host::client {

namespace {

// Nothing is cached here: `agents` rebuilds its list from the store on each call, and both
// `agent_of` and `agent_conversations` search that fresh list. A `ClientAgent` found this way
// carries its own record and project, which `agent_tasks` and `agent_schedules` then use as their
// key into the task records and the orchestrator. A bad agent record costs only itself and a log
// line, while a failing store listing ends the whole call with an error.
constexpr std::string_view kPrefix = "agent:";

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes outside ASCII
// are refused. The colon is left out because it separates the two parts of an address.
bool address_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool address_part(std::string_view part, std::size_t most) {
  return !part.empty() && part.size() <= most && std::ranges::all_of(part, address_char);
}

// (project, agent) of an address; none for an id that is not one; the error for an address
// of a wrong form.
Result<std::optional<std::pair<std::string, std::string>>> address(std::string_view id) {
  // An id without the prefix is a normal case, a chat id, so it gives an empty optional and the
  // caller goes on to the sessions.
  if (!id.starts_with(kPrefix)) return std::optional<std::pair<std::string, std::string>>{};
  const std::string_view rest = id.substr(kPrefix.size());
  // Splits at the first colon: "agent:p1:writer" gives "p1" and "writer". In "agent:p1:a:b" the
  // agent part becomes "a:b", which `address_part` then refuses for its colon.
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return fail(std::string(kAgentUnavailable));
  const std::string_view project = rest.substr(0, colon);
  const std::string_view agent = rest.substr(colon + 1);
  if (!address_part(project, 128) || !address_part(agent, 64))
    return fail(std::string(kAgentUnavailable));
  return std::optional(std::pair{std::string(project), std::string(agent)});
}

}  // namespace

Result<std::vector<ClientAgent>> Api::agents() const {
  const auto& store = *host_.engine_->store();
  auto projects = store.projects().list();
  if (!projects) return fail(projects.error().message());
  std::vector<ClientAgent> out;
  for (const auto& project : *projects) {
    if (project.parent) continue;
    auto loaded = vok_orchestrate::record::load_agents(store, project.id.str());
    if (!loaded) return fail(loaded.error().message());
    // Only logs; each check below must still `continue` by itself, or the refused record would be
    // listed.
    auto skip = [&](std::string_view why) {
      vok_os::log::warn(kTarget, "skipping an agent record",
                        {{"project", project.id.str()}, {"error", std::string(why)}});
    };
    for (const auto& unread : loaded->unreadable) skip(unread.error);
    for (auto& record : loaded->records) {
      if (record.project != project.id.str()) {
        skip("agent belongs to another project");
        continue;
      }
      // The record's scope must name a stored project that is a direct child of this top-level
      // one. A lookup that fails here drops just this record, unlike the failures above, which end
      // the call.
      auto context = store.projects().get(record.scope);
      if (!context) {
        skip(context.error().message());
        continue;
      }
      if (!*context) {
        skip("agent context no longer exists");
        continue;
      }
      if (!(*context)->parent || (*context)->parent->str() != project.id.str()) {
        skip("agent context belongs to another project");
        continue;
      }
      // The record is moved out, so this must stay after the checks that read it; the project is
      // copied because later records of the loop need it too.
      out.push_back(ClientAgent{.record = std::move(record), .project = project});
    }
  }
  return out;
}

Result<std::optional<ClientAgent>> Api::agent_of(std::string_view id) const {
  const auto parts = VOK_TRY(address(id));
  if (parts) {
    for (auto& agent : VOK_TRY(agents()))
      if (agent.project.id.str() == parts->first && agent.record.name == parts->second)
        return std::optional(std::move(agent));
    // A well-formed address that matches no listed agent is an error, whereas an unmatched chat id
    // below gives an empty optional.
    return fail(std::string(kAgentUnavailable));
  }
  std::optional<std::string> project;
  auto session = host_.engine_->store()->sessions().get(id);
  if (!session) return fail(session.error().message());
  // A missing session, or one whose "project" is not a string, leaves `project` unset. The loop
  // below can then still match an agent by its own session id.
  if (*session)
    if (const auto p = (*session)->find("project"); p != (*session)->end() && p->is_string())
      project = p->get<std::string>();
  // Two ways to belong: the chat is the agent's own session, or it lies in the agent's scope. A
  // chat whose "project" is "s1" finds the agent with scope "s1". The first match in list order
  // wins.
  for (auto& agent : VOK_TRY(agents()))
    if (agent.record.session == id || (project && agent.record.scope == *project))
      return std::optional(std::move(agent));
  return std::optional<ClientAgent>{};
}

Result<std::vector<vok_orchestrate::record::TaskRecord>> Api::agent_tasks(
    const ClientAgent& agent, const std::optional<std::string>& thread) const {
  const auto& store = *host_.engine_->store();
  const std::string project = agent.project.id.str();
  auto stored = store.records().list(vok_orchestrate::record::kTaskKind, project);
  if (!stored) return fail(stored.error().message());
  auto tasks = vok_orchestrate::record::agent_tasks(*stored, project, agent.record.name,
                                                    agent.record.session, thread);
  if (!tasks) return fail(tasks.error().message());
  return std::move(*tasks);
}

Result<std::vector<vok_protocol::AgentScheduleSummary>> Api::agent_schedules(
    const ClientAgent& agent) const {
  auto orchestrator =
      Context(host_).agents().siblings().project_orchestrator(agent.project.id.str());
  if (!orchestrator) return std::unexpected(host_error(orchestrator.error()));
  std::vector<vok_protocol::AgentScheduleSummary> out;
  // The views cover more than this agent, so they are filtered by name here. The name is compared
  // before the fields are moved out of the view.
  for (auto& view : vok_interact::orchestration::schedules(**orchestrator, std::nullopt))
    if (view.agent == agent.record.name)
      out.push_back(vok_protocol::AgentScheduleSummary{.id = std::move(view.id),
                                                       .title = std::move(view.objective),
                                                       .when = std::move(view.says),
                                                       .next = std::move(view.next),
                                                       .state = std::move(view.status)});
  return out;
}

Result<std::optional<Value>> Api::agent_conversations(std::string_view project,
                                                      std::string_view agent) {
  using vok_orchestrate::record::AgentState;
  const auto listed = VOK_TRY(agents());
  // Terminated agents are passed over here, though `agents` still lists them and `agent_of` still
  // finds them.
  const auto found = std::ranges::find_if(listed, [&](const ClientAgent& a) {
    return a.project.id.str() == project && a.record.name == agent &&
           a.record.state != AgentState::Terminated;
  });
  // An unknown agent gives an empty optional, while a known one without threads gives an object
  // with an empty "conversations" array.
  if (found == listed.end()) return std::optional<Value>{};
  auto threads = vok_orchestrate::threads::agent_threads(*host_.engine_, project, agent);
  if (!threads) return fail(threads.error().message());
  Value list = Value::array();
  for (const auto& t : *threads) {
    auto v = vok_core::json::to_value(t);
    // One thread that cannot be converted fails the call, so a caller never gets a shortened list
    // that looks complete.
    if (!v) return fail(v.error().message());
    list.push_back(std::move(*v));
  }
  Value out = Value::object();
  out["conversations"] = std::move(list);
  return std::optional(std::move(out));
}

}  // namespace vok_host::client
