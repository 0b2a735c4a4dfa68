// Agents: creation and update (`spawn_record`), the creating turn's room, chat creation, the
// agent record's saves and small changes, its state, and the questions asked about agents;
// see inner.hpp.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/session/managed_session.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/elsewhere.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/worker.hpp"
#include "vok_orchestrate/names/names.hpp"
#include "vok_orchestrate/record/agent_requests.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/io_error.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/error.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_tools/action_matches.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::AgentRecord;
using record::AgentState;
using record::TaskState;

namespace {

constexpr std::string_view kAgentsTarget = "vok_orchestrate::orchestrator";
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxDescription = 500;
constexpr std::size_t kMaxLook = 64;
constexpr std::size_t kMaxStanding = 4000;
constexpr std::uint32_t kMaxCreations = 8;

std::size_t agents_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) vok_core::text::next_scalar(s, i);
  return n;
}

// A live turn: its entry is there, its state open, no stop asked and its token not fired.
bool agents_live(const TaskRt& rt) {
  return record::is_unfinished(rt.record.state) && !rt.stop && !rt.cancel.is_cancelled();
}

// Writes the agent's record; a failure is logged, the live record stands.
void agents_store(const vok_store::Store& store, const AgentRecord& agent) {
  auto saved = record::save_agent(store, agent);
  if (saved) return;
  if (saved.error().get<OrchError::Json>() != nullptr) {
    vok_os::log::warn(kAgentsTarget,
                      fmt::format("could not encode an agent: {}", saved.error().message()));
    return;
  }
  vok_os::log::warn(kAgentsTarget,
                    fmt::format("could not save the agent: {}", saved.error().message()),
                    {{"agent", agent.name}});
}

}  // namespace

// ---- creation and update ----

void register_profile(std::vector<NamedProfile>& profiles, NamedProfile profile) {
  std::erase_if(profiles, [&](const NamedProfile& p) { return p.name == profile.name; });
  profiles.push_back(std::move(profile));
}

Status Inner::check_spec(const spec::AgentSpec& s) const {
  if (agents_chars(s.title) > kMaxTitle || agents_chars(s.description) > kMaxDescription ||
      agents_chars(s.look) > kMaxLook)
    return std::unexpected(OrchError::not_allowed("display metadata is too long"));
  if (agents_chars(s.standing) > kMaxStanding)
    return std::unexpected(OrchError::not_allowed("the standing role is too long"));
  if (!valid_name(s.name))
    return std::unexpected(OrchError::not_allowed(
        fmt::format("`{}` is not a valid agent name (letters, digits, - _ .)", s.name)));
  if (s.profile_name && std::ranges::none_of(profiles_, [&](const NamedProfile& p) {
        return p.name == *s.profile_name;
      })) {
    std::vector<std::string_view> offered;
    for (const NamedProfile& p : profiles_) offered.push_back(p.name);
    return std::unexpected(OrchError::not_allowed(fmt::format(
        "no profile `{}` (offered: {})", *s.profile_name,
        offered.empty() ? std::string("none") : fmt::format("{}", fmt::join(offered, ", ")))));
  }
  return {};
}

