// The agent methods on an opened host whose projects have real orchestrators: the list of
// every project's agents, ending and restoring an agent, its folder, its contacts, and the
// refusals of each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "team_fixture.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing {
namespace {

namespace record = vok_orchestrate::record;

// The members of the rows of `agents` that the test reads, in the list's order.
std::vector<std::string> listed(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows)
    out.push_back(r["project_name"].get<std::string>() + "/" + r["name"].get<std::string>() + ":" +
                  r["state"].get<std::string>());
  return out;
}

TEST(HostAgents, ListsTheAgentsOfEveryProject) {
  TeamHost t;
  const std::string here = t.project();
  t.spawn(here, "ana", "Ana");
  t.spawn(here, "bo", "");
  // A second project whose orchestrator was never opened: its stored records are listed as
  // they are, and listing them opens no orchestrator.
  const auto other = vok_core::Project::create("Other", "");
  ASSERT_TRUE(t.store().projects().put(other));
  record::AgentRecord kept;
  kept.name = "cy";
  kept.project = other.id.str();
  kept.scope = other.id.str();
  kept.spec = spec::AgentSpec("cy");
  kept.state = record::AgentState::Suspended;
  ASSERT_TRUE(record::save_agent(t.store(), kept));

  auto all = call_host(*t.f.host, "agents", Json{{"all", true}});
  ASSERT_TRUE(all) << all.error().message();
  const std::string here_name = t.f.x().picture().project()->name;
  std::vector<std::string> expected{here_name + "/ana:idle", here_name + "/bo:idle",
                                    "Other/cy:suspended"};
  auto got = listed(*all);
  std::ranges::sort(got);
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected) << all->dump();
  EXPECT_EQ(t.factory->last()->project(), here);

  const Json& ana = (*all)[0]["name"] == "ana" ? (*all)[0] : (*all)[1];
  EXPECT_EQ(keys_of(ana),
            (std::vector<std::string>{"project", "project_name", "name", "title", "look", "role",
                                      "state", "asking", "running", "updated_ms", "preview",
                                      "program", "model", "description", "folder", "own_folder"}));
  EXPECT_EQ(ana["project"], here);
  EXPECT_EQ(ana["title"], "Ana");
  EXPECT_EQ(ana["role"], "writes");
  EXPECT_EQ(ana["asking"], false);
  EXPECT_EQ(ana["running"], Json::array());
  EXPECT_EQ(ana["preview"], nullptr);
  EXPECT_EQ(ana["program"], false);
  EXPECT_EQ(ana["model"], nullptr);
  EXPECT_EQ(ana["own_folder"], false);
  // The project has no folder of its own, nor has the agent.
  EXPECT_EQ(ana["folder"], nullptr);

  // A paired device reads the same list without this computer's paths.
  vok_test::TempDir site;
  ASSERT_TRUE(vok_runtime::workspace::set_workspace(t.store(), here, site.path()));
  all = call_host(*t.f.host, "agents", Json{{"all", true}});
  ASSERT_TRUE(all) << all.error().message();
  const vok_server::HostCaller phone{.via = vok_server::HostCaller::Via::server,
                                     .scope = vok_server::CallerScope::device,
                                     .owner = "web:phone",
                                     .device = "Desk \u203a Phone",
                                     .origin = {}};
  auto shared = call_host(*t.f.host, "agents", Json{{"all", true}, {"_owner", true}}, phone);
  ASSERT_TRUE(shared) << shared.error().message();
  ASSERT_EQ(shared->size(), all->size());
  for (std::size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ((*shared)[i]["folder"], nullptr) << (*shared)[i];
    Json same = (*shared)[i];
    same["folder"] = (*all)[i]["folder"];
    EXPECT_EQ(same, (*all)[i]);
  }

  // Only "all": true is this method; any other form is no method here.
  for (const Json& params : {Json::object(), Json{{"all", "true"}}, Json{{"all", false}},
                             Json{{"all", 1}}, Json::array()})
    EXPECT_EQ(answer_of(*t.f.host, "agents", params), "unknown method `agents`") << params;
}

