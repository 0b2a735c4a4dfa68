// The agent methods: "agents" (every project's agents), "agent_end", "agent_restore",
// "agent_folder" and "agent_move", and the placement calls behind them.
//
// An agent placed on another computer is answered from its placement (placed/move.hpp): its
// row, its end and its folder are its place's. A local agent works in the folder of its own
// project, the project's folder until the person gives it one of its own.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents.hpp"
#include "context.hpp"
#include "control.hpp"
#include "events/orch_records.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "placed/move.hpp"
#include "resource/orchestrated.hpp"
#include "roles.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/views.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_interact/orchestration/control.hpp"
#include "vok_model/capacity/capacity_records.hpp"
#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/graph/graph_records.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/agent_records.hpp"
#include "vok_orchestrate/record/selections.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_records.hpp"
#include "vok_orchestrate/schedule/schedule_records.hpp"
#include "vok_orchestrate/spec/agent_spec_records.hpp"
#include "vok_orchestrate/spec/task_spec_records.hpp"
#include "vok_orchestrate/threads/thread_records.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/events/context_report_records.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/project_listing.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

namespace orch_control = vok_interact::orchestration;
using vok_orchestrate::record::AgentRecord;

constexpr std::string_view kAgentsTarget = "vok_host::agents";

// ---- the agents of this computer ----

// One agent of this computer as "agents" lists it, keys in this order; `folder` is null for a
// caller other than the owner. (An agent placed on another computer adds its place, its held
// chat and where that chat is: placed/move.hpp.)
struct AgentRow {
  std::string project;
  std::string project_name;
  std::string name;
  std::string title;
  std::string look;
  std::string role;
  std::string state;
  bool asking = false;               // an unfinished task of its waits for the person's answer
  std::vector<std::string> running;  // its running tasks, in the order they started
  std::uint64_t updated_ms = 0;
  std::optional<std::string> preview{};  // the title of its latest conversation
  bool program = false;                  // it runs on an external agent program
  std::optional<std::string> model{};    // its spec's model
  std::string description;
  std::optional<std::string> folder{};
  bool own_folder = false;
};
constexpr auto kAgentRow = answers::record<AgentRow>(
    vok_core::json::field("project", &AgentRow::project),
    vok_core::json::field("project_name", &AgentRow::project_name),
    vok_core::json::field("name", &AgentRow::name),
    vok_core::json::field("title", &AgentRow::title),
    vok_core::json::field("look", &AgentRow::look), vok_core::json::field("role", &AgentRow::role),
    vok_core::json::field("state", &AgentRow::state),
    vok_core::json::field("asking", &AgentRow::asking),
    vok_core::json::field("running", &AgentRow::running),
    vok_core::json::field("updated_ms", &AgentRow::updated_ms),
    vok_core::json::field("preview", &AgentRow::preview),
    vok_core::json::field("program", &AgentRow::program),
    vok_core::json::field("model", &AgentRow::model),
    vok_core::json::field("description", &AgentRow::description),
    vok_core::json::field("folder", &AgentRow::folder),
    vok_core::json::field("own_folder", &AgentRow::own_folder));
// The working folder of a local agent: the folder of its own project (its scope), which is
// the project's folder it inherits until the person gives it one of its own.
struct AgentFolder {
  std::string folder;
  bool own_folder = false;
};
constexpr auto kAgentFolder =
    answers::record<AgentFolder>(vok_core::json::field("folder", &AgentFolder::folder),
                                 vok_core::json::field("own_folder", &AgentFolder::own_folder));

// The folder of the agent's own project `scope` and whether it is the project's own.
Result<AgentFolder> scope_folder(const vok_store::Store& store, std::string_view scope) {
  auto project = store.projects().get(scope);
  if (!project) return fail(project.error().message());
  const bool own = *project && (*project)->workspace.has_value();
  auto dir = vok_runtime::workspace::workspace_dir(store, scope);
  if (!dir) return fail(dir.error().message());
  std::string folder = dir->string();
  if (!vok_core::text::valid_utf8(folder)) return fail("path contains invalid UTF-8 characters");
  return AgentFolder{.folder = std::move(folder), .own_folder = own};
}

