// Group conversations on an opened host whose projects have real orchestrators, answered by the
// scripted mock model (the router's) and a model that answers as each member: making,
// changing and deleting groups with their refusals, a message handed from one
// member to the next, the router's choice and its fall-back when the router is silent, a member
// that never answers bounded and stopped, a member's task that ends without saying why, and a
// rename beside a delivery's write.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../../src/groups.hpp"
#include "../../src/roles.hpp"
#include "host_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_model/provider.hpp"
#include "vok_orchestrate/admit/records.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/record/task_state.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_runtime/router/router.hpp"
#include "vok_sdk/parts.hpp"

namespace vok_host::testing {
namespace {

// The projects get the real orchestrator; the files tool is on, so a task's change asks.
void with_orchestrators(vok_interact::interaction::App& app, const std::filesystem::path&) {
  app.builder = std::move(*app.builder).features({.files = true});
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

// The model of the members' turns: each call answers as the first rule whose marker the
// request's last user message holds ("Alice (you)" for alice's turns), else "ok".
class ByMember final : public vok_model::Provider {
 public:
  struct Rule {
    std::string marker;
    std::string text;
    bool asks = false;  // writes notes.md, which asks the person
  };
  explicit ByMember(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message> messages,
                                                    std::span<const vok_model::ToolDef>,
                                                    const CancelToken&) const override {
    std::string last;
    for (const auto& m : messages)
      if (m.role == vok_model::Role::User) last = m.content;
    vok_model::Completion out;
    out.text = "ok";
    for (const Rule& r : rules_)
      if (last.find(r.marker) != std::string::npos) {
        out.text = r.text;
        if (r.asks)
          out.tool_calls.push_back(
              vok_model::ToolCall{.id = "call_1",
                                  .name = "files.write",
                                  .arguments = Json{{"path", "notes.md"}, {"text", "x\n"}}});
        break;
      }
    return out;
  }
  std::string describe() const override { return "members' model"; }
  std::string model_id() const override { return "by-member"; }

 private:
  std::vector<Rule> rules_;
};

// What a silent router's calls did: how many began and how many have returned.
struct RouterCalls {
  std::mutex mutex;
  std::condition_variable changed;
  int began = 0;
  int returned = 0;
  void count(int RouterCalls::*which) {
    std::lock_guard lock(mutex);
    ++(this->*which);
    changed.notify_all();
  }
  void wait_began() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return began > 0; });
  }
  int returned_now() {
    std::lock_guard lock(mutex);
    return returned;
  }
};

// A model whose every conversation answers naming bob, but whose lane "group-router" (the
// conversation "agent/group-router") never answers before it is cancelled.
class SilentRouterLane final : public vok_model::Provider {
 public:
  explicit SilentRouterLane(bool silent = false, std::shared_ptr<RouterCalls> calls = nullptr)
      : silent_(silent), calls_(std::move(calls)) {}
  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::SharedProvider> for_conversation(
      std::string_view conversation) const override {
    if (conversation == "agent/group-router")
      return std::make_shared<SilentRouterLane>(true, calls_);
    return vok_model::SharedProvider();
  }
  vok_model::Result<vok_model::Completion> complete(std::string_view,
                                                    std::span<const vok_model::Message>,
                                                    std::span<const vok_model::ToolDef>,
                                                    const CancelToken& cancel) const override {
    if (silent_) {
      if (calls_) calls_->count(&RouterCalls::began);
      cancel.sleep_for(std::chrono::hours(1));
      if (calls_) calls_->count(&RouterCalls::returned);
      return std::unexpected(vok_model::ProviderError(
          vok_model::ProviderError::Api{.provider = "silent", .detail = "cancelled"}));
    }
    vok_model::Completion out;
    out.text = "@Bob";
    return out;
  }
  std::string describe() const override { return "silent router"; }
  std::string model_id() const override { return "silent-router"; }

 private:
  bool silent_;
  std::shared_ptr<RouterCalls> calls_;
};

