// Moving an agent of a project to another computer and back, between two hosts with their
// projects' orchestrators: `there` served on loopback by the client server, `here` following
// it as "box". The agent is made there from its spec through the chat held there
// (the project copied first), ended here, and remembered in its placement record; a move to
// the same place changes nothing there; bringing it back makes it here again and ends it there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../../src/placed/move.hpp"
#include "../../src/placed/records.hpp"
#include "../../src/roles.hpp"
#include "host_fixture.hpp"
#include "linked_hosts.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::testing::placed_agents_e2e {
namespace {

namespace fs = std::filesystem;
namespace links = vok_interact::links;

constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

void with_team(vok_interact::interaction::App& app, const fs::path&) {
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

struct TwoTeams {
  std::shared_ptr<links::Links> followed = std::make_shared<links::Links>();
  HostFixture there{{}, {}, &with_team};
  HostFixture here{{}, {}, &with_team, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = followed;
                   }};
  std::optional<vok_server::serve::ClientServer> server;
  vok_test::TempDir dir;
  std::string project;

  TwoTeams() {
    server.emplace(serve_as_box(there, *followed, kToken));
    const fs::path folder = dir.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.md") << "# Notes\n";
    auto p = vok_core::Project::create("Site", "");
    p.workspace = fs::canonical(folder).string();
    EXPECT_TRUE(here.x().engine->store()->projects().put(p));
    EXPECT_TRUE(call_host(*here.host, "open_project", Json{{"id", p.id.str()}}));
    project = p.id.str();
  }
  ~TwoTeams() { followed->set({}); }

  Json here_op(std::string_view kind, Json input) {
    const Json location = (*call_host(*here.host, "summary"))["location"];
    auto r = call_host(*here.host, "resource",
                       Json{{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
                            {"operation", {{"kind", kind}, {"input", std::move(input)}}}});
    EXPECT_TRUE(r) << kind << ": " << r.error().chain();
    return r ? *r : Json();
  }
  // The agent's state here ("" when there is no such agent).
  std::string state_here(std::string_view agent) {
    for (const auto& a : here_op("agents", Json::object()))
      if (a["name"] == agent) return a.value("state", "");
    return "";
  }
  std::string state_there(const vok_interact::held::HeldChat& chat, std::string_view agent) {
    auto agents = placed::place_agents(here.x(), chat);
    EXPECT_TRUE(agents) << agents.error().chain();
    if (agents)
      for (const auto& a : *agents)
        if (a.name == agent)
          return std::string(
              vok_core::json::dump(vok_core::json::to_value(a.state).value_or(Json())));
    return "";
  }
  Result<Value> move(Json place) {
    return call_host(*here.host, "agent_move",
                     Json{{"project", project}, {"agent", "writer"}, {"place", std::move(place)}});
  }
};

TEST(PlacedAgents, AnAgentMovedThereAndBackKeepsItsRecord) {
  TwoTeams t;
  const Json made =
      t.here_op("spawn_agent", Json{{"spec", {{"name", "writer"}, {"role", "Writes the notes"}}}});
  ASSERT_EQ(made["name"], "writer");
  ASSERT_EQ(t.state_here("writer"), "idle");

  // Here, nowhere asked: nothing changes.
  EXPECT_EQ(answer_of(*t.here.host, "agent_move",
                      Json{{"project", t.project}, {"agent", "writer"}, {"place", ""}}),
            R"({"agent":"writer","place":null,"session":null})");

  auto sent = t.move("box");
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ((*sent)["place"], "box");
  const std::string session = (*sent)["session"];
  const auto chat = vok_interact::held::get(*t.here.x().engine, session);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->place, "box");
  const auto record = placed::placed_read(*t.here.x().engine->store(), t.project, "writer");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->place, "box");
  EXPECT_EQ(record->session, session);
  EXPECT_EQ(record->record.spec.role, "Writes the notes");
  EXPECT_EQ(t.state_here("writer"), "terminated");
  EXPECT_EQ(t.state_there(*chat, "writer"), R"("idle")");

  // The same place again: the same chat, nothing made there.
  auto again = t.move("box");
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ((*again)["session"], session);
  EXPECT_EQ(vok_interact::held::list(*t.here.x().engine, t.project).size(), 1U);

  // Back: made here again from its spec, ended there, the record forgotten.
  auto back = t.move(nullptr);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->dump(), R"({"agent":"writer","place":null,"session":null})");
  EXPECT_EQ(t.state_here("writer"), "idle");
  EXPECT_EQ(t.state_there(*chat, "writer"), R"("terminated")");
  EXPECT_FALSE(placed::placed_read(*t.here.x().engine->store(), t.project, "writer"));
  // The held chat stays for the next move.
  EXPECT_TRUE(vok_interact::held::get(*t.here.x().engine, session));
}