// The stored agents of every project but the open ones (`open`, which give their live
// records), by project, read in one listing: a runtime holds a project for each piece of work
// admitted (its execution place), which holds no agents, so a listing per project would grow
// with the work done. A record that does not read is passed over: the rest of the list still
// shows.
template <class Open>
Result<std::map<std::string, std::vector<AgentRecord>, std::less<>>> stored_agents(
    const vok_store::Store& store, const Open& open) {
  auto listed = store.records().list(vok_orchestrate::record::kAgentKind, std::nullopt);
  if (!listed) return fail(listed.error().message());
  std::map<std::string, std::vector<AgentRecord>, std::less<>> out;
  for (const auto& value : *listed) {
    const auto project = value.find("project");
    if (project != value.end() && project->is_string() &&
        open.contains(project->get_ref<const std::string&>()))
      continue;
    auto a = vok_core::json::from_value<AgentRecord>(value);
    if (!a || open.contains(a->project)) continue;
    std::string of = a->project;
    out[std::move(of)].push_back(std::move(*a));
  }
  return out;
}

// What the agents of one project share in a listing: the owners of its unfinished tasks that
// wait for the person's answer, and the person's own requests to its agents (which name their
// conversations). Read once per project: from its open orchestrator, which keeps both as its
// tasks change, else from the project's task records.
struct ProjectTasks {
  std::set<std::string, std::less<>> asking;
  std::vector<vok_orchestrate::record::TaskRecord> person;  // of a project without orchestrator
};

Result<ProjectTasks> project_tasks(const vok_store::Store& store, const std::string& project) {
  // Read from their stored texts, each straight into its record.
  auto listed = store.record_texts().list(vok_orchestrate::record::kTaskKind, project);
  if (!listed) return fail(listed.error().message());
  std::vector<vok_orchestrate::record::TaskRecord> tasks;
  tasks.reserve(listed->size());
  ProjectTasks out;
  for (const auto& [id, text] : *listed) {
    auto task = vok_core::json::from_text<vok_orchestrate::record::TaskRecord>(text);
    if (!task) {
      vok_os::log::warn(kAgentsTarget, "skipped a task record that does not read",
                        {{"error", task.error().message()}, {"project", project}});
      continue;
    }
    if (vok_orchestrate::record::is_unfinished(task->state) && task->question &&
        !task->question->answer)
      out.asking.insert(task->owner);
    tasks.push_back(std::move(*task));
  }
  out.person = vok_orchestrate::record::person_tasks(std::move(tasks), project);
  return out;
}

// The folder an agent works in, from its own project (its scope) and its project, both read
// already: its own folder when its scope has one, else the project's, else none.
AgentFolder folder_of(const std::optional<vok_core::Project>& scope,
                      const vok_core::Project& project) {
  if (scope && scope->workspace) return {.folder = *scope->workspace, .own_folder = true};
  return {.folder = project.workspace.value_or(""), .own_folder = false};
}

