// The group operations of a core; see groups.hpp.
#include "vok_orchestrate/core/groups.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/text.hpp"
#include "vok_os/log.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::group {

namespace {

// The limit counts characters, not bytes: `é` as one code point is 2 bytes but counts as 1. The
// encoding is checked first, so text that is not UTF-8 is refused whatever its length.
bool group_text_within(std::string_view text, std::size_t max_chars) {
  return vok_core::text::valid_utf8(text) && vok_core::text::scalar_count(text) <= max_chars;
}

namespace json = vok_core::json;
using record::AgentState;

constexpr std::string_view kGroupsTarget = "vok_orchestrate::orchestrator::groups";

// The planned change for one agent of a request.
struct SeatCreate {
  // Complete but for its groups, which `groups_take_seats` sets just before the agent is made.
  spec::AgentSpec spec;
};
// An agent that lives already and only needs the group added to its spec.
struct SeatJoin {
  std::string name;
};
// The agent's spec lists the group already, so taking this seat does nothing.
struct SeatKeep {};
using Seat = std::variant<SeatCreate, SeatJoin, SeatKeep>;

// A set that was never stored gives the same empty list as a set without rules, so asking for no
// rules on a new group does not count as a change.
std::vector<std::string> groups_texts(const std::optional<vok_core::rules::RuleSet>& set) {
  std::vector<std::string> texts;
  if (set)
    for (const auto& r : set->rules) texts.push_back(r.text);
  return texts;
}

// The number of rules in the newest version of the group's rule set; none stored: 0.
Result<std::size_t> groups_rule_count(const vok_runtime::rules::RuleBook& book,
                                      std::string_view id) {
  auto set = book.get(rule_set_name(id), std::nullopt);
  if (!set) return std::unexpected(OrchError(std::move(set).error()));
  return *set ? (*set)->rules.size() : 0;
}

// Ends the agents a failed request created, in order, and marks them undone.
void groups_undo(core::Inner& core, const std::vector<std::string>& created, std::string_view id) {
  // An agent that cannot be ended is logged and passed over, so one failure does not keep the rest
  // from being ended. It does not get the undone mark either.
  for (const std::string& name : created) {
    if (auto ended = core.agents().terminate(name); !ended) {
      vok_os::log::warn(kGroupsTarget, "could not end a member of a failed group call",
                        {{"agent", name}, {"error", ended.error().message()}});
      continue;
    }
    // This mark is what lets a later request for the same group make an agent under this name
    // again; see `groups_seat_candidates`. Other ended agents stay refused.
    core.agents().set_creation_request(name, undone_mark(id));
  }
}

}  // namespace

// Gives the first stored group whose name matches without regard to ASCII case and that has a
// member in this project. No match is a success with an empty optional; only a failed read of the
// store is an error.
Result<std::optional<Group>> group_named(const core::Inner& core, std::string_view name) {
  // Read from the stored texts: a record that gives a key twice does not read, and is passed
  // over as every record that does not read is.
  auto listed = core.store().record_texts().list(kGroupKind, kGroupScope);
  if (!listed) return std::unexpected(OrchError(std::move(listed).error()));
  for (const auto& [id, text] : *listed) {
    auto read = json::from_text<Group>(text);
    if (!read) continue;
    if (!vok_core::text::equals_ignore_ascii_case(read->name, name)) continue;
    // The records of all projects are listed from one scope, so a name alone is not enough. A
    // group of the same name whose members are all in other projects is passed over.
    if (std::ranges::any_of(read->members,
                            [&](const Member& m) { return m.project == core.project(); }))
      return std::optional<Group>(std::move(*read));
  }
  return std::optional<Group>();
}