TEST(PlacedAgents, AMoveOfAnAgentThatIsNotHereIsRefused) {
  TwoTeams t;
  auto r = t.move("box");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no agent `writer` in `" + t.project + "`");
  EXPECT_EQ(answer_of(*t.here.host, "agent_move",
                      Json{{"project", "no-such"}, {"agent", "writer"}, {"place", "box"}}),
            "there is no project `no-such` here");
}

TEST(PlacedAgents, APlacedAgentIsListedWithItsPlaceItsFolderAskedThereAndEndedThere) {
  TwoTeams t;
  t.here_op("spawn_agent", Json{{"spec", {{"name", "writer"}, {"role", "Writes"}}}});
  auto sent = t.move("box");
  ASSERT_TRUE(sent) << sent.error().chain();
  const std::string session = (*sent)["session"];
  const auto chat = vok_interact::held::get(*t.here.x().engine, session);
  ASSERT_TRUE(chat);

  auto listed = call_host(*t.here.host, "agents", Json{{"all", true}});
  ASSERT_TRUE(listed) << listed.error().chain();
  const Json* placed_row = nullptr;
  for (const auto& row : *listed)
    if (row["name"] == "writer" && row.contains("location")) placed_row = &row;
  ASSERT_NE(placed_row, nullptr) << listed->dump();
  EXPECT_EQ((*placed_row)["place"], "box");
  EXPECT_EQ((*placed_row)["session"], session);
  EXPECT_EQ((*placed_row)["state"], "idle");
  EXPECT_EQ((*placed_row)["program"], false);
  EXPECT_EQ(
      (*placed_row)["location"],
      (Json{{"runtime", chat->runtime}, {"project", chat->remote_project}, {"session", session}}));
  // The refresh kept the folder the place told.
  const auto record = placed::placed_read(*t.here.x().engine->store(), t.project, "writer");
  ASSERT_TRUE(record);
  ASSERT_TRUE(record->folder);
  EXPECT_EQ((*placed_row)["folder"], *record->folder);

  // Its folder is the place's.
  auto folder = call_host(*t.here.host, "agent_folder",
                          Json{{"project", t.project}, {"agent", "writer"}, {"path", nullptr}});
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ((*folder)["folder"], *record->folder);
  EXPECT_EQ((*folder)["own_folder"], false);
  // A folder of its own there, kept in its placement, and back to the project's.
  vok_test::TempDir own;
  const std::string apart = std::filesystem::canonical(own.path()).string();
  folder =
      call_host(*t.here.host, "agent_folder",
                Json{{"project", t.project}, {"agent", "writer"}, {"path", own.path().string()}});
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, (Json{{"folder", apart}, {"own_folder", true}}));
  auto kept = placed::placed_read(*t.here.x().engine->store(), t.project, "writer");
  ASSERT_TRUE(kept && kept->folder);
  EXPECT_EQ(*kept->folder, apart);
  EXPECT_TRUE(kept->own_folder);
  folder = call_host(*t.here.host, "agent_folder",
                     Json{{"project", t.project}, {"agent", "writer"}, {"path", nullptr}});
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, (Json{{"folder", *record->folder}, {"own_folder", false}}));
  kept = placed::placed_read(*t.here.x().engine->store(), t.project, "writer");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->own_folder);

  // Ended there: the placement goes, the agent there is terminated.
  EXPECT_EQ(answer_of(*t.here.host, "agent_end", Json{{"project", t.project}, {"agent", "writer"}}),
            "{}");
  EXPECT_FALSE(placed::placed_read(*t.here.x().engine->store(), t.project, "writer"));
  EXPECT_EQ(t.state_there(*chat, "writer"), R"("terminated")");
}

// A placed agent's row is refreshed from its place on threads of the host, each holding the
// host until it ends, also after the listing stopped waiting for it. The stop waits for them
// (here they are kept past their answers, and the grace runs out on them), so that none tears
// the host down after the program's `main` returned.
TEST(PlacedAgents, TheStopWaitsForTheQuestionsToAPlace) {
  TwoTeams t;
  t.here_op("spawn_agent", Json{{"spec", {{"name", "writer"}, {"role", "Writes"}}}});
  ASSERT_TRUE(t.move("box"));
  auto gate = std::make_shared<ThreadGate>();
  registry(*t.here.host).threads().hold_ends([gate] { gate->hold(); });
  // The row's two questions: its folder and the place's agents.
  ASSERT_TRUE(call_host(*t.here.host, "agents", Json{{"all", true}}));
  gate->wait_reached(2);

  EXPECT_FALSE(t.here.host->stop(300, CancelToken::never()));
  gate->release();
  EXPECT_TRUE(t.here.host->stop(30000, CancelToken::never()));
}