Result<AgentRecord> Agents::spawn_record(
    spec::AgentSpec spec, std::optional<std::pair<std::string, std::string>> creating,
    std::optional<std::string> creation_request, std::optional<std::string> model_change,
    std::optional<json::Value> chat_creation, const vok_os::sync::CancelToken& cancel) {
  VOK_TRY(core_.owners().require_agent_control(spec.name));
  VOK_TRY(core_.check_spec(spec));
  if (!core_.models_)
    return std::unexpected(OrchError::not_allowed("this orchestrator has no model lanes"));
  const std::uint64_t version = core_.models_->default_version().value_or(0);
  const std::string key = agent_lane(core_.project(), spec.name);

  SharedModels models;
  // An agent on an external program gets that program, or is not made.
  const std::shared_ptr<worker::Worker> program = VOK_TRY(core_.owners().worker_for(spec.model));
  if (program)
    models = std::make_shared<const AgentModels>(
        elsewhere::models(program->name(), spec.model, *core_.models_));
  else
    models = VOK_TRY(core_.models_->resolve(key, spec.model, cancel));

  listen_to_session(core_, models, spec.name);

  std::optional<AgentRecord> live;
  {
    auto state = core_.live_.lock();
    if (auto it = state->agents.find(spec.name); it != state->agents.end())
      live = it->second.record;
  }

  const std::uint64_t now = record::now_ms();
  // An update keeps the agent's history: a new spec (its standing role and groups kept when
  // the new one leaves them empty), the new models, and a terminated agent comes back idle.
  const auto updated = [&](AgentRecord r) {
    const std::string standing = r.spec.standing;
    std::vector<std::string> groups = r.spec.groups;
    r.spec = spec;
    if (r.spec.standing.empty()) r.spec.standing = standing;
    if (r.spec.groups.empty()) r.spec.groups = std::move(groups);
    r.model = models->model;
    r.account = models->account;
    if (r.state == AgentState::Terminated) r.state = AgentState::Idle;
    r.updated_ms = now;
    return r;
  };
  AgentRecord rec;
  if (!live) {
    // The agent's own project is stored first, on its own: an attempt refused later leaves it.
    const vok_core::Project own =
        vok_core::Project::create(spec.name, spec.role)
            .with_parent(vok_core::ProjectId(std::string(core_.project())));
    if (auto put = core_.store().projects().put(own); !put) {
      // A listener set for an agent that never came to be would outlive the attempt.
      if (models->session) models->session->lane().set_listener(nullptr);
      return std::unexpected(OrchError(std::move(put).error()));
    }
    rec.creation_request = creation_request;
    rec.name = spec.name;
    rec.project = core_.project();
    rec.scope = own.id.str();
    if (creating) {
      rec.creation_task = creating->first;
      rec.creation_root = creating->second;
    }
    rec.spec = spec;
    rec.model = models->model;
    rec.account = models->account;
    rec.created_ms = now;
    rec.updated_ms = now;
  } else {
    rec = updated(std::move(*live));
  }

  bool was_live = false;
  Status committed = [&]() -> Status {
    // In the agents' save order, so that no save of a copy read before this change lands after it.
    std::lock_guard saving(core_.agent_saves_mutex_);
    auto state = core_.live_.lock();
    auto agent = state->agents.find(rec.name);
    was_live = agent != state->agents.end();
    // The update is applied to the live record as it is now, so nothing that changed since
    // the look-up (a mail in the inbox, a task that started) is lost; an agent of that name
    // that appeared meanwhile is updated, not made again.
    if (was_live) rec = updated(agent->second.record);
    if (model_change && (!was_live || agent->second.record.state != AgentState::Idle))
      return std::unexpected(OrchError::not_allowed("the agent is busy"));
    if (creating) {
      auto task = state->tasks.find(creating->first);
      bool active = task != state->tasks.end() && agents_live(task->second);
      if (active) {
        auto owner = state->agents.find(task->second.record.owner);
        active =
            owner != state->agents.end() && (owner->second.record.state == AgentState::Idle ||
                                             owner->second.record.state == AgentState::Running ||
                                             owner->second.record.state == AgentState::Waiting);
      }
      if (!active)
        return std::unexpected(OrchError::not_allowed("the creating turn is no longer active"));
    }
    if (!model_change && chat_creation && !creation_request)
      return std::unexpected(OrchError::not_allowed("missing creation request"));
    const json::Value value = VOK_TRY(json::to_value(rec));
    const std::string id = AgentRecord::record_id(core_.project(), rec.name);
    VOK_TRY(core_.store().records().transact(
        core_.project(), [&](vok_store::records::RecordTransaction& tx) -> Status {
          // A new agent is never made over a stored one that does not read: it is kept.
          if (!was_live) (void)VOK_TRY(record::agent_slot(tx, core_.project(), rec.name));
          VOK_TRY(tx.put_record(record::kAgentKind, id, value));
          if (model_change) {
            const record::ModelChange change{rec.name, core_.project(), spec.model};
            VOK_TRY(tx.put_record(record::kModelChangeKind, *model_change,
                                  VOK_TRY(json::to_value(change))));
          } else if (chat_creation) {
            VOK_TRY(tx.put_record(record::kChatCreationKind, *creation_request, *chat_creation));
          }
          return {};
        }));
    if (was_live) {
      AgentRt& rt = agent->second;
      rt.record = rec;
      rt.models = models;
      rt.model_version = version;
      rt.worker = program;
      rt.state_tx.send(rec.state);
    } else {
      AgentRt rt(rec);
      rt.models = models;
      rt.model_version = version;
      rt.worker = program;
      state->agents.emplace(rec.name, std::move(rt));
    }
    return {};
  }();

  if (!committed) {
    // A listener set for an agent that never came to be would outlive the attempt.
    if (models->session && !was_live) models->session->lane().set_listener(nullptr);
    if (creating) core_.models_->close(key, cancel);
    return std::unexpected(std::move(committed).error());
  }
  core_.events().emit(event::kind::AgentSpawned{rec.name, spec.parent, rec.model});
  return rec;
}

