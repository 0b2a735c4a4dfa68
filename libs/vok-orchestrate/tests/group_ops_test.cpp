// The group operations of a core: look-up by name, the one writer of group records, and
// `set_group` with its checks, its creations (undone when one fails) and its rules, which
// never reach the agents of another project.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/groups.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/control.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_test/raw_sql.hpp"

namespace vok_orchestrate::testing {
namespace {

namespace json = vok_core::json;
using group::Candidate;
using group::Group;
using group::Member;
using group::Request;

// A resolver that refuses the lanes of the agents named in `refused`, and otherwise answers
// as the agent tests' resolver does.
class GroupOpsResolver final : public core::ModelResolver {
 public:
  // Compares the end of the lane including the slash, so refusing "second" hits a lane ending in
  // "/second" but not one ending in "/the-second". The check comes first, so the base resolver is
  // not asked for a refused lane.
  Result<core::SharedModels> resolve(std::string_view lane, std::optional<std::string> spec,
                                     const vok_os::sync::CancelToken& cancel) override {
    for (const std::string& name : refused)
      if (lane.ends_with("/" + name))
        return std::unexpected(OrchError::not_allowed("no lane for " + name));
    return base.resolve(lane, std::move(spec), cancel);
  }
  std::string selection_spec(const core::AgentModels& m) const override {
    return base.selection_spec(m);
  }
  Status validate_selection(std::string_view spec,
                            const vok_os::sync::CancelToken& cancel) override {
    return base.validate_selection(spec, cancel);
  }
  std::optional<std::uint64_t> default_version() const override { return 7; }
  bool is_current(const core::AgentModels&) const override { return true; }
  vok_model::capacity::Capacity capacity_of(std::string_view a) const override {
    return base.capacity_of(a);
  }
  std::vector<vok_model::capacity::CapacitySnapshot> capacity() const override { return {}; }
  std::vector<vok_model::session::SessionSnapshot> sessions() const override { return {}; }
  std::optional<vok_model::session::SessionSnapshot> stored_session(
      std::string_view) const override {
    return std::nullopt;
  }
  void close(std::string_view lane, const vok_os::sync::CancelToken& cancel) override {
    base.close(lane, cancel);
  }
  std::size_t sweep_idle(const vok_os::sync::CancelToken&) override { return 0; }

  AgentsResolver base;
  // Read on each resolve call, so a test can fill or clear it between two requests to the same
  // core.
  std::vector<std::string> refused;
};

// A core of project `project` on `folder` with the resolver above, an agent "lead" (tools
// `tools`) and its live task "t-lead".
struct GroupOpsCore {
  // Held by shared pointer so that two cores, for example of projects "p" and "q", can work on the
  // same store. Members are destroyed in reverse order, so the core handle goes before the
  // resolver, the driver and the folder it was made with.
  std::shared_ptr<CoreFolder> folder;
  TestDriver driver;
  // The core gets this same object, so what a test writes to `refused` through this pointer takes
  // effect in the running core.
  std::shared_ptr<GroupOpsResolver> resolver = std::make_shared<GroupOpsResolver>();
  core::Handle core;
  // Numbers the tasks made by rule_names_for, so that each reading has a task id of its own.
  int rule_reads = 0;

  // The checks in this body are EXPECT and not ASSERT because a fatal gtest assertion returns from
  // its function with a value, which a constructor does not allow.
  explicit GroupOpsCore(std::vector<std::string> tools = {"*"},
                        std::shared_ptr<CoreFolder> on = std::make_shared<CoreFolder>(),
                        std::string project = "p")
      : folder(std::move(on)) {
    auto made = core::Inner::make(core::CoreSettings{.engine = folder->engine,
                                                     .project = project,
                                                     .driver = driver.driver(),
                                                     .models = resolver});
    EXPECT_TRUE(made) << made.error().message();
    core = std::move(*made);
    // The caller may change things without asking: the agents it creates may not.
    spec::AgentSpec lead = spec::AgentSpec("lead").with_tools(std::move(tools));
    lead.allow_mutate = true;
    auto made_lead = core->agents().spawn_record(std::move(lead), std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt);
    EXPECT_TRUE(made_lead) << made_lead.error().message();
    // set() names this task by default, so it has to exist before the first request. Its owner is
    // the lead created just above.
    task("t-lead", "lead");
  }
  // Waits for the drivers while the core and the members declared before it are still alive. The
  // handle is tested first because it can be empty.
  ~GroupOpsCore() {
    if (core) core->waits().wait_drivers();
  }