// An open project's agents are listed as its orchestrator keeps their tasks: whether one is
// asked a question, and the title of its latest conversation, follow its tasks as they change.
TEST(HostAgents, AnOpenProjectsRowsFollowItsTasks) {
  TeamHost t;
  const std::string here = t.project();
  t.spawn(here, "ana", "Ana");
  const auto core = t.factory->last();
  const auto ana_row = [&] {
    auto all = call_host(*t.f.host, "agents", Json{{"all", true}});
    EXPECT_TRUE(all) << all.error().message();
    for (const Json& row : all.value_or(Json::array()))
      if (row["name"] == "ana") return row;
    ADD_FAILURE() << "ana is not listed";
    return Json();
  };
  const auto ana = t.orchestrator(here)->team().agent("ana");
  ASSERT_TRUE(ana);
  auto chat = vok_runtime::session::SessionRecord::empty(vok_core::SessionId::create(),
                                                         vok_core::ProjectId(ana->scope),
                                                         vok_runtime::session::CarryPolicy{}, "");
  chat.turn_count = 1;
  chat.title = "New chat";
  ASSERT_TRUE(t.store().sessions().put(chat.id.str(), ana->scope, *vok_core::json::to_value(chat)));
  EXPECT_EQ(ana_row()["preview"], "New chat");

  // The person's first request in that conversation names it, also once its task has ended.
  record::TaskRecord first = asking_task(core, "t-first", "ana");
  first.origin = record::Origin::external();
  first.objective = "  Plan the launch\nwith the dates";
  first.thread = chat.id.str();
  first.state = record::TaskState::Done;
  first.finished_ms = 2;
  ASSERT_TRUE(record::save_task(t.store(), first));
  ASSERT_TRUE(core->tasks().add_task(first));
  record::TaskRecord later = first;
  later.id = "t-later";
  later.objective = "Something else";
  later.created_ms = 5;
  ASSERT_TRUE(record::save_task(t.store(), later));
  ASSERT_TRUE(core->tasks().add_task(later));
  EXPECT_EQ(ana_row()["preview"], "Plan the launch");
  // Moved to another conversation, the next request names it.
  ASSERT_TRUE(core->tasks().update_task("t-first", [](record::TaskRecord& r) { r.thread = "x"; }));
  EXPECT_EQ(ana_row()["preview"], "Something else");

  EXPECT_EQ(ana_row()["asking"], false);
  AskingTask asking(core, "t-ask", "ana");
  EXPECT_EQ(ana_row()["asking"], true);
  ASSERT_TRUE(t.orchestrator(here)->team().answer_question(
      "t-ask", asking.question, vok_runtime::approval::ApprovalDecision::AllowOnce));
  EXPECT_EQ(asking.join(), vok_runtime::approval::ApprovalDecision::AllowOnce);
  EXPECT_EQ(ana_row()["asking"], false);
}

// An agent of a project not opened since a restart is shown as the project's start will
// settle it: a task whose process is gone no longer runs; one a live process holds still does.
TEST(HostAgents, AnAgentOfAProjectNotOpenedShowsWhatRecoveryMakesOfIt) {
  TeamHost t;
  const auto other = vok_core::Project::create("Other", "");
  ASSERT_TRUE(t.store().projects().put(other));
  const auto task_of = [&](std::string id, std::optional<std::uint32_t> pid,
                           std::optional<std::uint64_t> start) {
    record::TaskRecord task;
    task.id = std::move(id);
    task.project = other.id.str();
    task.owner = "cy";
    task.objective = "write";
    task.origin = record::Origin::external();
    task.state = record::TaskState::Running;
    task.created_ms = 1;
    task.pid = pid;
    task.pid_start = start;
    task.execution_owner = "an-earlier-run";
    EXPECT_TRUE(record::save_task(t.store(), task));
  };
  task_of("t-dead", 0x7fffffff, 1);
  task_of("t-live", static_cast<std::uint32_t>(::getpid()), vok_runtime::process::own_start());
  for (const auto& [name, running] :
       {std::pair<std::string, std::string>{"cy", "t-dead"}, {"dee", "t-live"}}) {
    record::AgentRecord kept;
    kept.name = name;
    kept.project = other.id.str();
    kept.scope = other.id.str();
    kept.spec = spec::AgentSpec(name);
    kept.state = record::AgentState::Running;
    kept.running = {running};
    kept.current_task = running;
    ASSERT_TRUE(record::save_agent(t.store(), kept));
  }
  auto all = call_host(*t.f.host, "agents", Json{{"all", true}});
  ASSERT_TRUE(all) << all.error().message();
  std::map<std::string, Json> by_name;
  for (const Json& row : *all) by_name[row["name"]] = row;
  EXPECT_EQ(by_name["cy"]["state"], "idle") << by_name["cy"];
  EXPECT_EQ(by_name["cy"]["running"], Json::array());
  EXPECT_EQ(by_name["dee"]["state"], "running") << by_name["dee"];
  EXPECT_EQ(by_name["dee"]["running"], Json::array({"t-live"}));
}