// A host whose projects have real orchestrators, over the mock model answering `steps` in
// order until `answer_by` gives the members' model.
struct GroupHost {
  explicit GroupHost(std::initializer_list<std::string> steps) : f(steps, {}, with_orchestrators) {}
  HostFixture f;
  // The members' turns answer as `rules` say.
  void answer_by(std::vector<ByMember::Rule> rules) {
    context(*f.host).agents().facade().parts().current->set(
        vok_runtime::router::ModelRouter(std::make_shared<ByMember>(std::move(rules))));
  }

  std::string project() { return f.x().picture().project()->id.str(); }
  GroupDesk& desk() { return context(*f.host).groups(); }
  void spawn(const std::string& name, const std::string& title) {
    auto o = context(*f.host).agents().roles(project());
    ASSERT_TRUE(o) << o.error().message();
    vok_orchestrate::spec::AgentSpec s(name);
    s.title = title;
    s.role = "reviews files";
    auto made = o->team().spawn(std::move(s));
    ASSERT_TRUE(made) << made.error().message();
  }
  Json member(const std::string& agent) { return Json{{"project", project()}, {"agent", agent}}; }
  // A group of alice and bob; its id.
  std::string make_group() {
    spawn("alice", "Alice");
    spawn("bob", "Bob");
    auto made = call_host(
        *f.host, "group_create",
        Json{{"name", "Reviewers"}, {"members", Json::array({member("alice"), member("bob")})}});
    EXPECT_TRUE(made) << made.error().chain();
    return made ? (*made)["id"].get<std::string>() : "";
  }
  Json messages(const std::string& id) {
    auto m = call_host(*f.host, "group_messages", Json{{"id", id}});
    EXPECT_TRUE(m) << m.error().chain();
    return m ? *m : Json();
  }
  // Waits until `done` holds for the group's "group_messages" answer, re-read on every event.
  Json wait_messages(Subscriber& sub, const std::string& id,
                     const std::function<bool(const Json&)>& done) {
    Json last;
    sub.wait([&](const std::vector<Json>&) {
      last = messages(id);
      return done(last);
    });
    return last;
  }
};

std::size_t from_count(const Json& answer, const std::string& agent) {
  std::size_t n = 0;
  for (const Json& m : answer["messages"])
    if (m["from"].is_object() && m["from"]["agent"] == agent) ++n;
  return n;
}