  // Unlike the lead, agents made here keep the default allow_mutate. They get no group, so
  // groups_of starts empty for them.
  void spawn(const std::string& name, std::vector<std::string> tools = {"*"}) {
    auto made = core->agents().spawn_record(spec::AgentSpec(name).with_tools(std::move(tools)),
                                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
  }
  // The record is saved in the folder and then added to the core, so both know the task.
  // `max_delegations` is the limit that the creation room of a group request is measured against;
  // without a value the budget sets none here.
  record::TaskRecord task(const std::string& id, const std::string& owner,
                          std::optional<std::uint32_t> max_delegations = std::nullopt) {
    record::TaskRecord t = core_task(id, core->project());
    t.owner = owner;
    t.budget.max_delegations = max_delegations;
    folder->save(t);
    EXPECT_TRUE(core->tasks().add_task(t));
    return t;
  }
  Result<group::Outcome> set(const Request& r, const std::string& caller = "lead",
                             const std::string& task = "t-lead") {
    return group::set_group(*core, caller, task, r);
  }
  // An unknown agent gives a list with one placeholder instead of an empty list, so a check that
  // an agent is in no group cannot pass just because the agent does not exist.
  std::vector<std::string> groups_of(const std::string& agent) const {
    auto a = core->agents().agent(agent);
    return a ? a->spec.groups : std::vector<std::string>{"(no agent)"};
  }
  // An empty result with no test failure means that no record exists. A failed read or a record
  // that does not parse also returns empty, but fails the test on the way, so
  // EXPECT_FALSE(c.stored(id)) really proves absence.
  std::optional<Group> stored(const std::string& id) const {
    auto got = folder->store->records().get(group::kGroupKind, id);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || !*got) return std::nullopt;
    auto read = json::from_value<Group>(**got);
    EXPECT_TRUE(read) << read.error().message();
    return read ? std::optional(*read) : std::nullopt;
  }
  // A group with no stored rule set and one whose set holds no rules both give an empty list.
  std::vector<std::string> rule_texts(const std::string& id) const {
    const vok_runtime::rules::RuleBook book(folder->store);
    auto set = book.get(group::rule_set_name(id), std::nullopt);
    EXPECT_TRUE(set) << set.error().message();
    std::vector<std::string> texts;
    if (set && *set)
      for (const auto& r : (*set)->rules) texts.push_back(r.text);
    return texts;
  }
  // Rules are asked for by task, so this adds a new task owned by `agent` and reads the names of
  // the rule sets that apply to it. It therefore changes the core and cannot be const.
  std::vector<std::string> rule_names_for(const std::string& agent) {
    std::vector<std::string> names;
    const std::string id = "t-rules-" + std::to_string(++rule_reads);
    for (const auto& set : core->runs().rules_for(task(id, agent))) names.push_back(set.name);
    return names;
  }
};

// Rules left at nullopt mean that the request does not mention them; an empty list is a request to
// have none. The two have different effects on an existing group.
Request group_ops_request(std::vector<Candidate> members,
                          std::optional<std::vector<std::string>> rules = std::nullopt,
                          std::string name = "Team") {
  return Request{.name = std::move(name), .members = std::move(members), .rules = std::move(rules)};
}

// A success gives a fixed text, so a comparison with an expected message fails with a readable
// difference instead of reading an error that is not there.
std::string group_ops_error(const Result<group::Outcome>& r) {
  return r ? std::string("(succeeded)") : r.error().message();
}

TEST(GroupOps, NewGroupCreatesColleaguesStoresRulesAndRecord) {
  GroupOpsCore c;
  c.spawn("ada");
  // ada exists and needs only a name; editor does not exist, so the role is what allows the
  // creation.
  auto made = c.set(group_ops_request(
      {{.name = "ada"}, {.name = "editor", .role = "edits drafts", .personality = "terse"}},
      std::vector<std::string>{"be brief", "cite sources"}));
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = group::group_id("p", "Team");
  EXPECT_EQ(made->group, id);
  // `members` lists everybody in the group, while `created` and `joined` split the same people by
  // what happened to them: an agent created by the request is not also listed as joined.
  EXPECT_EQ(made->members, (std::vector<std::string>{"ada", "editor"}));
  EXPECT_EQ(made->created, (std::vector<std::string>{"editor"}));
  EXPECT_EQ(made->joined, (std::vector<std::string>{"ada"}));
  EXPECT_TRUE(made->rules_changed);

  auto editor = c.core->agents().agent("editor");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->spec.role, "edits drafts");
  // The candidate's personality ends up as the agent's standing text, and the calling agent
  // becomes the parent.
  EXPECT_EQ(editor->spec.standing, "terse");
  EXPECT_EQ(editor->spec.parent, "lead");
  EXPECT_FALSE(editor->spec.allow_mutate);
  // The mark ties the agent to the group whose request made it. When a creation is undone, another
  // mark takes its place, and a later request for the same group looks for that one.
  EXPECT_EQ(editor->creation_request, group::creation_mark(id));
  EXPECT_EQ(c.groups_of("editor"), (std::vector<std::string>{id}));
  EXPECT_EQ(c.groups_of("ada"), (std::vector<std::string>{id}));
  EXPECT_TRUE(c.groups_of("lead").empty());  // the caller is not a member unless named