Result<CreationRoom> creation_room(const State& state, const ModelResolver* models,
                                   std::string_view creator, std::string_view task) {
  auto agent = state.agents.find(std::string(creator));
  if (agent == state.agents.end())
    return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(creator)}));
  auto it = state.tasks.find(std::string(task));
  if (it == state.tasks.end())
    return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
  if (it->second.record.owner != creator || !agents_live(it->second))
    return std::unexpected(OrchError::not_allowed("the creating turn is no longer active"));
  CreationRoom room;
  room.root = VOK_TRY(conversation_root(state, task));
  const TaskRt& root = state.tasks.at(room.root);
  room.limit =
      std::min({kMaxCreations, it->second.record.budget.max_delegations.value_or(kMaxCreations),
                root.record.budget.max_delegations.value_or(kMaxCreations)});
  for (const auto& [name, rt] : state.agents)
    if (rt.record.creation_root == room.root) ++room.count;
  const AgentRecord& a = agent->second.record;
  if (it->second.selection)
    room.model = *it->second.selection;
  else if (std::string spec = agent->second.models && models
                                  ? models->selection_spec(**agent->second.models)
                                  : std::string();
           !spec.empty())
    room.model = std::move(spec);
  else
    room.model = a.spec.model.value_or(a.model);
  return room;
}

void Agents::set_creation_request(std::string_view agent, std::string request) {
  std::optional<AgentRecord> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end()) return;
    it->second.record.creation_request = std::move(request);
    copy = it->second.record;
  }
  save_agent(*copy);
}

spec::AgentSpec Agents::limited_for(spec::AgentSpec spec, bool own_page) const {
  // An agent that changes things without asking is the person's own choice, made on their
  // page; a client's request cannot switch the approvals off.
  if (own_page) return spec;
  spec.allow_mutate = false;
  // Nor can it hand the agent tools beyond the project's default agent's.
  std::erase_if(spec.tools, [&](const std::string& pattern) {
    return std::ranges::none_of(core_.default_tools_, [&](const std::string& allowed) {
      return vok_tools::action_matches(allowed, vok_core::text::trim_white_space(pattern));
    });
  });
  return spec;
}