TEST(HostAgents, EndsAndRestoresAnAgent) {
  TeamHost t;
  const std::string here = t.project();
  t.spawn(here, "ana", "Ana");
  const Json who{{"project", here}, {"agent", "ana"}};

  EXPECT_EQ(answer_of(*t.f.host, "agent_end", who), "{}");
  EXPECT_EQ(t.orchestrator(here)->team().agent("ana")->state, record::AgentState::Terminated);
  // An ended agent is listed no more.
  EXPECT_EQ(*call_host(*t.f.host, "agents", Json{{"all", true}}), Json::array());

  EXPECT_EQ(answer_of(*t.f.host, "agent_restore", who), "{}");
  const auto restored = t.orchestrator(here)->team().agent("ana");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->state, record::AgentState::Idle);
  EXPECT_EQ(restored->spec.title, "Ana");  // made again with the settings it last had

  const auto child =
      vok_core::Project::create("inner", "").with_parent(t.f.x().picture().project()->id);
  ASSERT_TRUE(t.store().projects().put(child));
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } refusals[] = {
      {"agent_restore", Json{{"project", here}, {"agent", "zed"}},
       "no agent `zed` in `" + here + "`"},
      {"agent_end", Json{{"project", here}, {"agent", "zed"}}, ""},
      {"agent_end", Json{{"project", "nope"}, {"agent", "ana"}}, "there is no project `nope` here"},
      {"agent_restore", Json::object(), "there is no project `` here"},
      {"agent_end", Json{{"project", child.id.str()}, {"agent", "ana"}},
       "there is no project `" + child.id.str() + "` here"},
      {"agent_restore", Json{{"project", child.id.str()}, {"agent", "ana"}},
       "there is no project `" + child.id.str() + "` here"},
  };
  for (const Case& c : refusals) {
    auto r = call_host(*t.f.host, c.method, c.params);
    ASSERT_FALSE(r) << c.method << c.params.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.method << c.params;
    }
  }
}