  auto stored = c.stored(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Team");
  // The record holds project and agent together, while the outcome above gives bare names.
  EXPECT_EQ(stored->members, (std::vector<Member>{{"p", "ada"}, {"p", "editor"}}));
  // A new record carries the same time twice; this is how a group that has not been changed since
  // its creation looks.
  EXPECT_EQ(stored->created_ms, stored->updated_ms);
  EXPECT_EQ(c.rule_texts(id), (std::vector<std::string>{"be brief", "cite sources"}));

  // The members' turns follow the group's rules; the caller's do not.
  const auto ada_rules = c.rule_names_for("ada");
  EXPECT_NE(std::ranges::find(ada_rules, group::rule_set_name(id)), ada_rules.end());
  const auto lead_rules = c.rule_names_for("lead");
  EXPECT_EQ(std::ranges::find(lead_rules, group::rule_set_name(id)), lead_rules.end());
}

TEST(GroupOps, RepeatingARequestChangesNothing) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  // Both candidates exist and the rules are given, so the first call has agents to join and a rule
  // set to store, and the second has neither.
  const Request r = group_ops_request({{.name = "ada"}, {.name = "bo"}}, {{"one"}});
  ASSERT_TRUE(c.set(r));
  const std::string id = group::group_id("p", "Team");
  const auto before = c.stored(id);
  auto again = c.set(r);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->created.empty());
  EXPECT_TRUE(again->joined.empty());
  EXPECT_FALSE(again->rules_changed);
  // The record after the repeat equals the one read before it.
  EXPECT_EQ(c.stored(id), before);
  const vok_runtime::rules::RuleBook book(c.folder->store);
  auto latest = book.get(group::rule_set_name(id), std::nullopt);
  ASSERT_TRUE(latest && *latest);
  // The first storing of the set made version 1; storing the same rules again would have made a
  // second version even though the texts are equal.
  EXPECT_EQ((*latest)->version, 1u);
}