// Writes the group only if the store still holds what the caller read as `was`, with the
// comparison and the write in one transaction. Two writers that start from the same version
// therefore cannot both succeed: the second is told to ask again.
Status put_group(core::Inner& core, const Group& group, const std::optional<Group>& was) {
  const json::Value value = VOK_TRY(json::to_value(group));
  VOK_TRY(core.store().records().transact(
      kGroupScope, [&](vok_store::records::RecordTransaction& tx) -> Status {
        auto stored = vok_store::records::TransactionTexts(tx).get_record(kGroupKind, group.id);
        if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
        // Nothing stored and nothing expected is a match, which is the case of a new group. If
        // only one of the two is there, `same` stays false and the write is refused.
        bool same = !*stored && !was;
        if (*stored && was) {
          // A stored record that does not read counts as changed, so it is not overwritten.
          auto read = json::from_text<Group>(**stored);
          same = read && *read == *was;
        }
        if (!same)
          return std::unexpected(OrchError::not_allowed(
              fmt::format("the group `{}` changed meanwhile; ask again", group.name)));
        if (auto put = tx.put_record(kGroupKind, group.id, value); !put)
          return std::unexpected(OrchError(std::move(put).error()));
        return {};
      }));
  // Reached only after the transaction succeeded, so listeners are not told of a refused write.
  core.events().emit(event::kind::Group{group.id});
  return {};
}

// Runs `change` on the agent's group list inside `update_agent` and works on with the copy that it
// returns. No copy means that there is no such agent.
Status edit_groups(core::Inner& core, std::string_view agent,
                   const std::function<void(std::vector<std::string>&)>& change) {
  auto copy =
      core.agents().update_agent(agent, [&](record::AgentRecord& a) { change(a.spec.groups); });
  if (!copy) return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(agent)}));
  // Announces the edit with the event for a spawned agent, filled from the updated copy.
  core.events().emit(event::kind::AgentSpawned{copy->name, copy->spec.parent, copy->model});
  return {};
}