TEST(HostGroups, MakeChangeAndDeleteAGroupWithTheirRefusals) {
  GroupHost g({});
  g.spawn("alice", "Alice");
  g.spawn("bob", "Bob");
  g.spawn("cara", "");
  ASSERT_TRUE(
      context(*g.f.host).agents().roles(g.project()).value().team().control().terminate("cara"));
  EXPECT_EQ(answer_of(*g.f.host, "groups"), "[]");

  struct Case {
    Json params;
    std::string error;
  };
  const Json alice = g.member("alice");
  const Json bob = g.member("bob");
  for (const Case& c : std::vector<Case>{
           {Json{{"name", "R"}}, "members is a list of {project, agent}"},
           {Json{{"name", " "}, {"members", 3}}, "a group needs a name"},
           {Json{{"name", "R"}, {"members", Json::array({alice, alice})}},
            "a group needs two or more live agents"},
           {Json{{"name", "R"}, {"members", Json::array({alice, bob, g.member("cara")})}},
            "a group needs two or more live agents"},
           {Json{{"name", "R"}, {"members", Json::array({alice, Json{{"agent", "bob"}}})}},
            "members is a list of {project, agent}"},
       })
    EXPECT_EQ(answer_of(*g.f.host, "group_create", c.params), c.error) << c.params.dump();

  Subscriber sub(*g.f.host);
  auto made =
      call_host(*g.f.host, "group_create",
                Json{{"name", " Reviewers "}, {"members", Json::array({alice, bob, alice})}});
  ASSERT_TRUE(made) << made.error().chain();
  const std::string id = (*made)["id"];
  EXPECT_TRUE(id.starts_with("g-")) << id;
  EXPECT_EQ((*made)["name"], "Reviewers");
  EXPECT_EQ((*made)["members"], Json::array({alice, bob}));
  EXPECT_FALSE(made->contains("last"));
  EXPECT_EQ(keys_of(*made), (std::vector<std::string>{"id", "name", "members", "updated_ms"}));

  EXPECT_EQ(answer_of(*g.f.host, "group_update", Json{{"id", id}, {"name", 42}}),
            "a group needs a name");
  auto renamed = call_host(*g.f.host, "group_update", Json{{"id", id}, {"name", "Pair"}});
  ASSERT_TRUE(renamed) << renamed.error().chain();
  EXPECT_EQ((*renamed)["name"], "Pair");
  EXPECT_EQ((*renamed)["updated_ms"], (*made)["updated_ms"]);
  sub.wait([&](const std::vector<Json>& seen) {
    return std::ranges::any_of(seen, [&](const Json& e) {
      return e.value("kind", "") == "ext" && e.value("name", "") == "vok:group" &&
             e["payload"] == Json{{"id", id}};
    });
  });
  auto listed = call_host(*g.f.host, "groups");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ((*listed)[0]["name"], "Pair");

  EXPECT_EQ(answer_of(*g.f.host, "group_send", Json{{"id", "g-none"}, {"text", "  "}}),
            "a message needs text");
  EXPECT_EQ(answer_of(*g.f.host, "group_messages", Json{{"id", "g-none"}}),
            "there is no group `g-none`");
  EXPECT_EQ(answer_of(*g.f.host, "group_delete", Json{{"id", id}}), "{}");
  EXPECT_EQ(answer_of(*g.f.host, "group_messages", Json{{"id", id}}),
            "there is no group `" + id + "`");
  EXPECT_EQ(answer_of(*g.f.host, "groups"), "[]");
}

// A group agents made lives in its members' specs: a member added by "group_update" takes the
// group into its spec, as a member it drops loses it; a group the person made has no members
// in specs, and an update puts none there.
TEST(HostGroups, AnUpdateKeepsAGroupInTheSpecsOfExactlyItsMembers) {
  GroupHost g({});
  const std::string id = g.make_group();
  g.spawn("dan", "Dan");
  auto team = [&]() -> vok_orchestrate::TeamRole& {
    return context(*g.f.host).agents().roles(g.project()).value().team();
  };
  const auto groups_of = [&](const std::string& agent) {
    return team().agent(agent).value().spec.groups;
  };
  // Made by the person: an update adds no spec membership.
  ASSERT_TRUE(call_host(
      *g.f.host, "group_update",
      Json{{"id", id},
           {"members", Json::array({g.member("alice"), g.member("bob"), g.member("dan")})}}));
  EXPECT_TRUE(groups_of("dan").empty());
  // Made by agents (its members carry it in their specs, as groups.set leaves them).
  ASSERT_TRUE(team().control().join_group(id, {"alice", "bob"}));
  ASSERT_TRUE(
      call_host(*g.f.host, "group_update",
                Json{{"id", id}, {"members", Json::array({g.member("alice"), g.member("bob")})}}));
  auto changed =
      call_host(*g.f.host, "group_update",
                Json{{"id", id}, {"members", Json::array({g.member("alice"), g.member("dan")})}});
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(groups_of("alice"), std::vector<std::string>{id});
  EXPECT_EQ(groups_of("dan"), std::vector<std::string>{id});
  EXPECT_TRUE(groups_of("bob").empty());
}