// The agents of every project of this runtime, latest change first. A project whose
// orchestrator is open gives its live records; any other gives its stored records as its start
// would settle them (no task of a process that is gone still runs), without starting an
// orchestrator for it. Each project's tasks and the agents' own projects are read once for the
// whole listing.
Result<Value> all_agents_placed(const vok_runtime::engine::Engine& engine,
                                const std::vector<SharedOrchestrator>& open, bool with_folders) {
  const vok_store::Store& store = *engine.store();
  std::map<std::string, SharedOrchestrator, std::less<>> by_project;
  for (const auto& o : open) by_project.emplace(o->project(), o);
  auto stored = VOK_TRY(stored_agents(store, by_project));
  // Only a project with an open orchestrator or stored agents lists any: the store reads
  // those alone, not every execution place the work admitted made.
  std::vector<std::string> holding;
  for (const auto& [id, _] : by_project) holding.push_back(id);
  for (const auto& [id, _] : stored) holding.push_back(id);
  auto projects = vok_store::projects_among(store, holding);
  if (!projects) return fail(projects.error().message());
  struct Listed {
    const vok_core::Project* project;
    AgentRecord agent;
    vok_orchestrate::Orchestrator* live = nullptr;  // the project's, when it is open
  };
  std::vector<Listed> listed;
  std::vector<std::string> scopes;
  for (const auto& project : *projects) {
    if (project.parent) continue;  // agents belong to top-level projects
    const std::string id = project.id.str();
    std::vector<AgentRecord> agents;
    vok_orchestrate::Orchestrator* live = nullptr;
    if (auto it = by_project.find(id); it != by_project.end()) {
      live = it->second.get();
      agents = live->team().agents();
    } else if (auto kept = stored.find(id); kept != stored.end()) {
      for (AgentRecord& a : kept->second) {
        // Shown as its project's start will settle it: a dead process runs nothing.
        auto settled = vok_orchestrate::core::recovered_agent(store, std::move(a));
        if (!settled) return fail(settled.error().message());
        agents.push_back(std::move(*settled));
      }
      vok_orchestrate::record::sort_agents(agents);
    }
    for (AgentRecord& a : agents) {
      if (a.state == vok_orchestrate::record::AgentState::Terminated) continue;
      if (with_folders && !a.scope.empty()) scopes.push_back(a.scope);
      listed.push_back(Listed{.project = &project, .agent = std::move(a), .live = live});
    }
  }
  // The agents' own projects, in one read.
  std::map<std::string, vok_core::Project, std::less<>> own;
  if (!scopes.empty()) {
    auto read = vok_store::projects_among(store, scopes);
    if (!read) return fail(read.error().message());
    for (auto& p : *read) own.emplace(p.id.str(), std::move(p));
  }
  std::map<std::string, ProjectTasks, std::less<>> tasks;
  std::vector<Value> rows;
  rows.reserve(listed.size());
  for (const auto& [project, a, live] : listed) {
    const std::string id = project->id.str();
    auto known = tasks.find(id);
    if (known == tasks.end()) {
      ProjectTasks read;
      if (live) {
        for (std::string& owner : live->team().asking_agents())
          read.asking.insert(std::move(owner));
      } else {
        read = VOK_TRY(project_tasks(store, id));
      }
      known = tasks.emplace(id, std::move(read)).first;
    }
    const ProjectTasks& shared = known->second;
    auto preview = live ? vok_orchestrate::threads::latest_thread_title(
                              engine, a,
                              [&](std::string_view chat) {
                                return live->team().first_request(a.name, a.session, chat);
                              })
                        : vok_orchestrate::threads::latest_thread_title(engine, a, shared.person);
    if (!preview) return fail(preview.error().message());
    AgentRow row{.project = id,
                 .project_name = project->name,
                 .name = a.name,
                 .title = a.spec.title,
                 .look = a.spec.look,
                 .role = a.spec.role,
                 .state = std::string(vok_orchestrate::record::as_str(a.state)),
                 .asking = shared.asking.contains(a.name),
                 .running = a.running,
                 .updated_ms = a.updated_ms,
                 .preview = std::move(*preview),
                 .program = a.on_program(),
                 .model = a.spec.model,
                 .description = a.spec.description};
    if (with_folders) {
      std::optional<vok_core::Project> scope;
      if (auto it = own.find(a.scope); it != own.end()) scope = it->second;
      AgentFolder folder = folder_of(scope, *project);
      if (!folder.folder.empty()) row.folder = std::move(folder.folder);
      row.own_folder = folder.own_folder;
    }
    rows.push_back(answers::of(kAgentRow, row));
  }
  Value out = Value::array();
  for (Value& row : rows) out.push_back(std::move(row));
  return out;
}

Result<Value> agent_folder_of(vok_orchestrate::TeamRole& team, const vok_store::Store& store,
                              std::string_view project, std::string_view agent,
                              const FolderChange& change) {
  const auto agents = team.agents();
  const auto found = std::ranges::find(agents, agent, &AgentRecord::name);
  if (found == agents.end()) return fail(fmt::format("no agent `{}` in `{}`", agent, project));
  const std::string& scope = found->scope;
  if (const auto* path = std::get_if<std::filesystem::path>(&change)) {
    // The folder's own words ("… is not a folder"), without the kind of failure.
    if (auto set = vok_runtime::workspace::set_workspace(store, scope, *path); !set)
      return fail(set.error().source().value_or(set.error().message()));
  } else if (std::holds_alternative<ResetFolder>(change)) {
    auto own = store.projects().get(scope);
    if (!own) return fail(own.error().message());
    if (!*own) return fail(fmt::format("`{}` has no context", agent));
    vok_core::Project cleared = std::move(**own);
    cleared.workspace.reset();
    if (auto put = store.projects().put(cleared); !put) return fail(put.error().message());
  }
  return answers::of(kAgentFolder, VOK_TRY(scope_folder(store, scope)));
}

