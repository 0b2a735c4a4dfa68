// The operations of a built Vok: its settings and engine access, the tool listings, the
// per-turn engine views (rules and memory, past conversations, skills, turn tools), the
// owner's acquisition provider, the harness with the facade's settings, the model router
// switches and the thin wrappers over conversations and projects.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "combine.hpp"
#include "vok/wiring.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/conversations/tool.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/memory/memory_tool.hpp"
#include "vok_runtime/memory/recall.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_runtime/rules/instructions.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/rules/rules_tool.hpp"
#include "vok_runtime/skills/catalog.hpp"
#include "vok_runtime/skills/tool.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_sdk/image.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/registry.hpp"

namespace vok_sdk {

namespace {

using vok_runtime::AgentError;
using vok_runtime::acquire::AcquisitionProvider;

// The share of the skills catalog in a turn's prompt, in tokens.
constexpr std::uint32_t kSkillsShare = 600;

// A store result as the agent layer's, so that VOK_TRY can hand it up as a facade error.
template <class T>
vok_runtime::Result<T> agent(vok_store::StoreResult<T> result) {
  if (!result) return std::unexpected(AgentError(std::move(result).error()));
  return std::move(*result);
}

// The new adapter goes into a registry held by value, and the result is a separate engine made by
// `scoped`, so the const engine passed in is only read. Calls can be stacked: with_rules passes
// the result of one call into the next, and each view adds one adapter. Because `scoped` drops
// sources and plug-ins, turn_engine has to resolve those before the first view is made.
EngineHandle view_with(const Engine& engine, std::shared_ptr<vok_tools::Adapter> adapter) {
  vok_tools::Registry registry = engine.registry();
  registry.register_adapter(std::move(adapter));
  return std::make_shared<const Engine>(engine.scoped(std::move(registry)));
}

}  // namespace

// The number of providers decides the result: none gives null, one is handed back without a
// wrapper, and two or more are joined in a Sources object in the order given. Null entries are not
// filtered here, so the caller must leave them out.
std::shared_ptr<AcquisitionProvider> combine(
    std::vector<std::shared_ptr<AcquisitionProvider>> providers) {
  if (providers.empty()) return nullptr;
  if (providers.size() == 1) return std::move(providers.front());
  return std::make_shared<vok_runtime::acquire::Sources>(std::move(providers));
}

// Copy on first write: the first call copies the borrowed profile into owned_, and later calls
// return that same copy with the earlier changes still in it. The borrowed profile is never
// altered, but it must still be alive when the first edit happens.
AgentProfile& TurnProfile::edit() {
  if (!owned_) owned_.emplace(*borrowed_);
  return *owned_;
}

Vok::Vok(std::shared_ptr<Engine> engine, Settings settings, Parts parts)
    : engine_(std::move(engine)),
      settings_(std::make_unique<Settings>(std::move(settings))),
      parts_(std::make_unique<Parts>(std::move(parts))) {}

// The engine is shared between the copies, while settings and parts are duplicated into new
// objects. After a copy the engine's use count is at least 2, so engine_mut aborts on either
// object until the other one lets go. The source must not be moved from, since its settings_ and
// parts_ are dereferenced.
Vok::Vok(const Vok& other)
    : engine_(other.engine_),
      settings_(std::make_unique<Settings>(*other.settings_)),
      parts_(std::make_unique<Parts>(*other.parts_)) {}

Vok& Vok::operator=(const Vok& other) {
  if (this != &other) {
    // The full copy is made before anything in this object changes, so an exception while copying
    // leaves the old value in place.
    Vok copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// A move hands over the engine handle without raising its use count, so engine_mut keeps working
// on the target. The source is left with null settings_ and parts_ and may only be assigned to or
// destroyed.
Vok::Vok(Vok&&) noexcept = default;
Vok& Vok::operator=(Vok&&) noexcept = default;
Vok::~Vok() = default;

const Settings& Vok::settings() const {
  return *settings_;
}

Engine& Vok::engine_mut() {
  // Every live handle to this engine counts, including one held by a copied Vok and the one
  // turn_engine returns when it needs no project view. Changes therefore belong before the first
  // turn or copy.
  if (engine_.use_count() != 1) {
    // A contract violation of the caller, not an error value: the engine would change under
    // the turns and views that share it.
    std::fputs("engine_mut after the engine was shared\n", stderr);
    std::abort();
  }
  return *engine_;
}

// ---- tool listings ----

vok_tools::Registry offered_tools(const Engine& engine, const PerAgentList& per_agent) {
  // Registers what each service gives as its listing, with no owner involved. A running turn gets
  // its adapters from turn_tools instead, which asks the same services through for_owner.
  vok_tools::Registry registry = vok_runtime::engine::tools(engine);
  for (const auto& service : per_agent) registry.register_adapter(service->listing());
  return registry;
}

vok_tools::Registry offered_tools_for(const Engine& engine, std::string_view project,
                                      const PerAgentList& per_agent) {
  vok_tools::Registry registry = vok_runtime::engine::tools_for(engine, project);
  for (const auto& service : per_agent) registry.register_adapter(service->listing());
  return registry;
}

vok_tools::Registry offered_tools_for(const Vok& vok, std::string_view project) {
  return offered_tools_for(*vok.engine(), project, vok.parts().per_agent);
}

// ---- per-turn composition ----

namespace wiring {

EngineHandle turn_engine(const Vok& vok, std::string_view project) {
  EngineHandle facade = vok.engine();
  // A view made by `scoped` drops the sources and plug-ins, so an engine that has any is
  // first resolved into the project's own tool list.
  const bool project_tools =
      !facade->sources().empty() || (facade->plugins() && !facade->plugins()->list().empty());
  // With no sources and no plug-ins the shared engine itself is returned, not a copy, so the
  // handle counts against engine_mut for as long as it is held.
  if (!project_tools) return facade;
  return std::make_shared<const Engine>(facade->for_project_turn(project));
}

Result<std::pair<EngineHandle, std::optional<RuleSelection>>> with_rules(
    const Vok& vok, const vok_core::ProjectId& project, const vok_core::ProjectId& execution,
    std::string_view query) {
  // The execution project only picks the tool list here and the place where calls are looked up
  // below; memory, rules and instructions all use the conversation's project.
  EngineHandle engine = turn_engine(vok, execution.str());
  const auto& store = vok.engine()->store();

  // The turn records its calls in the execution project, which for a chat's work is a place
  // below the conversation's project: a suggestion's call is looked up there.
  if (VOK_TRY(vok_runtime::memory::offered(*store, project.str(), query))) {
    // Stays empty when both projects are the same. With project "a" and execution "b", the memory
    // tool works on "a" and receives "b" as the place of the calls.
    std::optional<std::string> calls_in;
    if (execution != project) calls_in = execution.str();
    engine = view_with(*engine, std::make_shared<vok_runtime::memory::MemoryTool>(
                                    project.str(), store, std::move(calls_in)));
  }

  const vok_runtime::rules::RuleBook book(store);
  const std::array scopes{vok_core::rules::RuleScope::project(project.str())};
  auto sets = VOK_TRY(book.resolve(scopes));

  // A project whose workspace cannot be found has no instructions.
  std::optional<vok_runtime::rules::ProjectInstructions> instructions;
  if (auto folder = vok_runtime::workspace::workspace_dir(*store, project.str()))
    instructions = vok_runtime::rules::project_instructions(
        *folder, vok.parts().instruction_files, query, vok_runtime::rules::kInstructionShare);

  std::optional<RuleSelection> selection;
  if (!sets.empty()) {
    // The selection has to be made before the sets are moved into the RulesTool two steps below;
    // after that move they can no longer be read.
    selection = vok_runtime::rules::select(sets, query, vok_runtime::rules::kRuleShare);
    if (instructions) selection = std::move(*selection).with_project(*instructions);
    engine = view_with(*engine, std::make_shared<vok_runtime::rules::RulesTool>(std::move(sets)));
  } else if (instructions) {
    // Instructions without any rule sets still produce a selection, built on an empty one, but no
    // rules tool is added. With neither, the selection stays empty.
    selection = RuleSelection{}.with_project(*instructions);
  }
  return std::pair{std::move(engine), std::move(selection)};
}

Result<std::pair<EngineHandle, bool>> with_conversations(const Vok& vok, EngineHandle engine,
                                                         const Session& conversation) {
  // The flags on the record are tested first, so the store is not queried for conversations that
  // are excluded anyway. The bool in the result tells the caller whether the conversations tool
  // was added; when it is false the engine comes back as it was given.
  const auto& record = conversation.record;
  // Only the person's own chats recall the others: not the conversations of tracked work,
  // of an automated execution or of work in the background.
  if (record.work_item || record.execution_scope || record.execution_managed || record.background)
    return std::pair{std::move(engine), false};
  const auto& store = vok.engine()->store();
  if (!VOK_TRY(vok_runtime::conversations::has_other_conversations(*store, record.project, record)))
    return std::pair{std::move(engine), false};
  EngineHandle view =
      view_with(*engine, std::make_shared<vok_runtime::conversations::ConversationsTool>(
                             record.project, record.id, store));
  return std::pair{std::move(view), true};
}

std::pair<EngineHandle, std::optional<std::string>> with_skills(
    const Vok& vok, EngineHandle engine, const vok_core::ProjectId& project) {
  const auto& allowed_skills = vok.parts().allowed_skills;
  // An empty allow list means no skills at all, not all of them, and skips the discovery.
  if (allowed_skills.empty()) return {std::move(engine), std::nullopt};
  const auto found =
      vok_runtime::skills::discover(vok_runtime::skills::dirs(*engine, project.str()));
  // The catalog text and the tool are both made from this filtered list. The catalog must come
  // first, because the list is moved into the SkillsTool afterwards.
  auto skills = vok_runtime::skills::allowed(found.skills, allowed_skills);
  const auto catalog =
      vok_runtime::skills::catalog(skills, kSkillsShare, found.held_back, found.outside);
  if (!catalog || catalog->text.empty()) return {std::move(engine), std::nullopt};
  EngineHandle view =
      view_with(*engine, std::make_shared<vok_runtime::skills::SkillsTool>(std::move(skills)));
  return {std::move(view), catalog->text};
}

std::vector<TurnTools> turn_tools(const Vok& vok, std::span<const TurnTools> extra,
                                  const ModelRouter& router, std::string_view owner) {
  // The order is the caller's extra tools, then the image generator if the strong model can make
  // images, then one entry for each per-agent service, whether or not it has a distiller.
  std::vector<TurnTools> tools(extra.begin(), extra.end());
  const auto& strong = router.strong();
  if (strong && strong->generates_images())
    tools.push_back(TurnTools{.adapter = std::make_shared<ImageGenerator>(strong)});
  const vok_runtime::agent::Owner who{.id = std::string(owner), .provider = strong};
  for (const auto& service : vok.parts().per_agent)
    tools.push_back(
        TurnTools{.adapter = service->for_owner(who), .distiller = service->distiller()});
  return tools;
}

std::pair<EngineHandle, TurnProfile> with_tools(const Vok& vok, EngineHandle engine,
                                                std::span<const TurnTools> tools) {
  TurnProfile turn(vok.parts().profile);
  // Leaving before edit() keeps the profile borrowed, so a turn without tools makes no copy of it.
  if (tools.empty()) return {std::move(engine), std::move(turn)};
  vok_tools::Registry registry = engine->registry();
  AgentProfile& changed = turn.edit();
  for (const auto& tool : tools) {
    registry.register_adapter(tool.adapter);
    const auto actions = tool.adapter->action_list();
    for (const auto& action : *actions) {
      // An action already in the core list is not added twice: a list of "read" and a tool
      // offering "read" and "search" end as "read", "search". Distillers get no such check.
      if (std::ranges::find(changed.core_actions, action.name) == changed.core_actions.end())
        changed.core_actions.push_back(action.name);
    }
    if (tool.distiller) changed.distillers.push(*tool.distiller);
  }
  // All adapters went into one registry, so a single scoped engine is built, however many tools
  // there are.
  return {std::make_shared<const Engine>(engine->scoped(std::move(registry))), std::move(turn)};
}

void owned(const Vok& vok, TurnProfile& turn, std::string_view owner) {
  for (const auto& service : vok.parts().per_agent) {
    if (service->acquisition()) {
      // The first service with an acquisition provider is enough to start, because acquisition_for
      // gathers those of all services. Hence the return below: with base P and services A and B,
      // the result is P, A, B, and going on to B would combine that result with A and B again. If
      // no service offers one, the profile is not edited.
      auto provider = acquisition_for(vok, turn.get().acquisition, owner);
      turn.edit().acquisition = std::move(provider);
      return;
    }
  }
}

std::shared_ptr<AcquisitionProvider> acquisition_for(const Vok& vok,
                                                     std::shared_ptr<AcquisitionProvider> base,
                                                     std::string_view /*owner*/) {
  // The per-agent services answer one acquisition provider each, whoever the owner is.
  std::vector<std::shared_ptr<AcquisitionProvider>> providers;
  // Null providers are left out here and in the loop because combine only looks at the count. The
  // base comes first; with no base and no offers the result is null.
  if (base) providers.push_back(std::move(base));
  for (const auto& service : vok.parts().per_agent)
    if (auto offered = service->acquisition()) providers.push_back(std::move(offered));
  return combine(std::move(providers));
}

TurnSettings turn_settings(const Vok& vok) {
  const Settings& settings = vok.settings();
  // All values are copied from the settings except the stop token, which comes from the engine.
  return TurnSettings{.max_steps = settings.max_steps,
                      .context_budget = settings.context_budget,
                      .preload = settings.preload,
                      .ready_list = settings.ready_list,
                      .retry = settings.retry,
                      .planner = settings.planner,
                      .critic = settings.critic,
                      .allow_mutate = settings.allow_mutate,
                      .stopping = vok.engine()->stopping()->token()};
}

}  // namespace wiring

// ---- model router ----

void Vok::set_router(ModelRouter next) {
  // The current model is set from `next` before the line below moves it away; swapping the two
  // lines would pass on a moved-from router.
  parts_->current->set(next);
  parts_->router = std::move(next);
}

void Vok::follow_current_model() {
  // The opposite direction of set_router: the router is replaced by whatever the current model
  // holds now, and the current model is left alone.
  parts_->router = parts_->current->get();
}

// ---- conversations and projects ----

Result<Session> Vok::open_session(std::string_view conversation) const {
  auto found = VOK_TRY(vok_runtime::session::open(*engine_, conversation));
  // A lookup that succeeds but finds nothing becomes a not_allowed error naming the conversation,
  // whereas latest_session does not turn an empty result into an error.
  if (!found)
    return std::unexpected(
        AgentError::not_allowed(fmt::format("conversation not found: {}", conversation)));
  return std::move(*found);
}

Result<Session> Vok::start_session(const vok_core::ProjectId& project) const {
  return VOK_TRY(vok_runtime::session::start(*engine_, project));
}

Result<Session> Vok::start_named_session(const vok_core::ProjectId& project,
                                         const vok_core::SessionId& name,
                                         std::optional<std::string> model) const {
  if (!model) return VOK_TRY(vok_runtime::session::start_named(*engine_, name, project));
  return VOK_TRY(
      vok_runtime::session::start_named_model(*engine_, name, project, std::move(model)));
}

Result<std::optional<Session>> Vok::latest_session(const vok_core::ProjectId& project,
                                                   vok_runtime::session::ChatFilter keep) const {
  return VOK_TRY(vok_runtime::session::latest(*engine_, project, keep));
}

Result<vok_core::Project> Vok::create_project(std::string_view name,
                                              std::string_view target) const {
  return VOK_TRY(vok_runtime::workspace::create_project(*engine_->store(), name, target));
}

Result<vok_core::Project> Vok::find_or_create_project(std::string_view name,
                                                      std::string_view target) const {
  // A store failure is returned at once and never leads to creating a project. The target is used
  // only for creation: a project found by name is returned as it is, without comparing its target.
  auto found = VOK_TRY(agent(engine_->store()->projects().resolve(name)));
  if (found) return std::move(*found);
  return create_project(name, target);
}

}  // namespace vok_sdk