TEST(GroupOps, RulesAreKeptWhenOmittedAndReplacedWhenGiven) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  const std::string id = group::group_id("p", "Team");
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}}, {{"one", "two"}})));
  auto kept = c.set(group_ops_request({{.name = "ada"}}));  // one candidate: the group exists
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(kept->rules_changed);
  EXPECT_EQ(c.rule_texts(id), (std::vector<std::string>{"one", "two"}));
  // The empty vector has to be spelled out: a bare {} for this optional parameter would mean
  // nullopt, and the rules would be kept instead of cleared.
  auto cleared = c.set(group_ops_request({{.name = "ada"}}, std::vector<std::string>{}));
  ASSERT_TRUE(cleared) << cleared.error().message();
  // Going from two rules to none counts as a change, although nothing was added.
  EXPECT_TRUE(cleared->rules_changed);
  EXPECT_TRUE(c.rule_texts(id).empty());
}

TEST(GroupOps, FoundInAnotherCaseKeepsItsNameAndId) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  c.spawn("cy");
  // The {} here leaves the rules out; it stands only to reach the name parameter.
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}}, {}, "Writers")));
  auto more = c.set(group_ops_request({{.name = "cy"}}, {}, "WRITERS"));
  ASSERT_TRUE(more) << more.error().message();
  // The outcome repeats the name as the request wrote it, while the stored record keeps "Writers",
  // as checked below. The id is the same for both spellings, which is how the group is found
  // again.
  EXPECT_EQ(more->name, "WRITERS");
  EXPECT_EQ(more->group, group::group_id("p", "writers"));
  // A request adds to the group and does not replace its members: only cy is named, yet ada and bo
  // stay.
  EXPECT_EQ(more->members, (std::vector<std::string>{"ada", "bo", "cy"}));
  EXPECT_EQ(more->joined, (std::vector<std::string>{"cy"}));
  auto stored = c.stored(more->group);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Writers");
  EXPECT_EQ(stored->members.size(), 3u);
}

TEST(GroupOps, AMemberThatLeftIsJoinedAgainUnnamed) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  c.spawn("cy");
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}})));
  const std::string id = group::group_id("p", "Team");
  // Leaving clears the id from bo's own list of groups. The next request names only cy and still
  // brings bo back, so the place in the group's record outlives the leaving.
  ASSERT_TRUE(core::Control{*c.core}.leave_group(id, {"bo"}));
  EXPECT_TRUE(c.groups_of("bo").empty());
  auto again = c.set(group_ops_request({{.name = "cy"}}));
  ASSERT_TRUE(again) << again.error().message();
  // The candidate named in the request comes first, then the member that was joined again. ada is
  // absent because she never left.
  EXPECT_EQ(again->joined, (std::vector<std::string>{"cy", "bo"}));
  EXPECT_EQ(c.groups_of("bo"), (std::vector<std::string>{id}));
}

// A member leaves a group addressed by its name, in any case, as by its id; a name no group of
// the project has takes nobody out.
TEST(GroupOps, AMemberLeavesAGroupByItsName) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}}, {}, "Writers")));
  const std::string id = group::group_id("p", "Writers");
  // A name that matches no group is a success without effect, not an error, so the result alone
  // does not tell whether anyone left.
  ASSERT_TRUE(core::Control{*c.core}.leave_group("Editors", {"ada", "bo"}));
  EXPECT_EQ(c.groups_of("ada"), (std::vector<std::string>{id}));
  // Only the agents listed in the call leave; ada keeps the group until she is named herself.
  ASSERT_TRUE(core::Control{*c.core}.leave_group("wRITERS", {"bo"}));
  EXPECT_TRUE(c.groups_of("bo").empty());
  EXPECT_EQ(c.groups_of("ada"), (std::vector<std::string>{id}));
  ASSERT_TRUE(core::Control{*c.core}.leave_group(id, {"ada"}));
  EXPECT_TRUE(c.groups_of("ada").empty());
}