TEST(HostGroups, AMentionedMemberAnswersAndHandsOnToTheNext) {
  GroupHost g({});
  g.answer_by({{.marker = "Alice (you)", .text = "The files match. @Bob please check the dates."},
               {.marker = "Bob (you)", .text = "The dates agree."}});
  const std::string id = g.make_group();
  Subscriber sub(*g.f.host);
  auto sent =
      call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "@alice compare these files"}});
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ((*sent)["by"], "mention");
  EXPECT_EQ((*sent)["to"], Json::array({g.member("alice")}));
  EXPECT_EQ((*sent)["message"]["text"], "@alice compare these files");
  EXPECT_TRUE((*sent)["message"]["from"].is_null());

  const Json seen = g.wait_messages(
      sub, id, [&](const Json& m) { return from_count(m, "bob") == 1 && m["working"].empty(); });
  const Json& all = seen["messages"];
  ASSERT_EQ(all.size(), 3U) << all.dump();
  EXPECT_EQ(all[1]["from"], g.member("alice"));
  EXPECT_EQ(all[1]["text"], "The files match. @Bob please check the dates.");
  EXPECT_EQ(all[2]["from"], g.member("bob"));
  EXPECT_EQ(all[2]["text"], "The dates agree.");
  EXPECT_FALSE(all[2].contains("failed"));

  // Each member got a thread of its own, and its cursor covers what it was shown.
  const Group stored = g.desk().records().get(id).value();
  EXPECT_EQ(stored.threads.size(), 2U);
  EXPECT_EQ(stored.cursors.at(g.project() + "/bob"), all[1]["id"].get<std::string>());
  auto row = call_host(*g.f.host, "groups");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0]["last"], (Json{{"from", g.member("bob")}, {"text", "The dates agree."}}));

  // A message bob's work posts later into his group thread shows on the channel; a blank one
  // does not, nor one into a conversation that is no member's group thread.
  const std::string bobs = stored.threads.at(g.project() + "/bob");
  g.desk().posted(bobs, "  ", true);
  g.desk().posted("s-elsewhere", "not for the group", true);
  g.desk().posted(bobs, " The dates were off after all. ", false);
  // The group's own thread stores it, and tells the channel.
  const Json after =
      g.wait_messages(sub, id, [](const Json& m) { return m["messages"].size() >= 4; })["messages"];
  ASSERT_EQ(after.size(), 4U) << after.dump();
  EXPECT_EQ(after[3]["from"], g.member("bob"));
  EXPECT_EQ(after[3]["text"], "The dates were off after all.");
  EXPECT_EQ(after[3]["failed"], true);

  // Each member's answer was a turn of its group thread, not admitted work: nothing was
  // submitted, and both tasks are chat turns (which keep the work-later tool and scheduling).
  const auto records = g.f.x().engine->store()->records();
  const auto submitted = records.list(vok_orchestrate::admission::kSubmissionKind, std::nullopt);
  ASSERT_TRUE(submitted) << submitted.error().message();
  EXPECT_TRUE(submitted->empty());
  const auto tasks = records.list(vok_orchestrate::record::kTaskKind, std::nullopt);
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 2U);
  for (const auto& value : *tasks) {
    const auto task = vok_core::json::from_value<vok_orchestrate::record::TaskRecord>(value);
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_TRUE(task->group_turn) << task->id;
    EXPECT_FALSE(task->submission) << task->id;
    EXPECT_TRUE(task->is_chat_turn()) << task->id;
  }
}

// Two members that keep naming each other are asked again and again until the delivery has
// its six answers; a delivery queued behind it runs after that.
TEST(HostGroups, MembersNamingEachOtherAnswerUntilSixAnswers) {
  GroupHost g({});
  g.answer_by({{.marker = "Alice (you)", .text = "Over to you @Bob."},
               {.marker = "Bob (you)", .text = "Back to you @Alice."}});
  const std::string id = g.make_group();
  g.spawn("cara", "Cara");
  ASSERT_TRUE(call_host(
      *g.f.host, "group_update",
      Json{{"id", id},
           {"members", Json::array({g.member("alice"), g.member("bob"), g.member("cara")})}}));
  Subscriber sub(*g.f.host);
  ASSERT_TRUE(call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "@alice start"}}));
  g.desk().deliver(id, {Member{.project = g.project(), .agent = "cara"}});
  const Json seen = g.wait_messages(
      sub, id, [&](const Json& m) { return from_count(m, "cara") == 1 && m["working"].empty(); });
  const Json& all = seen["messages"];
  ASSERT_EQ(all.size(), 8U) << all.dump();
  for (std::size_t i = 1; i <= 6; ++i)
    EXPECT_EQ(all[i]["from"], g.member(i % 2 == 1 ? "alice" : "bob")) << i;
  EXPECT_EQ(all[6]["text"], "Back to you @Alice.");
  EXPECT_EQ(all[7]["from"], g.member("cara"));
}