Result<AgentRecord> Agents::create_chat_agent(spec::AgentSpec spec, std::string_view key,
                                              bool own_page,
                                              const vok_os::sync::CancelToken& cancel) {
  // A stop that ends the wait is no refusal of the request: it is taken up again at the next
  // start, where the client's change resumes.
  auto held = core_.creation_lock_.lock(cancel);
  if (!held)
    return std::unexpected(OrchError(vok_runtime::AgentError(vok_os::IoError::cancelled())));
  spec = limited_for(std::move(spec), own_page);
  const std::string text = VOK_TRY(json::to_text(spec));
  const std::string digest = vok_core::hash::blake3_hex(text);
  const auto stored = VOK_TRY(core_.store().records().get(record::kChatCreationKind, key));
  if (stored) {
    // A receipt that is no object at all reads as one without members.
    const record::ChatCreation receipt =
        json::from_value<record::ChatCreation>(*stored).value_or(record::ChatCreation{});
    if (record::ChatCreation::text(receipt.digest) != digest ||
        record::ChatCreation::text(receipt.project) != core_.project())
      return std::unexpected(OrchError::not_allowed("that creation request has different inputs"));
    const auto name = record::ChatCreation::text(receipt.agent);
    if (!name) return std::unexpected(OrchError::not_allowed("invalid creation receipt"));
    if (auto known = agent(*name)) return std::move(*known);
    return std::unexpected(OrchError(OrchError::UnknownAgent{*name}));
  }
  if (agent(spec.name))
    return std::unexpected(OrchError::not_allowed("an agent with that name already exists"));
  if (spec.model && core_.models_) VOK_TRY(core_.models_->validate_selection(*spec.model, cancel));
  json::Value made =
      VOK_TRY(json::to_value(record::ChatCreation::of(spec.name, core_.project(), digest)));
  return spawn_record(std::move(spec), std::nullopt, std::string(key), std::nullopt,
                      std::move(made), cancel);
}

// ---- records and state ----

void listen_to_session(Inner& core, const SharedModels& models, std::string_view name) {
  if (!models || !models->session) return;
  std::weak_ptr<Inner> weak = core.weak_from_this();
  models->session->lane().set_listener(std::make_shared<const vok_model::session::SessionListener>(
      [weak, name = std::string(name)](const vok_model::session::SessionEvent& e) {
        if (Handle core = weak.lock()) core->events().emit(event::kind::Session{name, e});
      }));
}

void Agents::save_agent(const AgentRecord& given) const {
  // A change copies the agent under the state mutex and saves the copy after letting it go, so
  // the copies of two changes could reach the store in the other order (a termination written
  // over by the idle state a task's end derived just before it, and the agent idle again after
  // a restart). Saves are made one at a time, each of the agent as it is when its turn comes:
  // whichever is written last holds every change made before it.
  std::lock_guard saving(core_.agent_saves_mutex_);
  std::optional<AgentRecord> now;
  {
    auto state = core_.live_.lock();
    if (auto it = state->agents.find(given.name); it != state->agents.end())
      now = it->second.record;
  }
  agents_store(core_.store(), now ? *now : given);
}

std::optional<AgentRecord> Agents::update_agent(std::string_view agent,
                                                const std::function<void(AgentRecord&)>& change) {
  std::optional<AgentRecord> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end()) return std::nullopt;
    change(it->second.record);
    it->second.record.updated_ms = record::now_ms();
    copy = it->second.record;
  }
  save_agent(*copy);
  return copy;
}

std::optional<AgentState> Agents::agent_state(std::string_view agent) const {
  auto state = core_.live_.lock();
  auto it = state->agents.find(std::string(agent));
  if (it == state->agents.end()) return std::nullopt;
  return it->second.record.state;
}

void Agents::set_agent_state(std::string_view agent, AgentState to) {
  std::optional<AgentRecord> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end() || it->second.record.state == to) return;
    it->second.record.state = to;
    it->second.record.updated_ms = record::now_ms();
    it->second.state_tx.send(to);
    copy = it->second.record;
  }
  save_agent(*copy);
  core_.events().emit(event::kind::AgentState{std::string(agent), to});
}