// What "agent_move" answers: the agent, the computer it is on now (none: here) and the held
// chat it works in there.
struct AgentMoved {
  std::string agent;
  Value place;    // a computer's name, or null
  Value session;  // the held chat there, or null
};
constexpr auto kAgentMoved =
    answers::record<AgentMoved>(vok_core::json::field("agent", &AgentMoved::agent),
                                vok_core::json::field("place", &AgentMoved::place),
                                vok_core::json::field("session", &AgentMoved::session));
constexpr auto kAgentMovedTypes = std::to_array<answers::PageType>(
    {{.member = "place", .type = "string | null"}, {.member = "session", .type = "string | null"}});

// ---- the methods ----

// The form for every project ("all": true) is served; any other "agents" is unknown here.
struct AgentsParams {
  bool all = false;
  // The owner calls: the rows carry the agents' folders. A paired device is shown no folder,
  // a path on this computer or on another of the owner's that it has no business reading.
  bool owner = false;
};
constexpr auto kAgentsParams = params::record<AgentsParams>(
    params::field("all", &AgentsParams::all), params::field("_owner", &AgentsParams::owner));

struct AgentParams {
  std::string project;
  std::string agent;
  bool owner = false;  // the owner calls, not a paired device
};
constexpr auto kAgentParams = params::record<AgentParams>(
    params::field("project", &AgentParams::project), params::field("agent", &AgentParams::agent),
    params::field("_owner", &AgentParams::owner));

struct AgentFolderParams {
  std::string project;
  std::string agent;
  std::optional<Value> path;  // missing: the project's folder
};
constexpr auto kAgentFolderParams =
    params::record<AgentFolderParams>(params::field("project", &AgentFolderParams::project),
                                      params::field("agent", &AgentFolderParams::agent),
                                      params::field("path", &AgentFolderParams::path));

Result<Value> agents_method(const Context& x, const AgentsParams& p, const CancelToken&) {
  if (!p.all) return fail("unknown method `agents`");
  return all_agents(x, p.owner);
}

Result<Value> agent_end(const Context& x, const AgentParams& p, const CancelToken&) {
  if (VOK_TRY(placed::placed_end(x, p.project, p.agent))) return answers::done();
  const Roles roles = VOK_TRY(x.agents().roles(p.project));
  VOK_TRY(control_on(roles.orchestrator(), orch_control::request::End{.agent = p.agent}));
  return answers::done();
}

Result<Value> agent_restore(const Context& x, const AgentParams& p, const CancelToken&) {
  const Roles roles = VOK_TRY(x.agents().roles(p.project));
  auto records = roles.team().agents();
  auto it = std::ranges::find(records, p.agent, &AgentRecord::name);
  if (it == records.end()) return fail(fmt::format("no agent `{}` in `{}`", p.agent, p.project));
  // Brought back as the caller may ask for it: a device never restores one that acts alone.
  VOK_TRY(control_on(
      roles.orchestrator(),
      orch_control::request::NewAgent{.spec = roles.team().limited_for(it->spec, p.owner)}));
  return answers::done();
}

Result<Value> agent_folder(const Context& x, const AgentFolderParams& p, const CancelToken&) {
  // A missing "path" is the project's folder, as null is.
  const FolderChange change = VOK_TRY(folder_change(p.path, true));
  // An agent placed on another computer answers from there, whatever this computer still
  // holds of its project.
  if (auto placed = VOK_TRY(placed::placed_folder(x, p.project, p.agent, change)))
    return std::move(*placed);
  const Roles roles = VOK_TRY(x.agents().roles(p.project));
  return agent_folder_of(roles.orchestrator().team(), *x.engine->store(), p.project, p.agent,
                         change);
}

}  // namespace

