// Runs and delegation: creating a task for an agent with its run-creation transaction, the
// reach rule, the recipient of a delegation, the delegation itself and what passes between
// agents' scopes; see inner.hpp.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_orchestrate/board/work_item.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/names/names.hpp"
#include "vok_orchestrate/record/lifecycle.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_image.hpp"
#include "vok_orchestrate/record/task_pictures.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/projects.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {

namespace json = vok_core::json;
using record::AgentRecord;
using record::AgentState;
using record::TaskRecord;
using record::TaskState;

namespace {

constexpr std::string_view kRunsTarget = "vok_orchestrate::orchestrator";

OrchError runs_unknown_agent(std::string_view name) {
  return OrchError(OrchError::UnknownAgent{std::string(name)});
}

// The newest child of `parent` that an earlier attempt delegated with this very request and
// the running attempt has not taken: its recipient, objective and context are the request's,
// and it is open, done, or failed with a change a stopped process cut short (its change may
// have happened, so it is not made again without the person); one that failed otherwise or
// was cancelled is delegated anew.
std::optional<std::string> runs_earlier_child(const State& state, const TaskRt& parent,
                                              std::string_view to, const spec::TaskSpec& spec) {
  const std::vector<std::string>& children = parent.record.children;
  for (auto id = children.rbegin(); id != children.rend(); ++id) {
    if (parent.taken.contains(*id)) continue;
    const auto it = state.tasks.find(*id);
    if (it == state.tasks.end()) continue;
    const TaskRecord& child = it->second.record;
    if (child.owner != to || child.objective != spec.objective || child.context != spec.context)
      continue;
    if ((child.state == TaskState::Failed && !record::is_cut_short(child)) ||
        child.state == TaskState::Cancelled)
      continue;
    return *id;
  }
  return std::nullopt;
}

// Inside the run-creation transaction: claims the board item `item` for the task `task` of
// `agent`. Answers the claimed item and the item's value before.
struct RunsClaim {
  board::WorkItem item;
  json::Value before;
};

Result<RunsClaim> runs_claim(vok_store::records::RecordTransaction& tx, std::string_view objective,
                             std::string_view item, std::string_view agent, std::string_view task) {
  auto stored = VOK_TRY(record::get_own_record(tx, board::kWorkKind, item));
  if (!stored)
    return std::unexpected(OrchError::not_allowed(fmt::format("no board item `{}`", item)));
  board::WorkItem w = VOK_TRY(json::from_value<board::WorkItem>(*stored));
  for (auto id = w.tasks.rbegin(); id != w.tasks.rend(); ++id) {
    const auto other = VOK_TRY(tx.get_record(record::kTaskKind, *id));
    if (!other) continue;
    const TaskRecord t = VOK_TRY(json::from_value<TaskRecord>(*other));
    if (record::is_unfinished(t.state) && t.owner != agent)
      return std::unexpected(OrchError::not_allowed(
          fmt::format("{} is being worked on by {} ({}); wait for it or pick another item", w.id,
                      t.owner, t.id)));
  }
  w.tasks.emplace_back(task);
  w.owner = std::string(agent);
  if (w.state != board::WorkState::Doing) w.done_ms.reset();
  w.state = board::WorkState::Doing;
  w.blocked.reset();
  w.step(agent, fmt::format("started {}: {}", task, clip(objective, 100)));
  VOK_TRY(tx.put_record(board::kWorkKind, w.id, VOK_TRY(json::to_value(w))));
  return RunsClaim{std::move(w), std::move(*stored)};
}

// The run-creation transaction: inserts the task record (under the given id, which the store
// refuses when it is taken, or under a drawn id that names no stored task), claims the board
// item the task works on (when it names one) and adds the task to its parent's children, all
// or nothing. Answers the stored record and the claim.
struct RunsMade {
  TaskRecord task;
  std::optional<RunsClaim> claim;
};

Result<RunsMade> runs_record(vok_store::records::RecordTransaction& tx, const TaskRecord& queued,
                             bool given, const spec::TaskSpec& spec, std::string_view agent,
                             std::optional<TaskRecord> parent) {
  RunsMade made{queued, std::nullopt};
  // A given id is known before its insert: the item is claimed first, so a missing or taken
  // item is the refusal even when the id is taken too. A drawn id is known only once inserted.
  if (given) {
    if (spec.item)
      made.claim = VOK_TRY(runs_claim(tx, spec.objective, *spec.item, agent, queued.id));
    VOK_TRY(tx.insert_record(record::kTaskKind, queued.id, VOK_TRY(json::to_value(queued))));
  } else {
    made.task = VOK_TRY(record::insert_new_task(tx, record::draw_task_id, [&](std::string id) {
      TaskRecord r = queued;
      r.id = std::move(id);
      return r;
    }));
    if (spec.item)
      made.claim = VOK_TRY(runs_claim(tx, spec.objective, *spec.item, agent, made.task.id));
  }
  if (parent) {
    parent->children.push_back(made.task.id);
    VOK_TRY(tx.put_record(record::kTaskKind, parent->id, VOK_TRY(json::to_value(*parent))));
  }
  return made;
}

// Takes back a creation whose rules could not be bound: the task record goes, and the item and
// the parent are written as they were before it.
void runs_take_back(const vok_store::Store& store, std::string_view project, const RunsMade& made,
                    const std::optional<TaskRecord>& parent) {
  auto undone = store.records().transact(
      project, [&](vok_store::records::RecordTransaction& tx) -> Result<void> {
        VOK_TRY(tx.delete_record(record::kTaskKind, made.task.id));
        if (made.claim)
          VOK_TRY(tx.put_record(board::kWorkKind, made.claim->item.id, made.claim->before));
        if (parent)
          VOK_TRY(tx.put_record(record::kTaskKind, parent->id, VOK_TRY(json::to_value(*parent))));
        return {};
      });
  if (!undone)
    vok_os::log::warn(kRunsTarget, "a task whose rules could not be bound stays stored",
                      {{"task", made.task.id}, {"error", undone.error().message()}});
}

}  // namespace