namespace {

// The models new agents name, checked before anything is locked.
Status groups_check_models(core::Inner& core, const Request& request,
                           const vok_os::sync::CancelToken& cancel) {
  // Only candidates that are not in the live table count here, since a model named for an existing
  // agent is not applied by this request.
  std::vector<std::string> models;
  for (const Candidate& c : request.members)
    if (c.selection.model && !core.live().has_agent(c.name)) models.push_back(*c.selection.model);
  // Without a model resolver the names go unchecked. Otherwise the first one refused ends the
  // request before any change has been made.
  if (core.agents().models())
    for (const std::string& m : models)
      VOK_TRY(core.agents().models()->validate_selection(m, cancel));
  return {};
}

// The group's rules as the request leaves them.
struct GroupRules {
  std::vector<std::string> texts;
  bool changed = false;
};

// Compares the rules asked for with the newest stored ones, so that `set_group` writes a new
// version only when the texts differ.
Result<GroupRules> groups_rules(const vok_runtime::rules::RuleBook& book, std::string_view id,
                                const Request& request) {
  auto current_set = book.get(rule_set_name(id), std::nullopt);
  if (!current_set) return std::unexpected(OrchError(std::move(current_set).error()));
  const std::vector<std::string> current = groups_texts(*current_set);
  // Leaving the rules out keeps the current ones, while giving an empty list removes them all.
  GroupRules rules{.texts = request.rules.value_or(current)};
  // Order counts: stored `a`, `b` against a requested `b`, `a` is a change.
  rules.changed = rules.texts != current;
  return rules;
}

// What a request changes: the members after it, a seat for each agent it names or that stays,
// and the room the calling turn has for new agents.
struct GroupPlan {
  std::vector<Member> members{};
  // Can be shorter than `members`: an agent of another project, or an ended one that the request
  // does not name, has no seat.
  std::vector<Seat> seats{};
  core::CreationRoom room{};
};

// The group being set, as the plan needs it.
struct GroupAsked {
  // The fields are references, so the id, request, group and texts must outlive this object.
  // `set_group` keeps them in its own scope.
  const std::string& id;
  const Request& request;
  const std::optional<Group>& found;
  const std::vector<std::string>& texts;  // its rules after the request
};

// The group's members: the stored ones, then the request's new ones.
std::vector<Member> groups_members(const GroupAsked& asked, const std::string& project) {
  // A request only adds members: stored A, B with a request for B, C gives A, B, C. The stored
  // order is kept, so a request that adds nobody compares equal in `groups_store`.
  std::vector<Member> members;
  if (asked.found) members = asked.found->members;
  for (const Candidate& c : asked.request.members) {
    Member m{project, c.name};
    if (std::ranges::find(members, m) == members.end()) members.push_back(std::move(m));
  }
  return members;
}

using AgentCopies = std::unordered_map<std::string, record::AgentRecord>;

// A seat for each agent the request names: kept when a member already, joining when it lives,
// made as a colleague of the caller when it is new (or a member a failed request undid).
Status groups_seat_candidates(const GroupAsked& asked, const AgentCopies& agents,
                              const spec::AgentSpec& mine, const core::CreationRoom& room,
                              std::vector<Seat>& seats) {
  // The first candidate that cannot be seated ends the plan with an error. Nothing has been made
  // at this point, so there is nothing to undo.
  for (const Candidate& c : asked.request.members) {
    auto it = agents.find(c.name);
    if (it != agents.end() && it->second.state != AgentState::Terminated) {
      const auto& groups = it->second.spec.groups;
      // Looks at the agent's own spec and not at the group's record, so a recorded member whose
      // spec lacks the group is given it again.
      if (std::ranges::find(groups, asked.id) != groups.end())
        seats.emplace_back(SeatKeep{});
      else
        seats.emplace_back(SeatJoin{c.name});
      continue;
    }
    // An ended agent's name is taken for good, with one exception: it carries this group's undone
    // mark and the request gives a role to make it anew.
    if (it != agents.end() &&
        (it->second.creation_request != undone_mark(asked.id) || c.role.empty()))
      return std::unexpected(OrchError(OrchError::Terminated{c.name}));
    if (c.role.empty())
      return std::unexpected(
          OrchError::not_allowed(fmt::format("`{}` is a new agent: give it a role", c.name)));
    // Derived from the caller's spec, with the name, role and personality of the candidate.
    spec::AgentSpec made = mine.colleague(c.name, c.role, "", c.personality);
    // The model of the creation room is offered to the selection, and an empty one is passed as
    // none.
    made.model =
        VOK_TRY(c.selection.apply(room.model.empty() ? std::nullopt : std::optional(room.model)));
    seats.emplace_back(SeatCreate{std::move(made)});
  }
  return {};
}

// A seat for each live member of this project the request does not name and whose spec does not
// list the group yet.
void groups_seat_others(const GroupAsked& asked, const AgentCopies& agents,
                        const std::vector<Member>& members, const std::string& project,
                        std::vector<Seat>& seats) {
  for (const Member& m : members) {
    // `agents` holds this core's agents only, so a member of another project must be passed over
    // before the lookup. An agent there with the same name would be mistaken for it.
    if (m.project != project) continue;
    if (std::ranges::any_of(asked.request.members,
                            [&](const Candidate& c) { return c.name == m.agent; }))
      continue;
    auto it = agents.find(m.agent);
    if (it == agents.end() || it->second.state == AgentState::Terminated) continue;
    const auto& groups = it->second.spec.groups;
    if (std::ranges::find(groups, asked.id) == groups.end()) seats.emplace_back(SeatJoin{m.agent});
  }
}

// The rules every live member would follow over all its groups stay within the limit.
Status groups_check_followed(const GroupAsked& asked, const AgentCopies& agents,
                             const std::vector<Member>& members, const std::string& project,
                             const vok_runtime::rules::RuleBook& book) {
  // Agents still to be made are not in this map. They start with this group alone, so no other
  // group adds to their rules.
  for (const auto& [name, rt] : agents) {
    if (rt.state == AgentState::Terminated) continue;
    const auto& groups = rt.spec.groups;
    // An agent counts if either side names it: the planned member list, or its own spec.
    const bool member = std::ranges::find(members, Member{project, name}) != members.end();
    if (!member && std::ranges::find(groups, asked.id) == groups.end()) continue;
    // This group is counted by the texts asked for, because the stored set may still be the old
    // one; the others are read from the book. With 6 texts asked for and other groups of 5 and 4
    // rules, the total is 15.
    std::size_t total = asked.texts.size();
    for (const std::string& other : groups)
      if (other != asked.id) total += VOK_TRY(groups_rule_count(book, other));
    if (total > kMaxFollowedRules)
      return std::unexpected(OrchError::not_allowed(
          fmt::format("`{}` would follow {} rules; at most {}", name, total, kMaxFollowedRules)));
  }
  return {};
}

// The plan of the request, or its refusal; runs with the creation lock held, which keeps any
// other agent from being made meanwhile (the copies of the agents stay true).
Result<GroupPlan> groups_plan(core::Inner& core, std::string_view caller, std::string_view task,
                              const GroupAsked& asked, const vok_runtime::rules::RuleBook& book) {
  const std::string& project = core.project();
  AgentCopies agents;
  // The name is copied out first, so the key does not depend on a record that is being moved from.
  for (record::AgentRecord& a : core.agents().all()) {
    const std::string name = a.name;
    agents.emplace(name, std::move(a));
  }
  // `mine` below refers into `agents`, so the map must not lose this entry while the plan is made.
  auto me = agents.find(std::string(caller));
  if (me == agents.end())
    return std::unexpected(OrchError(OrchError::UnknownAgent{std::string(caller)}));
  const spec::AgentSpec& mine = me->second.spec;
  if (!spec::allows(mine, "groups.set"))
    return std::unexpected(OrchError::not_allowed("this agent may not make groups"));
  // Tells how many agents the calling turn has made and may make, under which root, and with which
  // model.
  GroupPlan plan{
      .room = VOK_TRY(core.live().creation_room(core.agents().models().get(), caller, task))};
  plan.members = groups_members(asked, project);
  // Tests the merged list: naming a single agent is enough to extend a stored group, but not to
  // start one.
  if (plan.members.size() < 2)
    return std::unexpected(OrchError::not_allowed("a group needs two or more agents"));
  VOK_TRY(groups_seat_candidates(asked, agents, mine, plan.room, plan.seats));
  groups_seat_others(asked, agents, plan.members, project, plan.seats);
  VOK_TRY(groups_check_followed(asked, agents, plan.members, project, book));

  // The right to create agents is asked for only when some seat needs a new one. A caller without
  // it can still group agents that live already.
  const auto creates = static_cast<std::size_t>(std::ranges::count_if(
      plan.seats, [](const Seat& s) { return std::holds_alternative<SeatCreate>(s); }));
  if (creates > 0 && !spec::allows(mine, "agents.create"))
    return std::unexpected(OrchError::not_allowed("this agent may not create agents"));
  // Agents made earlier count too: with a count of 3 and a limit of 5, two new ones pass and a
  // third is refused.
  if (plan.room.count + creates > plan.room.limit)
    return std::unexpected(
        OrchError::not_allowed(fmt::format("this request may create {} agents", plan.room.limit)));
  return plan;
}

// The seats taken: the new agents made (in order, all ended again when one fails), then the
// joining ones given the group.
Status groups_take_seats(core::Inner& core, std::string_view task, const std::string& id,
                         GroupPlan& plan, const vok_os::sync::CancelToken& cancel,
                         Outcome& outcome) {
  // Joins wait until every new agent exists. A failed creation then leaves the existing agents
  // unedited, and `groups_undo` has only the new ones to end.
  std::vector<std::string> joining;
  for (Seat& seat : plan.seats) {
    if (auto* create = std::get_if<SeatCreate>(&seat)) {
      // Replaces any groups taken over from the caller, so a new agent starts in this group alone.
      create->spec.groups = {id};
      const std::string name = create->spec.name;
      auto made = core.agents().spawn_record(std::move(create->spec),
                                             std::pair(std::string(task), plan.room.root),
                                             creation_mark(id), std::nullopt, std::nullopt, cancel);
      if (!made) {
        // `outcome.created` holds only the agents made before this one failed, in the order in
        // which they were made.
        groups_undo(core, outcome.created, id);
        return std::unexpected(std::move(made).error());
      }
      core.agents().set_creation_request(name, creation_mark(id));
      outcome.created.push_back(name);
    } else if (auto* join = std::get_if<SeatJoin>(&seat)) {
      joining.push_back(join->name);
    }
  }
  for (const std::string& name : joining) {
    // The list is tested again inside the edit, on the agent's current spec and not on the copy
    // used for the plan, so the group is not added twice.
    VOK_TRY(edit_groups(core, name, [&](std::vector<std::string>& groups) {
      if (std::ranges::find(groups, id) == groups.end()) groups.push_back(id);
    }));
    outcome.joined.push_back(name);
  }
  return {};
}

// The group's record: written when new, rewritten when its members changed.
Status groups_store(core::Inner& core, const GroupAsked& asked,
                    const std::vector<Member>& members) {
  // One time serves as both stamps of a new group, so they are equal until the first change.
  const std::uint64_t now = record::now_ms();
  if (!asked.found)
    return put_group(core,
                     Group{.id = asked.id,
                           .name = asked.request.name,
                           .members = members,
                           .created_ms = now,
                           .updated_ms = now},
                     std::nullopt);
  // The same members in the same order write nothing and emit no group event, even when the rules
  // have changed.
  if (asked.found->members == members) return {};
  Group changed = *asked.found;
  changed.members = members;
  changed.updated_ms = now;
  // Passes the version read earlier as the expected one, so a change made in between is refused
  // instead of overwritten.
  return put_group(core, changed, asked.found);
}

}  // namespace