Result<Value> all_agents(const Context& x, bool with_folders) {
  Value listed =
      VOK_TRY(all_agents_placed(*x.engine, x.agents().orchestrators().list(), with_folders));
  std::vector<Value> rows(std::make_move_iterator(listed.begin()),
                          std::make_move_iterator(listed.end()));
  // The agents placed on other computers follow this computer's, then all by their time.
  for (Value& row : placed::placed_rows(x, with_folders)) rows.push_back(std::move(row));
  views::newest_by_updated_ms(rows);
  Value out = Value::array();
  for (Value& row : rows) out.push_back(std::move(row));
  return out;
}

namespace {

// "place": a computer's name, or null (or anything but a non-empty text) for this one.
struct AgentMoveParams {
  std::string project;
  std::string agent;
  Value place;
};
constexpr auto kAgentMoveParams =
    params::record<AgentMoveParams>(params::field("project", &AgentMoveParams::project),
                                    params::field("agent", &AgentMoveParams::agent),
                                    params::field("place", &AgentMoveParams::place));

Result<Value> agent_move_method(const Context& x, const AgentMoveParams& p,
                                const vok_os::sync::CancelToken& cancel) {
  std::optional<std::string> place;
  if (p.place.is_string() && !p.place.get_ref<const std::string&>().empty())
    place = p.place.get<std::string>();
  return placed::agent_move(x, p.project, p.agent, std::move(place), cancel);
}

}  // namespace

Result<Value> agent_folder_on(const Context& x, vok_orchestrate::Orchestrator& orchestrator,
                              std::string_view agent, const FolderChange& change) {
  const std::string project = orchestrator.project();
  if (auto placed = VOK_TRY(placed::placed_folder(x, project, agent, change)))
    return std::move(*placed);
  return agent_folder_of(orchestrator.team(), *x.engine->store(), project, agent, change);
}

Result<orch_control::ControlOutcome> control_on(vok_orchestrate::Orchestrator& orchestrator,
                                                orch_control::Control control) {
  auto done = orch_control::control(orchestrator, std::move(control));
  if (!done) return std::unexpected(host_error(done.error()));
  return std::move(*done);
}

Result<Roles> Context::Agents::roles(std::string_view project) const {
  VOK_TRY(top_project(engine_, project));
  auto found = siblings().project_orchestrator(project);
  if (!found) return std::unexpected(host_error(found.error()));
  return Roles(std::move(*found));
}

std::span<const rows::ShapeMember> agent_folder_members() {
  return answers::members<kAgentFolder>();
}