TEST(PlacedAgents, AnAgentBroughtBackKeepsTheMailItHadHere) {
  TwoTeams t;
  t.here_op("spawn_agent", Json{{"spec", {{"name", "writer"}, {"role", "Writes"}}}});
  t.here_op("message_agent", Json{{"agent", "writer"}, {"text", "Keep the title short"}});
  const auto inbox = [&] {
    std::vector<std::string> texts;
    auto roles = t.here.x().agents().roles(t.project);
    EXPECT_TRUE(roles) << roles.error().chain();
    if (roles)
      for (const auto& a : roles->team().agents())
        if (a.name == "writer")
          for (const auto& mail : a.inbox) texts.push_back(mail.text);
    return texts;
  };
  const auto before = inbox();
  ASSERT_EQ(before.size(), 1U);
  ASSERT_TRUE(t.move("box"));
  ASSERT_TRUE(t.move(nullptr));
  EXPECT_EQ(t.state_here("writer"), "idle");
  EXPECT_EQ(inbox(), before);
}

// A place whose answers to the resource operations on its project the test writes, by kind.
class ScriptedPlace final : public links::Link {
 public:
  std::string id() const override { return "box"; }
  links::State state() const override { return links::State::Ok; }
  vok_interact::Result<std::vector<vok_interact::attention::Item>> items() const override {
    return std::vector<vok_interact::attention::Item>{};
  }
  std::optional<std::string> runtime() const override { return std::string("R-box"); }
  // A resource operation is answered by its kind, any other method by its name; an answer of
  // the text "fail" fails the call.
  vok_interact::Result<Json> call(std::string_view method, Json params) const override {
    const bool op = method == "chat_resource";
    const std::string kind = op ? params["operation"].value("kind", "") : std::string(method);
    std::lock_guard lock(mutex_);
    asked_.push_back(op ? kind + " " + params["operation"]["input"].dump() : kind);
    const auto it = answers_.find(kind);
    if (it != answers_.end() && it->second == "fail")
      return std::unexpected(vok_interact::InteractError("box cannot do that"));
    return it == answers_.end() ? Json::object() : it->second;
  }
  void answer(std::string kind, Json value) {
    std::lock_guard lock(mutex_);
    answers_[std::move(kind)] = std::move(value);
  }
  // What the place was asked since the last look: each operation with its input.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> answers_;
  mutable std::vector<std::string> asked_;
};

// A place scripted kind by kind, reached through a chat held there already, and one agent
// moved between it and this computer through every branch of the move.
struct ScriptedMove {
  std::shared_ptr<ScriptedPlace> box = std::make_shared<ScriptedPlace>();
  std::shared_ptr<links::Links> followed =
      std::make_shared<links::Links>(std::vector<std::shared_ptr<const links::Link>>{box});
  HostFixture here{{}, {}, &with_team, true, [this](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = followed;
                   }};
  vok_test::TempDir dir;
  std::string project;
  vok_interact::held::HeldChat chat;