TEST(GroupOps, RefusalsLeaveNoTrace) {
  // `tools` are those of the calling lead, `what` labels a failed check, and `message` must match
  // the whole error text.
  struct Case {
    const char* what;
    std::vector<std::string> tools;
    Request request;
    std::string message;
  };
  // Each case breaks one thing. The two tool cases mirror each other: "agents.*" does not cover
  // making groups, and "groups.set" does not cover creating agents, so a request with a new agent
  // needs both permissions. The cases with a new agent give it a role except where the missing
  // role is the point, since that would be refused on its own.
  const std::vector<Case> cases = {
      {"one member",
       {"*"},
       group_ops_request({{.name = "ada"}}),
       "a group needs two or more agents"},
      {"no role",
       {"*"},
       group_ops_request({{.name = "ada"}, {.name = "newbie"}}),
       "`newbie` is a new agent: give it a role"},
      {"no groups tool",
       {"agents.*"},
       group_ops_request({{.name = "ada"}, {.name = "bo"}}),
       "this agent may not make groups"},
      {"no create tool",
       {"groups.set"},
       group_ops_request({{.name = "ada"}, {.name = "newbie", .role = "r"}}),
       "this agent may not create agents"},
      {"bad effort",
       {"*"},
       group_ops_request(
           {{.name = "ada"}, {.name = "newbie", .role = "r", .selection = {.reasoning = "High!"}}}),
       "invalid reasoning effort"},
      {"unknown model",
       {"*"},
       group_ops_request(
           {{.name = "ada"}, {.name = "newbie", .role = "r", .selection = {.model = "missing"}}}),
       "that model, account or reasoning effort is unavailable"},
      {"broken request",
       {"*"},
       group_ops_request({{.name = "ada"}, {.name = "ada"}}),
       "invalid group request: members: `ada` is named twice"},
  };
  // A new core for each case, so that nothing an earlier case left behind can hide or cause a
  // trace in the next.
  for (const Case& k : cases) {
    GroupOpsCore c(k.tools);
    c.spawn("ada");
    c.spawn("bo");
    EXPECT_EQ(group_ops_error(c.set(k.request)), k.message) << k.what;
    EXPECT_FALSE(c.stored(group::group_id("p", "Team"))) << k.what;
    // No agent of that name at all, not even an ended one such as an undone creation leaves
    // behind.
    EXPECT_FALSE(c.core->agents().agent("newbie")) << k.what;
    EXPECT_TRUE(c.groups_of("ada").empty()) << k.what;
  }
  GroupOpsCore c;
  c.spawn("ada");
  // The request itself is good here, with two existing agents; first the caller and then the task
  // is unknown.
  EXPECT_EQ(group_ops_error(
                c.set(group_ops_request({{.name = "ada"}, {.name = "lead"}}), "ghost", "t-lead")),
            "no agent named `ghost`");
  EXPECT_EQ(group_ops_error(
                c.set(group_ops_request({{.name = "ada"}, {.name = "lead"}}), "lead", "t-none")),
            "no task `t-none`");
}

TEST(GroupOps, CreationRoomCountsEarlierCreations) {
  GroupOpsCore c;
  // This task allows 3 delegations. The first request creates n1 and n2, which leaves room for
  // one; the second wants two more, and 2 + 2 = 4 is over 3; the last wants one, and 2 + 1 = 3
  // just fits.
  c.task("t-room", "lead", 3);
  c.spawn("ada");
  auto first = c.set(
      group_ops_request({{.name = "ada"}, {.name = "n1", .role = "r"}, {.name = "n2", .role = "r"}},
                        {}, "One"),
      "lead", "t-room");
  ASSERT_TRUE(first) << first.error().message();
  // The message names the whole limit of 3 and not the one place that is left.
  EXPECT_EQ(group_ops_error(c.set(
                group_ops_request(
                    {{.name = "ada"}, {.name = "n3", .role = "r"}, {.name = "n4", .role = "r"}}, {},
                    "Two"),
                "lead", "t-room")),
            "this request may create 3 agents");
  // The request is refused as a whole: n3 alone would have fitted, but it is not created.
  EXPECT_FALSE(c.core->agents().agent("n3"));
  auto one = c.set(group_ops_request({{.name = "ada"}, {.name = "n3", .role = "r"}}, {}, "Two"),
                   "lead", "t-room");
  EXPECT_TRUE(one) << one.error().message();
}