namespace {

// The orchestrator's records its codecs write by words or records of their own, as the page
// reads them: where a task came from (a person or service, or another agent's task), a rule a
// task followed ("set@version:id" in parts), and the decisions an answer may give.
constexpr std::string_view kOriginType = "{ by: string; agent?: string; task?: string }";
using answers::kDecisionType;
using answers::kRulesType;

// A task's limits, each null where none is set (budget.hpp).
std::span<const rows::ShapeMember> budget_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "max_steps", .type = "number | null"},
      {.name = "max_tokens", .type = "number | null"},
      {.name = "max_model_calls", .type = "number | null"},
      {.name = "timeout_secs", .type = "number | null"},
      {.name = "max_delegations", .type = "number | null"},
  });
  return kMembers;
}
// One tool call of a task (tool_call.hpp): its id (empty when a call was reused), whether it
// succeeded (null while it runs), its summary and its invocation's id.
std::span<const rows::ShapeMember> tool_call_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "id", .type = "string"},
      {.name = "action", .type = "string"},
      {.name = "ok", .type = "boolean | null"},
      {.name = "summary", .type = "string"},
      {.name = "invocation", .type = "string"},
      {.name = "duration_ms", .type = "number | null"},
      {.name = "reused", .type = "boolean"},
  });
  return kMembers;
}
// A task's open question (question.hpp): the approval it asks, and the answer once given.
std::span<const rows::ShapeMember> question_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "id", .type = "string"},
      {.name = "request", .type = "ApprovalRequest"},
      {.name = "asked_ms", .type = "number"},
      {.name = "answer", .type = kDecisionType, .optional = true},
  });
  return kMembers;
}
// An answer a task remembered for a call it asks about again (by the call's key).
std::span<const rows::ShapeMember> decision_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "key", .type = "string"},
      {.name = "decision", .type = kDecisionType},
      {.name = "attempt", .type = "number"},
      {.name = "carry", .type = "boolean"},
  });
  return kMembers;
}
// A picture a task was given: its path in the project, digest and size.
std::span<const rows::ShapeMember> image_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "path", .type = "string"},
      {.name = "sha256", .type = "string"},
      {.name = "size", .type = "number"},
  });
  return kMembers;
}
// What an agent is doing now: the call its task runs (its input shortened) and since when.
std::span<const rows::ShapeMember> step_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "task", .type = "string"},
      {.name = "action", .type = "string"},
      {.name = "input", .type = "unknown"},
      {.name = "since_ms", .type = "number"},
  });
  return kMembers;
}
// A message waiting for an agent (shared_records.cpp): who sent it, its words and the material
// beside them, the task and chat it is for, and whether it is a handed-off task's result.
std::span<const rows::ShapeMember> mail_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "from", .type = "string"},
      {.name = "text", .type = "string"},
      {.name = "context", .type = "string", .optional = true},
      {.name = "task", .type = "string | null"},
      {.name = "at_ms", .type = "number"},
      {.name = "thread", .type = "string", .optional = true},
      {.name = "result", .type = "boolean", .optional = true},
  });
  return kMembers;
}
// An agent's model session as the graph shows it (session_snapshot.hpp), with its latest event
// while the session is live.
std::span<const rows::ShapeMember> session_members() {
  static constexpr auto kMembers = std::to_array<rows::ShapeMember>({
      {.name = "lane", .type = "string"},
      {.name = "model", .type = "string"},
      {.name = "account", .type = "string"},
      {.name = "vendor", .type = "string | null"},
      {.name = "state", .type = R"("closed" | "busy" | "idle")"},
      {.name = "context_tokens", .type = "number"},
      {.name = "max_context_tokens", .type = "number"},
      {.name = "turns", .type = "number"},
      {.name = "calls", .type = "number"},
      {.name = "opens", .type = "number"},
      {.name = "rotations", .type = "number"},
      {.name = "sent_tokens", .type = "number"},
      {.name = "saved_tokens", .type = "number"},
      {.name = "last_used_ms", .type = "number"},
      {.name = "last_event",
       .type = R"({ lane: string; vendor: string | null; context_tokens: number; at_ms: number; )"
               R"(kind: "opened" | "resumed" | "failed" | "released"; reason?: string; )"
               R"(sent_tokens?: number; saved_tokens?: number; error?: string } | null)"},
  });
  return kMembers;
}

// An agent as the orchestrator keeps it: its spec, state and usage as the page reads them,
// the context of its last prompt and the messages waiting for it.
constexpr auto kAgentRecordTypes = std::to_array<answers::PageType>({
    {.member = "spec", .type = "AgentSpec"},
    {.member = "state", .type = "string"},
    {.member = "usage", .type = "Usage"},
    {.member = "last_context", .type = "ContextReport | null"},
    {.member = "inbox", .type = "AgentMail[]"},
});
constexpr auto kAgentSpecTypes = std::to_array<answers::PageType>({
    {.member = "budget", .type = "TaskBudget"},
});