void Agents::settle_agent_state(std::string_view agent, bool resume) {
  if (resume && leave_suspension(agent)) return;
  // Derived and set in one section: a suspension or termination made meanwhile is never
  // replaced by a state derived before it.
  std::optional<AgentRecord> copy;
  AgentState next = AgentState::Idle;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end()) return;
    const AgentState now = it->second.record.state;
    std::vector<TaskState> running;
    for (const std::string& id : it->second.record.running)
      if (auto task = state->tasks.find(id); task != state->tasks.end())
        running.push_back(task->second.record.state);
    next = record::derive_agent_state(now, running, resume);
    if (next == now) return;
    it->second.record.state = next;
    it->second.record.updated_ms = record::now_ms();
    it->second.state_tx.send(next);
    copy = it->second.record;
  }
  save_agent(*copy);
  core_.events().emit(event::kind::AgentState{std::string(agent), next});
}

bool Agents::leave_suspension(std::string_view agent) {
  // Stored before anyone sees it: a task driver the resume lets go reads the stored agent (work
  // admitted for it runs only on an available stored agent) and must not find it suspended
  // still. Written in the save order, so a change made meanwhile (a termination) is saved after
  // it, and applied only when the agent is still suspended.
  std::optional<AgentRecord> leaving;
  std::optional<AgentRecord> later;
  {
    std::lock_guard saving(core_.agent_saves_mutex_);
    const auto derived = [](const State& state, const AgentRecord& a) {
      std::vector<TaskState> running;
      for (const std::string& id : a.running)
        if (auto task = state.tasks.find(id); task != state.tasks.end())
          running.push_back(task->second.record.state);
      return record::derive_agent_state(AgentState::Suspended, running, true);
    };
    {
      auto state = core_.live_.lock();
      auto it = state->agents.find(std::string(agent));
      if (it == state->agents.end() || it->second.record.state != AgentState::Suspended)
        return false;
      leaving = it->second.record;
      leaving->state = derived(*state, *leaving);
      leaving->updated_ms = record::now_ms();
    }
    agents_store(core_.store(), *leaving);
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end() || it->second.record.state != AgentState::Suspended) return true;
    // Its tasks may have moved on meanwhile; what they give now is saved again below.
    const AgentState next = derived(*state, it->second.record);
    it->second.record.state = next;
    it->second.record.updated_ms = leaving->updated_ms;
    it->second.state_tx.send(next);
    if (next != leaving->state) later = it->second.record;
    leaving->state = next;
  }
  if (later) save_agent(*later);
  core_.events().emit(event::kind::AgentState{std::string(agent), leaving->state});
  return true;
}

std::expected<std::string, names::NameError> Agents::agent_named(std::string_view caller,
                                                                 std::string_view task,
                                                                 std::string_view name) const {
  std::vector<std::pair<std::string, std::string>> all;
  std::vector<std::pair<std::string, std::string>> reachable;
  {
    auto state = core_.live_.lock();
    for (const auto& [n, rt] : state->agents) {
      if (n == caller || rt.record.state == AgentState::Terminated) continue;
      all.emplace_back(n, rt.record.spec.title);
      if (reach_allowed_in(*state, caller, task, n))
        reachable.emplace_back(n, rt.record.spec.title);
    }
  }
  return names::reachable_named(name, all, reachable);
}

bool Agents::acts_alone(std::string_view agent) const {
  auto state = core_.live_.lock();
  auto it = state->agents.find(std::string(agent));
  return it != state->agents.end() && it->second.record.spec.allow_mutate;
}

Result<std::string> Agents::set_standing(std::string_view agent, std::string_view text) {
  const std::string trimmed(vok_core::text::trim_white_space(text));
  if (agents_chars(trimmed) > kMaxStanding)
    return std::unexpected(OrchError::not_allowed("the role is at most 4000 characters"));
  std::optional<AgentRecord> copy;
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end())
      return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
    it->second.record.spec.standing = trimmed;
    it->second.record.updated_ms = record::now_ms();
    copy = it->second.record;
  }
  save_agent(*copy);
  core_.events().emit(event::kind::AgentSpawned{copy->name, copy->spec.parent, copy->model});
  return trimmed;
}

}  // namespace vok_orchestrate::core