// An agent works in the project's folder until it is given one of its own (its own project's
// workspace, which the project and the other agents do not share), and back.
TEST(HostAgents, AnAgentWorksInItsProjectsFolderOrInOneOfItsOwn) {
  TeamHost t;
  const std::string here = t.project();
  t.spawn(here, "ana", "Ana");
  t.spawn(here, "bo", "Bo");
  const std::string folder = vok_runtime::workspace::workspace_dir(t.store(), here)->string();
  const Json shared{{"folder", folder}, {"own_folder", false}};
  for (const Json& params : {Json{{"project", here}, {"agent", "ana"}},
                             Json{{"project", here}, {"agent", "ana"}, {"path", nullptr}}}) {
    auto r = call_host(*t.f.host, "agent_folder", params);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, shared) << params;
  }
  // The row of each agent in "agents" says where it works when that is a folder of its own or
  // of its project; the project has none here.
  const Json none{{"folder", nullptr}, {"own_folder", false}};
  const auto row_of = [&](std::string_view name) {
    const Json rows = VOK_MUST(call_host(*t.f.host, "agents", Json{{"all", true}}));
    for (const Json& row : rows)
      if (row["name"] == name)
        return Json{{"folder", row["folder"]}, {"own_folder", row["own_folder"]}};
    return Json();
  };
  EXPECT_EQ(row_of("ana"), none);

  vok_test::TempDir own;
  std::filesystem::create_directories(own / "site");
  const std::string site = std::filesystem::canonical(own / "site").string();
  const Json apart{{"folder", site}, {"own_folder", true}};
  // A path through ".." is kept in its canonical form.
  EXPECT_EQ(VOK_MUST(call_host(*t.f.host, "agent_folder",
                               Json{{"project", here},
                                    {"agent", "ana"},
                                    {"path", (own / "site" / ".." / "site").string()}})),
            apart);
  EXPECT_EQ(row_of("ana"), apart);
  EXPECT_EQ(row_of("bo"), none);
  EXPECT_EQ(vok_runtime::workspace::workspace_dir(t.store(), here)->string(), folder);

  const auto child =
      vok_core::Project::create("inner", "").with_parent(t.f.x().picture().project()->id);
  ASSERT_TRUE(t.store().projects().put(child));
  struct Case {
    Json params;
    std::string error;
  } refusals[] = {
      {Json{{"project", here}, {"agent", "ana"}, {"path", "work/site"}},
       "give the folder's full path, starting with /"},
      {Json{{"project", here}, {"agent", "ana"}, {"path", 7}},
       "the folder is a path, or null for the project's"},
      {Json{{"project", here}, {"agent", "zed"}}, "no agent `zed` in `" + here + "`"},
      {Json{{"project", here}, {"agent", "ana"}, {"path", (own / "missing").string()}},
       (own / "missing").string() + " is not a folder"},
      {Json{{"project", child.id.str()}, {"agent", "ana"}},
       "there is no project `" + child.id.str() + "` here"},
  };
  for (const Case& c : refusals) {
    auto r = call_host(*t.f.host, "agent_folder", c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.params;
  }
  // A refused change leaves the folder it had.
  EXPECT_EQ(row_of("ana"), apart);

  // Back to the project's folder.
  EXPECT_EQ(VOK_MUST(call_host(*t.f.host, "agent_folder",
                               Json{{"project", here}, {"agent", "ana"}, {"path", nullptr}})),
            shared);
  EXPECT_EQ(row_of("ana"), none);
}

TEST(HostAgents, ContactsOfAProjectChildProjectsIncluded) {
  TeamHost t;
  const auto child =
      vok_core::Project::create("inner", "").with_parent(t.f.x().picture().project()->id);
  ASSERT_TRUE(t.store().projects().put(child));
  for (const char* name : {"bo", "ana"}) {
    record::AgentRecord a;
    a.name = name;
    a.project = child.id.str();
    a.scope = child.id.str();
    a.spec = spec::AgentSpec(name);
    a.spec.role = "helps";
    a.spec.title = name == std::string("ana") ? "Ana" : "";
    a.created_ms = 5;
    a.updated_ms = 6;
    ASSERT_TRUE(record::save_agent(t.store(), a));
  }
  EXPECT_EQ(answer_of(*t.f.host, "agent_contacts", Json{{"project", child.id.str()}}),
            R"([{"name":"ana","title":"Ana","role":"helps","state":"idle","created_ms":5,)"
            R"("updated_ms":6},{"name":"bo","role":"helps","state":"idle","created_ms":5,)"
            R"("updated_ms":6}])");
  EXPECT_EQ(answer_of(*t.f.host, "agent_contacts", Json{{"project", t.project()}}), "[]");
  EXPECT_EQ(answer_of(*t.f.host, "agent_contacts", Json{{"project", "nope"}}),
            "there is no project `nope` here");
}