std::optional<std::string> Agents::scope_of(std::string_view agent) const {
  auto state = core_.live_.lock();
  auto it = state->agents.find(std::string(agent));
  if (it == state->agents.end()) return std::nullopt;
  return it->second.record.scope;
}

Result<std::string> Runs::create_run(std::string_view agent, spec::TaskSpec spec,
                                     record::Origin origin, std::optional<std::string> parent,
                                     std::optional<std::string> handoff_key,
                                     std::optional<std::string> id) {
  return create(agent, std::move(spec), std::move(origin), std::move(parent),
                std::move(handoff_key), std::move(id), false);
}

Result<std::string> Runs::start_new(std::string_view agent, spec::TaskSpec spec,
                                    record::Origin origin, std::optional<std::string> parent,
                                    std::optional<std::string> handoff_key) {
  const std::string id =
      VOK_TRY(create(agent, std::move(spec), std::move(origin), std::move(parent),
                     std::move(handoff_key), std::nullopt, true));
  VOK_TRY(start(id));
  return id;
}

Result<std::string> Runs::create(std::string_view agent, spec::TaskSpec spec, record::Origin origin,
                                 std::optional<std::string> parent,
                                 std::optional<std::string> handoff_key,
                                 std::optional<std::string> given_id, bool claimed) {
  AgentRecord owner;
  std::string source = core_.project();
  {
    auto state = core_.live_.lock();
    auto it = state->agents.find(std::string(agent));
    if (it == state->agents.end()) return std::unexpected(runs_unknown_agent(agent));
    for (const std::string& after : spec.after)
      if (!state->tasks.contains(after))
        return std::unexpected(OrchError(OrchError::UnknownTask{after}));
    owner = it->second.record;
    if (const auto* by = origin.agent())
      if (auto from = state->agents.find(by->agent); from != state->agents.end())
        source = from->second.record.scope;
  }
  if (owner.state == AgentState::Terminated)
    return std::unexpected(OrchError(OrchError::Terminated{owner.name}));
  if (spec.thread) VOK_TRY(check_thread(core_, owner, *spec.thread));
  if (vok_core::text::trim_white_space(spec.objective).empty())
    return std::unexpected(OrchError::not_allowed("a task needs an objective"));
  const std::string scope = owner.scope;

  std::vector<record::TaskImage> images =
      VOK_TRY(record::task_pictures(core_.store(), spec, origin, scope));

  const bool given = given_id.has_value();
  std::vector<record::ArtifactRef> inputs = VOK_TRY(share_artifacts(source, scope, spec.artifacts));
  const spec::Budget budget = spec.budget.value_or(spec::Budget{}).or_else(owner.spec.budget);
  TaskRecord task =
      TaskRecord::queued(given ? std::move(*given_id) : std::string(), core_.project(), owner.name,
                         spec, origin, budget, std::move(inputs));
  task.images = std::move(images);
  task.handoff_key = std::move(handoff_key);
  task.parent = parent;
  // Claimed in its insert, as a reservation would claim it once stored: nobody else may drive
  // it, and the start takes the lease from its entry.
  if (claimed) stamp_claim(core_.claimant_, task);
  // The rules are bound once the task's insert has committed, to the id it was stored under:
  // an id that turns out taken never has another task's bindings replaced.
  const vok_runtime::rules::RuleBook book(core_.claimant_.engine->store());
  const auto bind_rules = [&](std::string_view id) -> Status {
    for (vok_core::rules::RuleBinding binding : spec.rules) {
      binding.scope = vok_core::rules::RuleScope::task(std::string(id));
      if (auto bound = book.bind(binding); !bound)
        return std::unexpected(OrchError(std::move(bound).error()));
    }
    return {};
  };

  std::string id;
  {
    // The claim of an item commits in the work table's order, taken before the state.
    auto work_order = core_.work_.order();
    auto state = core_.live_.lock();
    if (task.handoff_key) {
      if (const auto* by = origin.agent()) {
        auto from = state->tasks.find(by->task);
        const bool live = from != state->tasks.end() && from->second.record.owner == by->agent &&
                          record::is_unfinished(from->second.record.state) && !from->second.stop &&
                          !from->second.cancel.is_cancelled() &&
                          reach_allowed_in(*state, by->agent, by->task, owner.name);
        if (!live)
          return std::unexpected(
              OrchError::not_allowed("the sending turn stopped or its contact changed"));
      }
    }
    // The parent learns of its child in the same transaction (with what its live record
    // carries), in the parent's save order.
    TaskRt* above = nullptr;
    if (parent)
      if (auto it = state->tasks.find(*parent); it != state->tasks.end()) above = &it->second;
    const std::optional<TaskRecord> parent_before =
        above ? std::optional<TaskRecord>(above->record) : std::nullopt;
    // With no rules to bind (a binding that fails takes the stored task back after its
    // commit), what the creation tells is logged in its own transaction: one commit, one sync
    // of the disk, where logging it after the commit takes two.
    std::optional<TransactionEvents> news;
    if (spec.rules.empty()) news.emplace(core_);
    {
      std::lock_guard saves(core_.saves_mutex_);
      VOK_TRY([&]() -> Status {
        const RunsMade made = VOK_TRY(core_.store().records().transact(
            core_.project(), [&](vok_store::records::RecordTransaction& tx) -> Result<RunsMade> {
              RunsMade stored =
                  VOK_TRY(runs_record(tx, task, given, spec, owner.name, parent_before));
              if (news) {
                std::vector<event::EventKind> told;
                if (stored.claim)
                  told.emplace_back(event::kind::Work{stored.claim->item, owner.name});
                told.emplace_back(event::kind::TaskCreated{stored.task.id, owner.name, origin,
                                                           parent, clip(spec.objective, 300),
                                                           spec.after});
                VOK_TRY(news->log(tx, std::move(told)));
              }
              return stored;
            }));
        if (auto bound = bind_rules(made.task.id); !bound) {
          runs_take_back(core_.store(), core_.project(), made, parent_before);
          return std::unexpected(std::move(bound).error());
        }
        task = made.task;
        if (!made.claim) return {};
        state->items.keep(made.claim->item);
        // Sent in the work table's order, so the feed carries the item's changes as committed
        // (with `news`, below, ahead of the task's creation).
        if (!news) core_.events().emit(event::kind::Work{made.claim->item, owner.name});
        return {};
      }());
      id = task.id;
      if (above) {
        // The delegation counted for this child is one of the children now.
        above->record.children.push_back(id);
        if (above->delegations > 0) above->delegations -= 1;
        std::uint64_t& saved = core_.saved_[above->record.id];
        saved = std::max(saved, ++above->version);
      }
    }
    const auto [entry, added] = state->tasks.try_emplace(id, task);
    if (claimed && added) entry->second.lease = claimed_lease(core_.claimant_, id);
    // Told before the state is let go: the stored task, the item and the live task are one
    // change for whoever reads them next.
    if (news)
      news->send();
    else
      core_.events().emit(event::kind::TaskCreated{id, owner.name, origin, parent,
                                                   clip(spec.objective, 300), spec.after});
  }
  return id;
}