  ScriptedMove() {
    auto p = vok_core::Project::create("Site", "");
    p.workspace = fs::canonical(dir.path()).string();
    EXPECT_TRUE(here.x().engine->store()->projects().put(p));
    EXPECT_TRUE(call_host(*here.host, "open_project", Json{{"id", p.id.str()}}));
    project = p.id.str();
    chat.session = "s-box";
    chat.place = "box";
    chat.runtime = "R-box";
    chat.project = project;
    chat.remote_project = "p-there";
    EXPECT_TRUE(vok_interact::held::keep(*here.x().engine, chat));
  }
  Result<Value> op(std::string_view kind, Json input) {
    const Json location = (*call_host(*here.host, "summary"))["location"];
    return call_host(*here.host, "resource",
                     Json{{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
                          {"operation", {{"kind", kind}, {"input", std::move(input)}}}});
  }
  std::string move(Json place) {
    auto r = call_host(*here.host, "agent_move",
                       Json{{"project", project}, {"agent", "w"}, {"place", std::move(place)}});
    return r ? r->dump() : r.error().chain();
  }
  std::string state_here() {
    auto listed = op("agents", Json::object());
    if (listed)
      for (const auto& a : *listed)
        if (a["name"] == "w") return a.value("state", "");
    return "";
  }
  std::optional<placed::Placed> placement() {
    return placed::placed_read(*here.x().engine->store(), project, "w");
  }
};

TEST(PlacedAgents, AMoveAsksThePlaceOnlyWhatItsStateNeeds) {
  vok_test::EnvGuard env;
  env.set("OPENAI_API_KEY", "sk-placed-e2e-0123456789abcdef");
  ScriptedMove t;
  auto made = t.op("spawn_agent",
                   Json{{"spec", {{"name", "w"}, {"role", "Writes"}, {"model", "openai:gpt-4o"}}}});
  ASSERT_TRUE(made) << made.error().chain();
  Json there = *made;
  there["state"] = "idle";
  const std::string moved = R"({"agent":"w","place":"box","session":"s-box"})";
  const std::string back = R"({"agent":"w","place":null,"session":null})";

  // The place offers another provider's models only, and cannot tell the folder: the agent goes
  // without its model and its placement without a folder.
  t.box->answer("agents", Json::array());
  t.box->answer("chat_models",
                Json::array({Json{{"provider", "anthropic"}, {"ready", true}, {"models", {"m"}}}}));
  t.box->answer("spawn_agent", there);
  t.box->answer("agent_folder", "fail");
  EXPECT_EQ(t.move("box"), moved);
  auto asked = t.box->asked();
  ASSERT_EQ(asked.size(), 4U);
  EXPECT_EQ(asked[0], "agents {}");
  EXPECT_EQ(asked[1], "chat_models");
  Json sent = Json::parse(asked[2].substr(asked[2].find(' ') + 1));
  EXPECT_TRUE(asked[2].starts_with("spawn_agent ")) << asked[2];
  EXPECT_EQ(sent["spec"]["model"], Json()) << asked[2];
  EXPECT_EQ(sent["spec"]["role"], "Writes");
  EXPECT_EQ(asked[3], R"(agent_folder {"agent":"w"})");
  auto placement = t.placement();
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->session, "s-box");
  EXPECT_FALSE(placement->folder);
  EXPECT_FALSE(placement->own_folder);
  EXPECT_EQ(t.state_here(), "terminated");

  // The place already recorded: nothing is asked there.
  EXPECT_EQ(t.move("box"), moved);
  EXPECT_EQ(t.box->asked(), std::vector<std::string>{});

  // Back from a place that no longer runs it: made here again, nothing ended there.
  EXPECT_EQ(t.move(nullptr), back);
  EXPECT_EQ(t.box->asked(), std::vector<std::string>{"agents {}"});
  EXPECT_EQ(t.state_here(), "idle");
  EXPECT_FALSE(t.placement());

  // A place that starts another agent: no placement, the agent still runs here.
  Json other = there;
  other["name"] = "v";
  t.box->answer("spawn_agent", other);
  EXPECT_EQ(t.move("box"), "box did not start `w`");
  EXPECT_FALSE(t.placement());
  EXPECT_EQ(t.state_here(), "idle");
  t.box->asked();

  // A place that runs it already: nothing is made there, and its record is the placement's.
  Json live = there;
  live["spec"]["role"] = "Writes there";
  t.box->answer("agents", Json::array({live}));
  t.box->answer("agent_folder", Json{{"folder", "/there/site"}, {"own_folder", false}});
  EXPECT_EQ(t.move("box"), moved);
  EXPECT_EQ(t.box->asked(),
            (std::vector<std::string>{"agents {}", R"(agent_folder {"agent":"w"})"}));
  placement = t.placement();
  ASSERT_TRUE(placement);
  EXPECT_EQ(placement->record.spec.role, "Writes there");
  EXPECT_EQ(placement->folder, std::optional<std::string>("/there/site"));

  // Back while it runs here again (started anew meanwhile): no second agent is made, the
  // place's ends.
  ASSERT_TRUE(t.op("spawn_agent", Json{{"spec", {{"name", "w"}, {"role", "Writes here"}}}}));
  EXPECT_EQ(t.state_here(), "idle");
  EXPECT_EQ(t.move(nullptr), back);
  EXPECT_EQ(t.box->asked(),
            (std::vector<std::string>{"agents {}", R"(terminate_agent {"agent":"w"})"}));
  EXPECT_FALSE(t.placement());
  auto here = t.op("agents", Json::object());
  ASSERT_TRUE(here);
  std::vector<std::string> roles;
  for (const auto& a : *here)
    if (a["name"] == "w") roles.push_back(a["spec"].value("role", ""));
  EXPECT_EQ(roles, std::vector<std::string>{"Writes here"});