TEST(GroupOps, RulesFollowedOverAllGroupsAreCapped) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  c.spawn("cy");
  // Parentheses and not braces, to get 15 copies of the text. Equal texts count separately, so ada
  // now follows 15 rules.
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}},
                                      std::vector<std::string>(15, "old"), "Old")));
  // ada would have 15 + 6 = 21 rules over her two groups, one too many. cy would have only 6, but
  // one member over the limit refuses the whole request.
  EXPECT_EQ(group_ops_error(c.set(group_ops_request({{.name = "ada"}, {.name = "cy"}},
                                                    std::vector<std::string>(6, "new"), "New"))),
            "`ada` would follow 21 rules; at most 20");
  // 15 + 5 = 20 is still allowed. The group does not exist yet after the refusal, so two
  // candidates are needed again.
  EXPECT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "cy"}},
                                      std::vector<std::string>(5, "new"), "New")));
}

TEST(GroupOps, TerminatedCandidatesComeBackOnlyFromAnUndoneCreation) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("gone");
  ASSERT_TRUE(c.core->agents().terminate("gone"));
  // A role does not help here: gone was ended by a plain terminate and carries no mark of an
  // undone creation.
  EXPECT_EQ(
      group_ops_error(c.set(group_ops_request({{.name = "ada"}, {.name = "gone", .role = "r"}}))),
      "agent `gone` is terminated");

  // The second creation fails: the first is ended again and marked undone; no record.
  c.resolver->refused = {"second"};
  auto failed = c.set(group_ops_request(
      {{.name = "ada"}, {.name = "first", .role = "r1"}, {.name = "second", .role = "r2"}}));
  // The caller sees the error of the creation that failed, not one about undoing the first.
  EXPECT_EQ(group_ops_error(failed), "no lane for second");
  const std::string id = group::group_id("p", "Team");
  EXPECT_FALSE(c.stored(id));
  auto first = c.core->agents().agent("first");
  ASSERT_TRUE(first);
  // Undoing does not delete the agent. It stays as a terminated record whose mark holds the
  // group's id, and that mark is what lets a later request for this group bring it back.
  EXPECT_EQ(first->state, record::AgentState::Terminated);
  EXPECT_EQ(first->creation_request, group::undone_mark(id));
  // The refused creation itself leaves no agent, so there is nothing of it to undo.
  EXPECT_FALSE(c.core->agents().agent("second"));

  // Without a role the undone agent stays ended; with one it comes back with the new role.
  c.resolver->refused.clear();
  EXPECT_EQ(group_ops_error(c.set(group_ops_request(
                {{.name = "ada"}, {.name = "first"}, {.name = "second", .role = "r2"}}))),
            "agent `first` is terminated");
  auto again = c.set(group_ops_request(
      {{.name = "ada"}, {.name = "first", .role = "again"}, {.name = "second", .role = "r2"}}));
  ASSERT_TRUE(again) << again.error().message();
  // An agent that comes back is reported as created and not as joined, just like the one that is
  // really new.
  EXPECT_EQ(again->created, (std::vector<std::string>{"first", "second"}));
  first = c.core->agents().agent("first");
  ASSERT_TRUE(first);
  EXPECT_NE(first->state, record::AgentState::Terminated);
  EXPECT_EQ(first->spec.role, "again");
  // The undone mark is replaced by the creation mark, so from here on the agent counts as an
  // ordinary creation of this group.
  EXPECT_EQ(first->creation_request, group::creation_mark(id));
  // An undone agent of another group's request stays ended.
  ASSERT_TRUE(c.core->agents().terminate("second"));
  EXPECT_EQ(group_ops_error(c.set(group_ops_request(
                {{.name = "ada"}, {.name = "second", .role = "r"}}, {}, "Other"))),
            "agent `second` is terminated");
}