TEST(HostGroups, TheRoutersChoiceAndItsFallBackWhenSilent) {
  // The router model's reply names bob; then, with the router silent, the fall-back picks the
  // member who spoke last.
  GroupHost g({step("bob"), step("Here is my view."), step("again")});
  const std::string id = g.make_group();
  Subscriber sub(*g.f.host);
  auto routed = call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "who knows this?"}});
  ASSERT_TRUE(routed) << routed.error().chain();
  EXPECT_EQ((*routed)["by"], "router");
  EXPECT_EQ((*routed)["to"], Json::array({g.member("bob")}));
  g.wait_messages(sub, id, [&](const Json& m) { return from_count(m, "bob") == 1; });

  // The router is asked on the project orchestrator's lane "group-router", which is silent
  // now: the send falls back, though the model answers "@Bob" anywhere else.
  g.desk().set_limits({.router = std::chrono::milliseconds(50)});
  context(*g.f.host).agents().facade().parts().current->set(
      vok_runtime::router::ModelRouter(std::make_shared<SilentRouterLane>()));
  auto fallback = call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "and now?"}});
  ASSERT_TRUE(fallback) << fallback.error().chain();
  EXPECT_EQ((*fallback)["by"], "fallback");
  EXPECT_EQ((*fallback)["to"], Json::array({g.member("bob")}));
}

// A member whose task waits on the person keeps the delivery waiting for it ("working" names
// it): nothing here cancels a member's turn, and no method stops a delivery.
TEST(HostGroups, ADeliveryWaitsForAMemberThatAsksThePerson) {
  GroupHost g({});
  g.answer_by({{.marker = "Alice (you)", .text = "", .asks = true},
               {.marker = "Bob (you)", .text = "My part is done."}});
  const std::string id = g.make_group();
  Subscriber sub(*g.f.host);
  EXPECT_EQ(answer_of(*g.f.host, "group_stop", Json{{"id", id}}), "unknown method `group_stop`");
  auto sent = call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "@bob and @alice, go"}});
  ASSERT_TRUE(sent) << sent.error().chain();
  g.wait_messages(sub, id, [&](const Json& m) {
    return from_count(m, "bob") == 1 && m["working"] == Json::array({g.member("alice")});
  });
}

// A post into a member's group thread waits in the group's order behind the running delivery:
// the forwarder that hands it on never waits, and nothing is stored while the delivery runs.
TEST(HostGroups, APostIntoAMembersThreadWaitsBehindTheRunningDelivery) {
  GroupHost g({});
  g.answer_by({{.marker = "Alice (you)", .text = "", .asks = true}});
  const std::string id = g.make_group();
  Subscriber sub(*g.f.host);
  ASSERT_TRUE(call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "@alice go"}}));
  std::string alices;
  sub.wait([&](const std::vector<Json>&) {
    auto stored = g.desk().records().get(id);
    if (!stored) return false;
    const auto it = stored->threads.find(g.project() + "/alice");
    if (it == stored->threads.end()) return false;
    alices = it->second;
    return g.messages(id)["working"] == Json::array({g.member("alice")});
  });
  ASSERT_FALSE(alices.empty());
  g.desk().posted(alices, "A note from my work.", true);
  const Json now = g.messages(id);
  EXPECT_EQ(from_count(now, "alice"), 0U) << now.dump();
  EXPECT_EQ(now["working"], Json::array({g.member("alice")}));
}