// The graph of a project's team ("graph"): its nodes' states as their texts, their usage, the
// artifacts a task took and made, a task's open question, and the lists the page reads as
// nodes, each edge, account and schedule by the table its codec writes it with.
constexpr auto kAgentNodeTypes = std::to_array<answers::PageType>({
    {.member = "state", .type = "string"},
    {.member = "session", .type = "AgentSession | null"},
    {.member = "context", .type = "ContextUse | null"},
    {.member = "usage", .type = "Usage"},
    {.member = "step", .type = "AgentStep"},
});
constexpr auto kTaskNodeTypes = std::to_array<answers::PageType>({
    {.member = "origin", .type = kOriginType},
    {.member = "state", .type = "string"},
    {.member = "usage", .type = "Usage"},
    {.member = "budget", .type = "TaskBudget"},
    {.member = "tool_calls", .type = "ToolCallRecord[]"},
    {.member = "inputs", .type = "ArtifactRef[]"},
    {.member = "outputs", .type = "ArtifactRef[]"},
    {.member = "rules", .type = kRulesType},
    {.member = "question", .type = "TaskQuestion"},
});
constexpr auto kGraphTypes = std::to_array<answers::PageType>({
    {.member = "agents", .type = "AgentNode[]"},
    {.member = "tasks", .type = "TaskNode[]"},
    {.member = "edges", .type = "GraphEdge[]"},
    {.member = "accounts", .type = "AccountCapacity[]"},
    {.member = "usage", .type = "Usage"},
    {.member = "schedules", .type = "StoredSchedule[]"},
});
// An account's capacity, with its subscription's last usage report.
constexpr auto kCapacityTypes = std::to_array<answers::PageType>({
    {.member = "usage", .type = "SubscriptionUsage"},
});
// A schedule as it is stored: its task's spec, its rule and what it does about missed runs.
constexpr auto kScheduleTypes = std::to_array<answers::PageType>({
    {.member = "task", .type = "TaskSpec"},
    {.member = "when", .type = "ScheduleRule"},
    {.member = "if_missed", .type = R"("once" | "skip")"},
});
constexpr auto kTaskSpecTypes = std::to_array<answers::PageType>({
    {.member = "budget", .type = "TaskBudget"},
    {.member = "rules", .type = kRulesType},
});

// An edge of the graph, its kind as one of the edge kinds' words.
std::span<const rows::ShapeMember> edge_members() {
  static const std::string kinds =
      answers::words_type(vok_orchestrate::graph::records::kEdgeKind.texts());
  static const std::vector<rows::ShapeMember> out = [] {
    const auto edge = answers::record_members<vok_orchestrate::graph::records::kEdge>();
    std::vector<rows::ShapeMember> members(edge.begin(), edge.end());
    std::ranges::find(members, "kind", &rows::ShapeMember::name)->type = kinds;
    return members;
  }();
  return out;
}

// A task's record as "task" answers it: its state as its text, where it came from, the
// pictures and artifacts it took and made, its budget, usage, calls, rules, question and
// remembered answers as the page reads them.
constexpr auto kTaskRecordTypes = std::to_array<answers::PageType>({
    {.member = "origin", .type = kOriginType},
    {.member = "images", .type = "TaskImage[]"},
    {.member = "inputs", .type = "ArtifactRef[]"},
    {.member = "state", .type = "string"},
    {.member = "budget", .type = "TaskBudget"},
    {.member = "usage", .type = "Usage"},
    {.member = "outputs", .type = "ArtifactRef[]"},
    {.member = "tool_calls", .type = "ToolCallRecord[]"},
    {.member = "rules", .type = kRulesType},
    {.member = "question", .type = "TaskQuestion"},
    {.member = "decisions", .type = "TaskDecision[]"},
});

// An agent's node as "graph" answers it: the node, and what the agent is doing in words
// ("doing", null when nothing), which the kind writes beside the node's own members.
std::span<const rows::ShapeMember> graph_agent_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    const auto node = answers::typed_record_members<vok_orchestrate::graph::records::kAgentNode,
                                                    kAgentNodeTypes>();
    std::vector<rows::ShapeMember> members(node.begin(), node.end());
    members.push_back({.name = "doing", .type = "string", .optional = true});
    return members;
  }();
  return out;
}

// A row of the team's feed as "orch_events" and a task's feed answer it: the feed's "orch"
// event, its kind first as the emitter writes it, its event as the page reads an orchestrator
// event, its words and tone as texts.
constexpr auto kFeedRowTypes = std::to_array<answers::PageType>({
    {.member = "event", .type = "OrchEvent"},
    {.member = "line", .type = "string | null"},
    {.member = "tone", .type = "string | null"},
    {.member = "activity", .type = "ActivityLine | null"},
    {.member = "ref", .type = "ResourceRef"},
});

std::span<const rows::ShapeMember> feed_row_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    const auto orch = answers::typed_record_members<events::records::kOrch, kFeedRowTypes>();
    std::vector<rows::ShapeMember> members{{.name = "kind", .type = "string"}};
    members.insert(members.end(), orch.begin(), orch.end());
    return members;
  }();
  return out;
}

}  // namespace