TEST(GroupOps, LookUpByNameSkipsOtherProjectsAndUnreadableRecords) {
  GroupOpsCore c;
  const auto& records = c.folder->store->records();
  // Written straight to the records, past put_group, which takes a complete Group. The name would
  // match, but the members and both times are missing, so the record does not read.
  ASSERT_TRUE(records.put(group::kGroupKind, "g-broken", group::kGroupScope,
                          *json::from_text<json::Value>(R"({"id":"g-broken","name":"team"})")));
  // The same name again, but with all members in project q, so it is no group of this core's
  // project p.
  const Group elsewhere{.id = "g-q", .name = "Team", .members = {{"q", "ada"}, {"q", "bo"}}};
  ASSERT_TRUE(group::put_group(*c.core, elsewhere, std::nullopt));
  auto none = group::group_named(*c.core, "team");
  ASSERT_TRUE(none);
  // Finding nothing is a success with an empty value; neither the unreadable record nor the
  // foreign group turns the look-up into an error.
  EXPECT_FALSE(*none);
  // One member in p is enough to make it a group of this project, even when the first member
  // listed belongs to q. The name is matched in any case.
  const Group mine{.id = "g-p", .name = "TEAM", .members = {{"q", "ada"}, {"p", "bo"}}};
  ASSERT_TRUE(group::put_group(*c.core, mine, std::nullopt));
  auto found = group::group_named(*c.core, "team");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "g-p");
}

// A stored group whose text gives a key twice does not read, whichever value the key repeats:
// the look-up by name passes over it, and a write over it is refused as over a changed record.
TEST(GroupOps, AStoredGroupThatGivesAKeyTwiceDoesNotRead) {
  const Group g{.id = "g-1", .name = "Team", .members = {{"p", "ada"}}, .updated_ms = 1};
  const std::string text = json::dump(*json::to_value(g));
  // The fragments must be exactly as the dump writes them, since they are searched for in its
  // text; the ASSERT on the position catches a mismatch.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", R"("id":"g-1")"},
      {"name", R"("name":"Team")"},
      {"members", R"("members":[{"project":"p","agent":"ada"}])"},
  };
  for (const auto& [key, member] : cases) {
    SCOPED_TRACE(key);
    GroupOpsCore c;
    ASSERT_TRUE(group::put_group(*c.core, g, std::nullopt));
    std::string twice = text;
    const std::size_t at = twice.find(member);
    ASSERT_NE(at, std::string::npos) << text;
    // Puts a copy of the member in front of itself, so "id":"g-1" becomes "id":"g-1","id":"g-1".
    // Both values agree, so the repeated key is the only thing that can make the reading fail.
    twice.insert(at, member + ",");
    // Changes the database directly, because put_group writes from a Group, which cannot hold a
    // key twice. The core's own folder has just this one group record, so the kind is enough to
    // select it, and the text has no single quote that would end the SQL string early.
    ASSERT_EQ(vok_test::run_sql(c.folder->dir / "meta.db",
                                "UPDATE records SET json='" + twice + "' WHERE kind='group'"),
              "");
    const auto found = group::group_named(*c.core, "team");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found);
    Group newer = g;
    newer.members.push_back({"p", "bo"});
    // `g` is exactly what was stored at first, so the expected record would match if the stored
    // text still read.
    const auto refused = group::put_group(*c.core, newer, g);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the group `Team` changed meanwhile; ask again");
  }
}