TEST(HostGroups, ARenameDuringADeliverysWriteIsKept) {
  GroupHost g({});
  const std::string id = g.make_group();
  // While the delivery's write of a cursor is under way, the person renames the group; the
  // rename is given time to land in between, and both changes stay.
  std::mutex mutex;
  std::condition_variable done;
  bool renamed = false;
  std::thread rename;
  auto written = g.desk().records().edit(id, [&](Group& group) -> Status {
    rename = std::thread([&] {
      EXPECT_TRUE(call_host(*g.f.host, "group_update", Json{{"id", id}, {"name", "Pair"}}));
      std::lock_guard lock(mutex);
      renamed = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    // A writer that waits for this write cannot land meanwhile; one that does not would.
    done.wait_for(lock, std::chrono::milliseconds(300), [&] { return renamed; });
    group.cursors[g.project() + "/alice"] = "m-1";
    return {};
  });
  ASSERT_TRUE(written) << written.error().chain();
  rename.join();
  const Group stored = g.desk().records().get(id).value();
  EXPECT_EQ(stored.name, "Pair");
  EXPECT_EQ(stored.cursors, (std::map<std::string, std::string>{{g.project() + "/alice", "m-1"}}));
}

const std::string kStopping = "the program is stopping; send this again once it has started";

// The program's stop is not the person's cancel: a delivery waiting for its member stops
// waiting, its thread ends before the stop returns, and the member's task is left as it is
// (for the next start) with no failure note on the channel. A message sent then is refused.
TEST(HostGroups, AStopEndsADeliveryAndLeavesItsMembersTask) {
  GroupHost g({});
  g.answer_by({{.marker = "Alice (you)", .text = "", .asks = true}});
  const std::string id = g.make_group();
  Subscriber sub(*g.f.host);
  ASSERT_TRUE(call_host(*g.f.host, "group_send", Json{{"id", id}, {"text", "@alice go"}}));
  // Alice's task waits on the person, and the delivery on alice.
  sub.wait([](const std::vector<Json>& seen) {
    return std::ranges::any_of(seen, [](const Json& e) {
      return e.value("kind", "") == "orch" && e["event"].value("type", "") == "asked";
    });
  });
  ASSERT_EQ(g.messages(id)["working"], Json::array({g.member("alice")}));

  EXPECT_TRUE(g.f.host->stop(30000, CancelToken::never()));
  // The delivery's thread has ended: nobody is working, and nothing was noted for alice.
  const Json after = g.messages(id);
  EXPECT_EQ(after["working"], Json::array()) << after.dump();
  EXPECT_EQ(from_count(after, "alice"), 0U) << after.dump();
  const auto tasks =
      g.f.x().engine->store()->records().list(vok_orchestrate::record::kTaskKind, std::nullopt);
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 1U);
  const auto task = vok_core::json::from_value<vok_orchestrate::record::TaskRecord>(tasks->front());
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_TRUE(vok_orchestrate::record::is_unfinished(task->state)) << tasks->front().dump();

  EXPECT_EQ(answer_of(*g.f.host, "group_send", Json{{"id", id}, {"text", "@bob and now?"}}),
            kStopping);
  EXPECT_EQ(g.messages(id)["messages"].size(), after["messages"].size());
}

// A member's project whose task ends as told, without an error text, for a desk of the test's
// own: the agents are the real project's, the thread and the task stand-ins.
class EndingTeam final : public vok_orchestrate::AbsentTeam {
 public:
  EndingTeam(std::vector<vok_orchestrate::record::AgentRecord> agents,
             vok_orchestrate::record::TaskState ends)
      : agents_(std::move(agents)), ends_(ends) {}
  std::vector<vok_orchestrate::record::AgentRecord> agents() override { return agents_; }
  vok_orchestrate::Result<std::string> submit(std::string,
                                              vok_orchestrate::spec::TaskSpec) override {
    return std::string("t-ending");
  }
  vok_orchestrate::Result<std::optional<vok_orchestrate::record::TaskRecord>> wait_task(
      std::string_view task, const CancelToken&) override {
    vok_orchestrate::record::TaskRecord ended;
    ended.id = std::string(task);
    ended.state = ends_;
    return ended;
  }

 private:
  std::vector<vok_orchestrate::record::AgentRecord> agents_;
  vok_orchestrate::record::TaskState ends_;
};

class EndingThreads final : public vok_orchestrate::AbsentThreads {
 public:
  vok_orchestrate::Result<std::string> start(std::string_view) override {
    return std::string("s-ending");
  }
};

class EndingOrchestrator final : public vok_orchestrate::AbsentOrchestrator {
 public:
  EndingOrchestrator(std::string project, std::vector<vok_orchestrate::record::AgentRecord> agents,
                     vok_orchestrate::record::TaskState ends)
      : AbsentOrchestrator(std::move(project)), team_(std::move(agents), ends) {}
  vok_orchestrate::TeamRole& team() override { return team_; }
  vok_orchestrate::ThreadsRole& threads() override { return threads_; }

 private:
  EndingTeam team_;
  EndingThreads threads_;
};

// A member's task that ends cancelled or failed without saying why: the member's failure note
// names how it ended.
TEST(HostGroups, AMembersTaskThatEndsWithoutAnErrorTextNamesHowItEnded) {
  using vok_orchestrate::record::TaskState;
  GroupHost g({});
  const std::string id = g.make_group();
  auto roles = context(*g.f.host).agents().roles(g.project());
  ASSERT_TRUE(roles) << roles.error().message();
  const auto agents = roles->team().agents();
  ASSERT_TRUE(g.desk().records().store_message(id, std::nullopt, "@alice how did it go?", false));
  Subscriber sub(*g.f.host);
  struct Case {
    TaskState ends;
    std::string note;
  };
  for (const Case& c : {Case{TaskState::Cancelled, "the task ended Cancelled"},
                        Case{TaskState::Failed, "the task ended Failed"}}) {
    auto orchestrator = std::make_shared<EndingOrchestrator>(g.project(), agents, c.ends);
    const Context x = context(*g.f.host);
    GroupDesk desk(GroupDesk::Parts{
        .engine = x.engine,
        .feed = x.feed,
        .orchestrator = [&](std::string_view) -> Result<vok_orchestrate::SharedOrchestrator> {
          return orchestrator;
        },
        .stop = CancelToken()});
    ASSERT_TRUE(desk.deliver(id, {Member{.project = g.project(), .agent = "alice"}}));
    const Json seen = g.wait_messages(sub, id, [&](const Json& m) {
      return std::ranges::any_of(m["messages"],
                                 [&](const Json& one) { return one["text"] == c.note; });
    });
    const Json& last = seen["messages"].back();
    EXPECT_EQ(last["text"], c.note) << seen.dump();
    EXPECT_EQ(last["from"], g.member("alice"));
    EXPECT_EQ(last["failed"], true);
  }
}

// A router call under way when the stop begins is cancelled, and its thread has returned
// before the stop does: no model is called while the program ends. The send is told that
// nobody will answer; its message stays stored.
TEST(HostGroups, AStopCancelsTheRoutersCallAndWaitsForIt) {
  GroupHost g({});
  const std::string id = g.make_group();
  auto calls = std::make_shared<RouterCalls>();
  context(*g.f.host).agents().facade().parts().current->set(
      vok_runtime::router::ModelRouter(std::make_shared<SilentRouterLane>(false, calls)));
  std::string answered;
  std::thread send([&] {
    answered = answer_of(*g.f.host, "group_send", Json{{"id", id}, {"text", "who knows this?"}});
  });
  calls->wait_began();
  EXPECT_TRUE(g.f.host->stop(30000, CancelToken::never()));
  EXPECT_EQ(calls->returned_now(), 1);
  send.join();
  EXPECT_EQ(answered, kStopping);
  const Json kept = g.messages(id);
  ASSERT_EQ(kept["messages"].size(), 1U) << kept.dump();
  EXPECT_EQ(kept["messages"][0]["text"], "who knows this?");
  EXPECT_EQ(kept["working"], Json::array());
}

}  // namespace
}  // namespace vok_host::testing