// ---- the reach rule ----

bool Runs::reach_allowed(std::string_view from, std::string_view task, std::string_view to) const {
  auto state = core_.live_.lock();
  return reach_allowed_in(*state, from, task, to);
}

bool reach_allowed_in(const State& state, std::string_view from, std::string_view task,
                      std::string_view to) {
  if (state.agents.empty() || from == to) return false;
  auto a = state.agents.find(std::string(from));
  auto b = state.agents.find(std::string(to));
  if (a == state.agents.end() || b == state.agents.end()) return false;
  const AgentRecord& sender = a->second.record;
  const AgentRecord& receiver = b->second.record;
  if (sender.state == AgentState::Terminated || receiver.state == AgentState::Terminated)
    return false;
  if (sender.spec.may_contact(to)) return true;
  for (const std::string& g : sender.spec.groups)
    if (std::ranges::find(receiver.spec.groups, g) != receiver.spec.groups.end()) return true;
  if (receiver.creation_task && receiver.spec.parent == from) return true;
  auto t = state.tasks.find(std::string(task));
  return t != state.tasks.end() && t->second.record.owner == from &&
         t->second.record.own_chat_turn();
}

std::expected<std::string, names::NameError> Runs::delegate_named(
    std::string_view from, const std::vector<std::string>& names, std::string_view wanted) const {
  std::vector<std::pair<std::string, std::string>> all;
  {
    auto state = core_.live_.lock();
    for (const auto& [n, rt] : state->agents)
      if (n != from && rt.record.state != AgentState::Terminated)
        all.emplace_back(n, rt.record.spec.title);
  }
  std::vector<std::pair<std::string, std::string>> reachable;
  for (const auto& p : all)
    if (std::ranges::find(names, p.first) != names.end()) reachable.push_back(p);
  return names::reachable_named(wanted, all, reachable);
}