  // Its chat there gone: the placement stays.
  EXPECT_EQ(t.move("box"), moved);
  ASSERT_TRUE(vok_interact::held::forget(*t.here.x().engine, "s-box"));
  EXPECT_EQ(t.move(nullptr), "box no longer holds `w`");
  EXPECT_TRUE(t.placement());
  EXPECT_EQ(t.state_here(), "terminated");
}

// An agent placed on another computer is asked its folder there even when this computer no
// longer holds its project (nor so an orchestrator for it): the place answers, not this store.
TEST(PlacedAgents, APlacedAgentWhoseProjectIsGoneHereIsAskedItsFolderThere) {
  ScriptedMove t;
  placed::Placed gone;
  gone.project = "p-gone";
  gone.place = "box";
  gone.session = "s-box";
  gone.record.name = "w";
  ASSERT_TRUE(placed::placed_keep(*t.here.x().engine->store(), gone));
  t.box->answer("agent_folder", Json{{"folder", "/there/site"}, {"own_folder", false}});

  auto folder =
      call_host(*t.here.host, "agent_folder", Json{{"project", "p-gone"}, {"agent", "w"}});
  ASSERT_TRUE(folder) << folder.error().chain();
  EXPECT_EQ(*folder, (Json{{"folder", "/there/site"}, {"own_folder", false}}));
  EXPECT_EQ(t.box->asked(), std::vector<std::string>{R"(agent_folder {"agent":"w","path":null})"});
  // Not placed and not here: the project is still looked up.
  EXPECT_EQ(answer_of(*t.here.host, "agent_folder", Json{{"project", "p-gone"}, {"agent", "v"}}),
            "there is no project `p-gone` here");
}

// Whatever the place says of the folder of an agent moved there, the move goes on: a folder
// told with an "own_folder" that is no boolean is not the agent's own.
TEST(PlacedAgents, AnAgentMovedToAPlaceThatWordsItsFolderOddlyIsMovedAllTheSame) {
  auto box = std::make_shared<ScriptedPlace>();
  auto followed =
      std::make_shared<links::Links>(std::vector<std::shared_ptr<const links::Link>>{box});
  HostFixture here{{}, {}, &with_team, true, [&](vok_interact::interaction::Interaction& ix) {
                     ix.window().links = followed;
                   }};
  vok_test::TempDir dir;
  auto p = vok_core::Project::create("Site", "");
  p.workspace = fs::canonical(dir.path()).string();
  ASSERT_TRUE(here.x().engine->store()->projects().put(p));
  ASSERT_TRUE(call_host(*here.host, "open_project", Json{{"id", p.id.str()}}));
  const std::string project = p.id.str();
  const Json location = (*call_host(*here.host, "summary"))["location"];
  const auto op = [&](std::string_view kind, Json input) {
    return call_host(*here.host, "resource",
                     Json{{"ref", {{"location", location}, {"kind", "project"}, {"id", ""}}},
                          {"operation", {{"kind", kind}, {"input", std::move(input)}}}});
  };
  // The chat this computer holds there already: the move reaches the place through it.
  vok_interact::held::HeldChat chat;
  chat.session = "s-box-writer";
  chat.place = "box";
  chat.runtime = "R-box";
  chat.project = project;
  chat.remote_project = "p-there";
  ASSERT_TRUE(vok_interact::held::keep(*here.x().engine, chat));
  box->answer("agents", Json::array());

  int n = 0;
  for (const Json& own : {Json("yes"), Json(1), Json()}) {
    const std::string agent = "writer-" + std::to_string(n++);
    auto made = op("spawn_agent", Json{{"spec", {{"name", agent}, {"role", "Writes"}}}});
    ASSERT_TRUE(made) << made.error().chain();
    Json there = *made;
    there["state"] = "idle";
    box->answer("spawn_agent", there);
    box->answer("agent_folder", Json{{"folder", "/there/site"}, {"own_folder", own}});
    auto moved = call_host(*here.host, "agent_move",
                           Json{{"project", project}, {"agent", agent}, {"place", "box"}});
    ASSERT_TRUE(moved) << own.dump() << ": " << moved.error().chain();
    EXPECT_EQ((*moved)["session"], "s-box-writer");
    const auto record = placed::placed_read(*here.x().engine->store(), project, agent);
    ASSERT_TRUE(record) << own.dump();
    EXPECT_EQ(record->folder, std::optional<std::string>("/there/site")) << own.dump();
    EXPECT_FALSE(record->own_folder) << own.dump();
  }
}

}  // namespace
}  // namespace vok_host::testing::placed_agents_e2e