// Checks the request, plans it under the creation lock and only then changes anything: first the
// agents, then the rules, then the group's record. Planning makes no change, so a refusal there
// leaves agents, rules and record as they were.
Result<Outcome> set_group(core::Inner& core, std::string_view caller, std::string_view task,
                          const Request& request, const vok_os::sync::CancelToken& cancel) {
  if (auto broken = request.check())
    return std::unexpected(OrchError::not_allowed("invalid group request: " + *broken));
  const std::string& project = core.project();
  VOK_TRY(groups_check_models(core, request, cancel));

  // `held` keeps the lock until the function returns, so the plan and the seats taken from it see
  // the same set of agents. Cancelling while waiting for the lock ends the request with nothing
  // done.
  auto held = core.owners().creation_lock().lock(cancel);
  if (!held) return std::unexpected(OrchError::not_allowed("the group request was cancelled"));

  // Looked up under the lock, so another request that goes through the same lock cannot add the
  // group between this read and the write.
  const std::optional<Group> found = VOK_TRY(group_named(core, request.name));
  // A known group keeps its stored id even if the request spells the name with other capitals.
  const std::string id = found ? found->id : group_id(project, request.name);
  const vok_runtime::rules::RuleBook book(core.engine()->store());
  const GroupRules rules = VOK_TRY(groups_rules(book, id, request));
  const GroupAsked asked{.id = id, .request = request, .found = found, .texts = rules.texts};
  GroupPlan plan = VOK_TRY(groups_plan(core, caller, task, asked, book));

  // The members reported are all those of the merged list, not only the ones that the request
  // named.
  Outcome outcome{.group = id, .name = request.name, .members = {}};
  for (const Member& m : plan.members) outcome.members.push_back(m.agent);
  VOK_TRY(groups_take_seats(core, task, id, plan, cancel, outcome));
  // The rules are stored after the seats are taken, so a failed creation leaves the old rules in
  // place.
  if (rules.changed) {
    auto put = book.put(rule_set(id, request.name, rules.texts));
    if (!put) return std::unexpected(OrchError(std::move(put).error()));
  }
  outcome.rules_changed = rules.changed;
  VOK_TRY(groups_store(core, asked, plan.members));
  return outcome;
}