TEST(GroupOps, AWriteOverAChangedRecordIsRefused) {
  GroupOpsCore c;
  Group g{.id = "g-1", .name = "Team", .members = {{"p", "ada"}, {"p", "bo"}}, .updated_ms = 1};
  // The third argument is the record the writer expects to find; nullopt means that none may exist
  // yet, which makes this a creation.
  ASSERT_TRUE(group::put_group(*c.core, g, std::nullopt));
  // A second creation of the same id, and an update from a stale copy, are refused.
  EXPECT_FALSE(group::put_group(*c.core, g, std::nullopt));
  Group newer = g;
  newer.members.push_back({"p", "cy"});
  newer.updated_ms = 2;
  // The stored record still equals g, so the write goes through and g becomes out of date.
  ASSERT_TRUE(group::put_group(*c.core, newer, g));
  // Built from g, it knows nothing of cy; writing it would silently drop the member that was just
  // added.
  Group stale = g;
  stale.threads["p/ada"] = "thread-1";
  auto refused = group::put_group(*c.core, stale, g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the group `Team` changed meanwhile; ask again");
  // The refused write changed nothing: cy is still there and no thread was stored.
  EXPECT_EQ(c.stored("g-1"), newer);
}

// A group has no owner: a group with a member in another project is still changed by an agent
// of this one, and every agent that lists its id follows its rules, in either project.
TEST(GroupOps, AGroupWithAMemberElsewhereIsChangedAndFollowed) {
  auto folder = std::make_shared<CoreFolder>();
  GroupOpsCore c({"*"}, folder);
  c.spawn("ada");
  c.spawn("bo");
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}}, {{"p's rule"}})));
  const std::string id = group::group_id("p", "Team");

  // A member of project q appears in the record (the person's group conversation can do that).
  Group shared = *c.stored(id);
  shared.members.push_back({"q", "zed"});
  // The record is read once more as the expected one, so the write holds only if nothing changed
  // it since the copy was taken.
  ASSERT_TRUE(group::put_group(*c.core, shared, c.stored(id)));
  // One candidate is enough because the group exists; the member of q does not stand in the way of
  // changing the rules.
  const auto changed = c.set(group_ops_request({{.name = "ada"}}, {{"changed"}}));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(c.rule_texts(id), (std::vector<std::string>{"changed"}));
  const auto after = c.rule_names_for("ada");
  EXPECT_NE(std::ranges::find(after, group::rule_set_name(id)), after.end());

  // A second core on the same folder: it has its own agents and lead but shares the stored groups
  // and rule sets with the first.
  GroupOpsCore q({"*"}, folder, "q");
  q.spawn("zed");
  // Being listed in the record did not touch zed's own list of groups, since this agent was
  // created only now. The id is added by hand, because the rules are found through that list.
  ASSERT_TRUE(group::edit_groups(*q.core, "zed", [&](auto& g) { g.push_back(id); }));
  const auto zed = q.rule_names_for("zed");
  EXPECT_NE(std::ranges::find(zed, group::rule_set_name(id)), zed.end());
}

TEST(GroupOps, WritesAreAnnounced) {
  GroupOpsCore c;
  c.spawn("ada");
  c.spawn("bo");
  // Subscribed after the two agents were created, so their creation is not in the feed and the
  // agent events seen below come from joining the group.
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.set(group_ops_request({{.name = "ada"}, {.name = "bo"}})));
  std::vector<std::string> seen;
  // Takes what is already in the feed and stops at the first empty answer, without waiting. This
  // works because set_group has returned by then.
  for (auto got = feed.try_recv(); got; got = feed.try_recv()) {
    // The feed can also hold something other than an event, which is passed over; other kinds of
    // events are ignored as well.
    const auto* e = std::get_if<event::OrchEvent>(&*got);
    if (!e) continue;
    if (const auto* g = std::get_if<event::kind::Group>(&e->kind))
      seen.push_back("group " + g->group);
    if (const auto* a = std::get_if<event::kind::AgentSpawned>(&e->kind))
      seen.push_back("agent " + a->agent);
  }
  // The members joined first, the record last.
  EXPECT_EQ(seen, (std::vector<std::string>{"agent ada", "agent bo",
                                            "group " + group::group_id("p", "Team")}));
}

}  // namespace
}  // namespace vok_orchestrate::testing