// An agent's row as "agents" lists it: an agent placed on another computer adds its place,
// its held chat there and where that chat is.
std::span<const rows::ShapeMember> agent_row_members() {
  static const std::vector<rows::ShapeMember> out = [] {
    const auto row = answers::record_members<kAgentRow>();
    std::vector<rows::ShapeMember> members(row.begin(), row.end());
    members.push_back({.name = "place", .type = "string", .optional = true});
    members.push_back({.name = "session", .type = "string", .optional = true});
    members.push_back({.name = "location", .type = "ResourceLocation", .optional = true});
    return members;
  }();
  return out;
}

std::span<const rows::PageRecord> agent_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"AgentRow", &agent_row_members},
      // What a kind that may start work answers (resource/orchestrated.hpp).
      {"TaskStarted", &resource::started_shape},
      // An agent's conversation as "agent_conversations" lists it, from its codec's table.
      {"AgentThread", answers::record_shape<vok_orchestrate::threads::records::kAgentThread>},
      // An agent of a project as "agents", "spawn_agent" and "create_agent" answer it, from the
      // tables its codec writes with.
      {"AgentRecord", answers::typed_record_shape<vok_orchestrate::record::records::kAgentRecord,
                                                  kAgentRecordTypes>},
      {"AgentSpec",
       answers::typed_record_shape<vok_orchestrate::spec::records::kAgentSpec, kAgentSpecTypes>},
      {"TaskBudget", &budget_members},
      {"AgentMail", &mail_members},
      {"ContextReport", answers::record_shape<vok_runtime::events::records::kContextReport>},
      {"Graph", answers::typed_record_shape<vok_orchestrate::graph::records::kGraph, kGraphTypes>},
      {"AgentNode", &graph_agent_members},
      {"AgentSession", &session_members},
      {"ContextUse", answers::record_shape<vok_orchestrate::graph::records::kContextUse>},
      {"AgentStep", &step_members},
      {"GraphEdge", &edge_members},
      {"AccountCapacity",
       answers::typed_record_shape<vok_model::capacity::records::kSnapshot, kCapacityTypes>},
      {"StoredSchedule",
       answers::typed_record_shape<vok_orchestrate::schedule::records::kScheduleRecord,
                                   kScheduleTypes>},
      {"TaskSpec",
       answers::typed_record_shape<vok_orchestrate::spec::records::kTaskSpec, kTaskSpecTypes>},
      {"TaskNode",
       answers::typed_record_shape<vok_orchestrate::graph::records::kTaskNode, kTaskNodeTypes>},
      // A task's record as "task" shows it, from the table its codec writes with.
      {"TaskRecord", answers::typed_record_shape<vok_orchestrate::record::records::kTaskRecord,
                                                 kTaskRecordTypes>},
      {"ToolCallRecord", &tool_call_members},
      {"TaskQuestion", &question_members},
      {"TaskDecision", &decision_members},
      {"TaskImage", &image_members},
      {"FeedRow", &feed_row_members},
  });
  return kRecords;
}

std::span<const rows::Row> agent_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      // A folder is a path of this computer: the rows carry it to the owner only.
      rows::row("agents")
          .device()
          .held(rows::Relay::every_agent)
          .gives(rows::kOwner)
          .by(params::reads<kAgentsParams, &agents_method>)
          .returns_page("AgentRow[]"),
      rows::row("agent_end")
          .device()
          .local()
          .by(params::reads<kAgentParams, &agent_end>)
          .returns(answers::shape<answers::kDone>),
      rows::row("agent_restore")
          .device()
          .local()
          .gives(rows::kOwner)
          .by(params::reads<kAgentParams, &agent_restore>)
          .returns(answers::shape<answers::kDone>),
      // It answers a path of this computer: the owner's alone.
      rows::row("agent_folder")
          .owner()
          .local()
          .by(params::reads<kAgentFolderParams, &agent_folder>)
          .returns(answers::shape<kAgentFolder>),
      // Moving an agent to another computer and back.
      rows::row("agent_move")
          .owner()
          .local()
          .by(params::reads<kAgentMoveParams, &agent_move_method>)
          .returns(answers::typed_shape<kAgentMoved, kAgentMovedTypes>),
  });
  return kRows;
}

}  // namespace vok_host