// Every agent of every project, latest change first: whether an unfinished task of its waits
// for the person's answer, the title of its latest conversation, whether it runs on an agent
// program, its spec's model, and its folder, its own or its project's; an ended agent is not
// listed.
TEST(HostAgents, AnAgentsRowSaysWhatItAsksWhereItTalksAndWhereItWorks) {
  TeamHost t;
  vok_test::TempDir folders;
  auto other = vok_core::Project::create("Other", "");
  other.workspace = (folders.path() / "other").string();
  ASSERT_TRUE(t.store().projects().put(other));
  const std::string id = other.id.str();
  auto own = vok_core::Project::create("dee", "").with_parent(other.id);
  own.workspace = (folders.path() / "dee").string();
  ASSERT_TRUE(t.store().projects().put(own));
  const auto agent = [&](std::string name, std::string scope, std::uint64_t updated,
                         record::AgentState state, std::optional<std::string> model) {
    record::AgentRecord a;
    a.name = std::move(name);
    a.project = id;
    a.scope = std::move(scope);
    a.spec = spec::AgentSpec(a.name);
    a.spec.model = std::move(model);
    a.state = state;
    a.created_ms = 1;
    a.updated_ms = updated;
    ASSERT_TRUE(record::save_agent(t.store(), a));
  };
  agent("dee", own.id.str(), 300, record::AgentState::Idle, "agent:claude:sonnet");
  agent("cy", id + "-cy", 100, record::AgentState::Suspended, std::nullopt);
  agent("eve", id + "-eve", 900, record::AgentState::Terminated, std::nullopt);
  const auto task = [&](std::string task_id, std::string owner, record::TaskState state,
                        std::optional<vok_runtime::approval::ApprovalDecision> answer) {
    record::TaskRecord r;
    r.id = std::move(task_id);
    r.project = id;
    r.owner = std::move(owner);
    r.objective = "Tidy";
    r.origin = record::Origin::external();
    r.state = state;
    r.created_ms = 1;
    if (answer != std::optional<vok_runtime::approval::ApprovalDecision>(
                      vok_runtime::approval::ApprovalDecision::Deny)) {
      r.question = record::Question{
          .id = "q-00000001", .request = write_notes_request(), .asked_ms = 1, .answer = answer};
    }
    return r;
  };
  using vok_runtime::approval::ApprovalDecision;
  // cy's paused task waits for an answer; dee's questions were answered, or their task ended.
  ASSERT_TRUE(
      record::save_task(t.store(), task("t-1", "cy", record::TaskState::Suspended, std::nullopt)));
  ASSERT_TRUE(record::save_task(
      t.store(), task("t-2", "dee", record::TaskState::Waiting, ApprovalDecision::AllowOnce)));
  ASSERT_TRUE(
      record::save_task(t.store(), task("t-3", "dee", record::TaskState::Done, std::nullopt)));
  // dee's latest conversation, named by the first request the person made in it.
  auto chat = vok_runtime::session::SessionRecord::empty(vok_core::SessionId::create(), own.id,
                                                         vok_runtime::session::CarryPolicy{}, "");
  chat.turn_count = 1;
  chat.title = "New chat";
  ASSERT_TRUE(
      t.store().sessions().put(chat.id.str(), own.id.str(), *vok_core::json::to_value(chat)));
  record::TaskRecord asked = task("t-4", "dee", record::TaskState::Done, ApprovalDecision::Deny);
  asked.objective = "  Plan the launch\nwith the dates";
  asked.thread = chat.id.str();
  ASSERT_TRUE(record::save_task(t.store(), asked));

  auto all = call_host(*t.f.host, "agents", Json{{"all", true}});
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2U) << all->dump();
  const Json& dee = (*all)[0];
  const Json& cy = (*all)[1];
  EXPECT_EQ(cy["name"], "cy");
  EXPECT_EQ(cy["asking"], true);
  EXPECT_EQ(cy["preview"], nullptr);
  EXPECT_EQ(cy["program"], false);
  EXPECT_EQ(cy["model"], nullptr);
  EXPECT_EQ(cy["folder"], other.workspace);
  EXPECT_EQ(cy["own_folder"], false);
  EXPECT_EQ(dee["name"], "dee");
  EXPECT_EQ(dee["asking"], false);
  EXPECT_EQ(dee["preview"], "Plan the launch");
  EXPECT_EQ(dee["program"], true);
  EXPECT_EQ(dee["model"], "agent:claude:sonnet");
  EXPECT_EQ(dee["folder"], own.workspace);
  EXPECT_EQ(dee["own_folder"], true);
}

}  // namespace
}  // namespace vok_host::testing