// Gives the text of the first rule that is broken, or nothing when the request is well formed. It
// looks at the request alone; whether the agents exist is left to the plan.
std::optional<std::string> Request::check() const {
  if (name.empty() || !group_text_within(name, kMaxNameChars))
    return fmt::format("name: 1 to {} characters", kMaxNameChars);
  if (members.empty() || members.size() > kMaxCandidates)
    return fmt::format("members: 1 to {} agents", kMaxCandidates);
  // Holds views of the names in `members`, which stay valid as the list is not changed here. Names
  // that differ only in case count as two agents.
  std::set<std::string_view> seen;
  for (const Candidate& c : members) {
    if (!valid_name(c.name)) return fmt::format("members: `{}` is not a valid agent name", c.name);
    if (!seen.insert(c.name).second) return fmt::format("members: `{}` is named twice", c.name);
    // An empty role passes, because an agent that lives already needs none;
    // `groups_seat_candidates` demands one for a new agent.
    if (!group_text_within(c.role, kMaxRoleChars))
      return fmt::format("role: at most {} characters", kMaxRoleChars);
    if (!group_text_within(c.personality, kMaxPersonalityChars))
      return fmt::format("personality: at most {} characters", kMaxPersonalityChars);
  }
  // A missing list and an empty one both pass, though they mean different things later on: keep
  // the rules, or clear them.
  if (rules) {
    if (rules->size() > kMaxRules) return fmt::format("rules: at most {}", kMaxRules);
    for (const std::string& r : *rules)
      if (r.empty() || !group_text_within(r, kMaxRuleChars))
        return fmt::format("rules: each 1 to {} characters", kMaxRuleChars);
  }
  return std::nullopt;
}

}  // namespace vok_orchestrate::group