// ---- delegation ----

Result<std::string> Runs::delegate(std::string_view from, std::string_view task,
                                   std::string_view to, spec::TaskSpec spec) {
  {
    auto state = core_.live_.lock();
    auto sender = state->agents.find(std::string(from));
    if (sender == state->agents.end()) return std::unexpected(runs_unknown_agent(from));
    if (!sender->second.record.spec.may_delegate(to))
      return std::unexpected(
          OrchError::not_allowed(fmt::format("{} may not delegate to {}", from, to)));
    if (!state->agents.contains(std::string(to))) return std::unexpected(runs_unknown_agent(to));
    std::optional<std::string> at{std::string(task)};
    for (std::size_t steps = 0; at && steps <= state->tasks.size(); ++steps) {
      auto it = state->tasks.find(*at);
      if (it == state->tasks.end()) break;
      if (it->second.record.owner == to)
        return std::unexpected(OrchError::not_allowed(fmt::format(
            "{} is already working on {}, which waits for this task; delegating to it would "
            "never finish",
            to, *at)));
      at = it->second.record.parent;
    }
    auto it = state->tasks.find(std::string(task));
    if (it == state->tasks.end())
      return std::unexpected(OrchError(OrchError::UnknownTask{std::string(task)}));
    TaskRt& parent = it->second;
    // The same request of an earlier attempt (one a stop of the process or a retry cut
    // short) is the delegation this attempt makes again: its child is taken up.
    if (auto earlier = runs_earlier_child(*state, parent, to, spec)) {
      parent.taken.insert(*earlier);
      return *earlier;
    }
    // The children made so far (stored: a restart does not hand the budget out again), and
    // the delegations of this run of the process that are not children: one being made, or
    // one its creation refused, which still counts.
    const std::uint64_t made = parent.record.children.size() + std::uint64_t{parent.delegations};
    if (const auto m = parent.record.budget.max_delegations; m && made >= *m)
      return std::unexpected(
          OrchError::not_allowed(fmt::format("the task may delegate {} times; it has", *m)));
    parent.delegations += 1;
  }
  // The creation moves the count over to the parent's children as it adds the child there.
  auto child = create_run(to, std::move(spec),
                          record::Origin::by_agent(std::string(from), std::string(task)),
                          std::string(task), std::nullopt);
  if (!child) return std::unexpected(std::move(child).error());
  {
    auto state = core_.live_.lock();
    if (auto it = state->tasks.find(std::string(task)); it != state->tasks.end())
      it->second.taken.insert(*child);
  }
  core_.events().emit(
      event::kind::Delegated{std::string(from), std::string(task), std::string(to), *child});
  VOK_TRY(start(*child));
  return *child;
}

// ---- sharing between scopes ----

Result<std::vector<record::ArtifactRef>> Runs::share_artifacts(
    std::string_view source, std::string_view target, const std::vector<std::string>& refs) const {
  // Each reference is registered in turn: the first that fails stops the sharing, and those
  // before it stay registered.
  std::vector<record::ArtifactRef> out;
  out.reserve(refs.size());
  for (const std::string& ref : refs) {
    auto artifact = VOK_TRY(core_.store().projects().resolve_artifact(source, ref));
    if (!artifact)
      return std::unexpected(
          OrchError::not_allowed(fmt::format("no artifact `{}` to pass on", ref)));
    VOK_TRY(core_.store().projects().put_artifact(target, *artifact));
    out.push_back(record::ArtifactRef::of(*artifact));
  }
  return out;
}

Status Runs::share_folder(std::string_view creator, const AgentRecord& made) const {
  const auto scope = core_.agents().scope_of(creator);
  if (!scope) return {};
  const auto mine = VOK_TRY(core_.store().projects().get(*scope));
  if (!mine || !mine->parent || !mine->workspace) return {};
  auto theirs = VOK_TRY(core_.store().projects().get(made.scope));
  if (!theirs || theirs->workspace) return {};
  theirs->workspace = mine->workspace;
  VOK_TRY(core_.store().projects().put(*theirs));
  return {};
}

}  // namespace vok_orchestrate::core
