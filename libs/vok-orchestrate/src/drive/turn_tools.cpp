// The tools, rules, skills and profile of a task's turn; see turn_tools.hpp. Also the core's
// reads a turn is set up from: the task's rule sets, reach through groups, the profile.
#include "vok_orchestrate/drive/turn_tools.hpp"

#include <algorithm>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/provider.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/on_behalf.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/turns.hpp"
#include "vok_orchestrate/runs/run_tools.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_orchestrate/threads/threads.hpp"
#include "vok_orchestrate/tools/agents_tool.hpp"
#include "vok_orchestrate/tools/later_tools.hpp"
#include "vok_orchestrate/tools/person_tools.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/conversations/tool.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/memory/memory_tool.hpp"
#include "vok_runtime/memory/recall.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/rules/rules_tool.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/skills/tool.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"
#include "vok_tools/action_matches.hpp"
#include "vok_tools/diagram/tool.hpp"

namespace vok_orchestrate::core {

namespace {

using record::AgentRecord;
using record::AgentState;
using record::TaskRecord;

void turn_tools_core_action(std::vector<std::string>& actions, std::string_view name) {
  if (std::ranges::find(actions, name) == actions.end()) actions.emplace_back(name);
}

// The run of a task an automation step runs, read once: it must be stored and readable, and
// the task must name its step. The run's tools are made of this same read, so a run that
// cannot be read fails the attempt instead of leaving the turn without them.
std::expected<automation::Run, Attempt> turn_tools_run(const Inner& core, const TaskRecord& task) {
  auto run = runs::stored_run(core, *task.run);
  if (!run) return std::unexpected(Attempt::failed(run.error().message()));
  if (!*run) return std::unexpected(Attempt::failed("the execution is missing"));
  if (!task.execution_step)
    return std::unexpected(Attempt::failed("the task has no execution step"));
  return std::move(**run);
}

// The orchestration tools of the turn, in their order: the role and groups tools only for the
// person's own message from outside, the later tool for a chat turn, the agents tool unless the
// task is a step of an automation run (`run`, read before: it gets the run's tools instead).
void turn_tools_orchestration(Inner& core, const TurnFor& turn,
                              const std::vector<Contact>& delegates,
                              const std::vector<Contact>& reach, std::optional<automation::Run> run,
                              vok_tools::Registry& registry) {
  const TaskRecord& task = turn.task;
  // The orchestration tools hold the core weakly, and never keep it alive; the run's tools live
  // for the attempt, which the core outlives, and hold it.
  const std::weak_ptr<Inner> handle = core.weak_from_this();
  if (run) {
    // A task of an automation step delegates only to the run's agents, and waits for them.
    registry.register_adapter(std::make_shared<runs::RunTools>(arc(core), std::move(*run),
                                                               *task.execution_step, task.id));
    return;
  }
  // The role and groups tools only for the person's own message from outside.
  if (task.person && !task.schedule && task.origin.is_external()) {
    if (allows(turn.agent.spec, "role.set"))
      registry.register_adapter(
          std::make_shared<tools::RoleTools>(handle, turn.agent.name, task.id));
    if (allows(turn.agent.spec, "groups.set"))
      registry.register_adapter(
          std::make_shared<tools::GroupTools>(handle, turn.agent.name, task.id));
  }
  // Work for later and schedules come only from a chat's turn of an agent that runs here (not on
  // an agent program) and may hand work to later, never from a task the agent was handed or a
  // schedule's own run.
  const bool for_later =
      task.is_chat_turn() && !turn.agent.on_program() && allows(turn.agent.spec, "work.later");
  if (for_later)
    registry.register_adapter(
        std::make_shared<tools::LaterTools>(handle, turn.agent.name, task.id));
  registry.register_adapter(std::make_shared<tools::AgentTools>(
      handle,
      tools::AgentTurn{
          .agent = turn.agent.name,
          .task = task.id,
          .delegates = delegates,
          .contacts = reach,
          .may_create = allows(turn.agent.spec, "agents.create"),
          .comes_back = turn.continues_chat,
          .scheduling = for_later ? tools::schedule_offer(core, task, turn.agent) : std::nullopt}));
}

// The engine's adapters but those named as one of the turn's own orchestration tools: a call
// finds its adapter by name, the first of the name winning, so the engine's would answer
// every call of the turn's own tool of its name.
vok_tools::Registry turn_tools_without_own(const vok_tools::Registry& base,
                                           const vok_tools::Registry& own) {
  std::vector<std::string> names;
  for (const auto& adapter : own.adapters()) names.push_back(adapter->name());
  vok_tools::Registry out;
  for (const auto& adapter : base.adapters())
    if (std::ranges::find(names, adapter->name()) == names.end()) out.register_adapter(adapter);
  return out;
}

// The per-agent services' tools lent to the turn's owner and the services' acquisition, all
// within the agent's tool patterns; the names of what was registered join the
// profile's core actions, and the services' distillers its distillers.
struct TurnToolsLent {
  std::vector<std::shared_ptr<vok_runtime::acquire::AcquisitionProvider>> acquisition;
  std::vector<vok_runtime::distill::Distiller> distillers;
  std::vector<std::string> actions;
};

bool turn_tools_offers(const std::shared_ptr<vok_tools::Adapter>& adapter,
                       const std::function<bool(std::string_view)>& allowed) {
  if (!adapter) return false;
  const vok_tools::ActionList listed = adapter->action_list();
  return listed && std::ranges::any_of(*listed, [&](const vok_core::action::ActionDescriptor& d) {
           return allowed(d.name);
         });
}

TurnToolsLent turn_tools_lend(Inner& core, const TurnFor& turn, vok_tools::Registry& registry,
                              const std::function<bool(std::string_view)>& allowed) {
  TurnToolsLent lent;
  const vok_model::SharedProvider strong =
      turn.models ? turn.models->router.strong() : vok_model::SharedProvider();
  const vok_runtime::agent::Owner owner{.id = per_agent_owner(core, turn.task, turn.agent),
                                        .provider = strong};
  // A service's adapter of a name the registry already holds is left out: a call finds its
  // adapter by name and the first of a name wins, so its actions would be listed to the model
  // but answered by the other adapter.
  const auto taken = [&](std::string_view name) {
    return std::ranges::any_of(registry.adapters(),
                               [&](const auto& a) { return a->name() == name; });
  };
  for (const auto& service : core.chats().per_agent()) {
    if (auto offered = service->acquisition();
        offered && turn_tools_offers(service->listing(), allowed))
      lent.acquisition.push_back(std::make_shared<Allowed>(turn.agent.spec.tools, offered));
    const std::shared_ptr<vok_tools::Adapter> adapter = service->for_owner(owner);
    if (!adapter || taken(adapter->name())) continue;
    vok_tools::Registry own;
    own.register_adapter(adapter);
    const vok_tools::Registry narrowed = own.filtered(allowed);
    if (narrowed.adapters().empty()) continue;
    for (const auto& a : narrowed.adapters()) {
      registry.register_adapter(a);
      if (const vok_tools::ActionList listed = a->action_list())
        for (const auto& d : *listed) lent.actions.push_back(d.name);
    }
    if (auto distiller = service->distiller()) lent.distillers.push_back(std::move(distiller));
  }
  return lent;
}

}  // namespace

std::string per_agent_owner(const Inner& core, const record::TaskRecord& task,
                            const record::AgentRecord& agent) {
  if (task.submission)
    return fmt::format("{}/{}/work/{}", core.project(), agent.name,
                       task.conversation.value_or(task.id));
  if (!task.conversation && !task.run && task.thread && task.thread != agent.session)
    return thread_lane(core.project(), agent.name, *task.thread);
  return agent_lane(core.project(), agent.name);
}

TurnFor TurnFor::of(TaskRecord task, AgentRecord agent, std::string scope) {
  const bool continues = threads::continues_chat(task) && !agent.on_program();
  return TurnFor{.task = std::move(task),
                 .agent = std::move(agent),
                 .scope = std::move(scope),
                 .continues_chat = continues};
}

// ---- the turn's tools ----

std::expected<TurnTools, Attempt> turn_tools(Inner& core, const TurnFor& turn) {
  const TaskRecord& task = turn.task;
  const AgentRecord& agent = turn.agent;
  const spec::AgentSpec& spec = agent.spec;
  const auto allowed = [&](std::string_view action) { return allows(spec, action); };

  // Contacts.
  std::vector<Contact> delegates;
  std::vector<Contact> reach;
  {
    auto state = core.live().lock();
    for (const auto& [name, rt] : state->agents) {
      if (name == agent.name || rt.record.state == AgentState::Terminated) continue;
      if (spec.may_delegate(name)) delegates.emplace_back(name, rt.record.spec.role);
      if (reach_allowed_in(*state, agent.name, task.id, name))
        reach.emplace_back(name, rt.record.spec.title);
    }
  }
  std::ranges::sort(delegates);
  std::ranges::sort(reach);

  // The engine's tools for the scope, allowed ones only; an automation step delegates through
  // its run alone, so no "agents." action of the engine's reaches it.
  const bool step = task.run.has_value();
  const vok_tools::Registry base =
      vok_runtime::engine::tools_for(*core.engine(), turn.scope)
          .filtered([&](std::string_view action) {
            return allowed(action) && !(step && action.starts_with("agents."));
          });
  std::optional<automation::Run> run;
  if (step) {
    auto read = turn_tools_run(core, task);
    if (!read) return std::unexpected(std::move(read.error()));
    run = std::move(*read);
  }
  vok_tools::Registry own;
  turn_tools_orchestration(core, turn, delegates, reach, std::move(run), own);
  vok_tools::Registry registry = turn_tools_without_own(base, own);
  for (const auto& adapter : own.adapters()) registry.register_adapter(adapter);
  if (spec.diagrams) registry.register_adapter(std::make_shared<vok_tools::diagram::Diagrams>());

  // What the agent's per-agent services lend its turn, as the person's chat gets them.
  TurnToolsLent lent = turn_tools_lend(core, turn, registry, allowed);

  // Rules bound to the task.
  const std::string query = task.objective + "\n" + task.context;
  std::vector<vok_core::rules::RuleSet> rule_sets = core.runs().rules_for(task);
  std::optional<vok_runtime::rules::RuleSelection> rules;
  if (!rule_sets.empty()) {
    rules = vok_runtime::rules::select(rule_sets, query, kTaskRuleShare);
    registry.register_adapter(std::make_shared<vok_runtime::rules::RulesTool>(rule_sets));
  }

  // Skills the agent's `AgentSpec` names.
  std::vector<vok_runtime::skills::Skill> skills;
  std::optional<std::string> catalog;
  if (!spec.skills.empty()) {
    const auto found =
        vok_runtime::skills::discover(vok_runtime::skills::dirs(*core.engine(), core.project()));
    skills = vok_runtime::skills::allowed(found.skills, spec.skills);
    if (auto c =
            vok_runtime::skills::catalog(skills, kTaskSkillShare, found.held_back, found.outside);
        c && !c->text.empty())
      catalog = std::move(c->text);
    if (!skills.empty())
      registry.register_adapter(std::make_shared<vok_runtime::skills::SkillsTool>(skills));
  }

  // Memories and earlier conversations: only for a turn somebody outside started directly.
  bool conversations = false;
  if (!task.submission && !step && task.origin.is_external()) {
    const auto& store = core.engine()->store();
    auto memory = vok_runtime::memory::offered(*store, turn.scope, query);
    if (!memory) return std::unexpected(Attempt::retry(memory.error().message()));
    if (*memory)
      registry.register_adapter(
          std::make_shared<vok_runtime::memory::MemoryTool>(turn.scope, store));
    const std::optional<std::string> compared = task.thread ? task.thread : agent.session;
    if (compared) {
      vok_runtime::session::SessionRecord current;
      current.id = vok_core::SessionId(*compared);
      current.project = vok_core::ProjectId(turn.scope);
      auto others =
          vok_runtime::conversations::has_other_conversations(*store, current.project, current);
      if (!others) return std::unexpected(Attempt::retry(others.error().message()));
      if (*others) {
        conversations = true;
        registry.register_adapter(std::make_shared<vok_runtime::conversations::ConversationsTool>(
            current.project, current.id, store));
      }
    }
  }

  // The engine the calls run through.
  vok_runtime::engine::Engine engine =
      task.submission ? core.engine()->for_work(task.id).scoped_for(registry, turn.scope)
                      : core.engine()->scoped_for(registry, turn.scope);

  // Mode and profile.
  const bool acts_alone =
      spec.allow_mutate && !core.runs().sent_through_group(task.origin, agent.name);
  std::optional<std::string> mode;
  if (step || core.turns().approval_gate())
    mode = std::string(kAsksFirst);
  else if (acts_alone)
    mode = std::string(kActsAlone);
  vok_runtime::profile::AgentProfile profile = core.turns().agent_profile(agent, delegates, mode);
  if (catalog) {
    profile.distillers.push(vok_runtime::skills::distiller());
    turn_tools_core_action(profile.core_actions, vok_runtime::skills::kReadAction);
  }
  if (conversations) {
    profile.distillers.push(vok_runtime::conversations::distiller());
    if (!profile.capabilities.specs.empty()) {
      turn_tools_core_action(profile.core_actions, "conversations.search");
      turn_tools_core_action(profile.core_actions, "conversations.read");
    }
  }
  if (!lent.acquisition.empty()) {
    std::vector<std::shared_ptr<vok_runtime::acquire::AcquisitionProvider>> sources;
    if (profile.acquisition) sources.push_back(std::move(profile.acquisition));
    for (auto& source : lent.acquisition) sources.push_back(std::move(source));
    profile.acquisition = std::make_shared<vok_runtime::acquire::Sources>(std::move(sources));
  }
  for (auto& distiller : lent.distillers) profile.distillers.push(std::move(distiller));
  for (const std::string& action : lent.actions)
    turn_tools_core_action(profile.core_actions, action);

  return TurnTools{.delegates = std::move(delegates),
                   .reach = std::move(reach),
                   .registry = std::move(registry),
                   .rule_sets = std::move(rule_sets),
                   .rules = std::move(rules),
                   .skills = std::move(skills),
                   .catalog = std::move(catalog),
                   .conversations = conversations,
                   .engine = std::move(engine),
                   .acts_alone = acts_alone,
                   .mode = std::move(mode),
                   .profile = std::move(profile)};
}

}  // namespace vok_orchestrate::core
