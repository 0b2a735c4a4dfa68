// The work board through the method "resource": the snapshot of boards, items, the tasks
// behind them and the live agents, with its watch; adding, changing, removing and giving an
// item; renaming and deleting a board; the readers' refusals, which change nothing.
#include <gtest/gtest.h>

#include "resource_team.hpp"
#include "vok_host/resources.hpp"
#include "vok_orchestrate/core/tasks.hpp"

namespace vok_host::testing {
namespace {

TEST(BoardKinds, ASnapshotShowsTheBoardsItemsTheirTasksAndTheLiveAgents) {
  ResourceTeam r;
  r.t.spawn(r.project(), "alice", "Alice");
  r.t.spawn(r.project(), "bob", "Bob");
  ASSERT_TRUE(r.orchestrator()->team().control().terminate("bob"));

  const Json empty = r.ok("board");
  EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"boards", "items", "tasks", "agents"}));
  EXPECT_EQ(empty["boards"], Json::array());
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["tasks"], Json::object());
  EXPECT_EQ(empty["agents"],
            Json::array({Json{{"name", "alice"}, {"role", "writes"}, {"state", "idle"}}}));
  // The snapshot watches the project's orchestration events for the caller.
  EXPECT_EQ(r.t.f.resources()
                .subscribers()
                .aliases(vok_core::resource::ResourceKind::Project, r.project(), "orch")
                .size(),
            1U);

  // The title is read twice: as the item's title and as the change's.
  const Json added = r.ok("board_add", Json{{"title", "Write the notes"}, {"state", "doing"}});
  EXPECT_EQ(added["title"], "Write the notes");
  EXPECT_EQ(added["state"], "doing");
  const std::string item = added["id"];
  const Json given = r.ok("board_give", Json{{"item", item}, {"agent", "alice"}});
  ASSERT_TRUE(given.contains("task")) << given.dump();
  EXPECT_EQ(keys_of(given), std::vector<std::string>{"task"});
  const std::string task = given["task"];

  const Json snapshot = r.ok("board");
  ASSERT_EQ(snapshot["boards"].size(), 1U);
  ASSERT_EQ(snapshot["items"].size(), 1U);
  EXPECT_EQ(snapshot["items"][0]["board"], snapshot["boards"][0]["id"]);
  EXPECT_EQ(snapshot["items"][0]["tasks"], Json::array({task}));
  const Json& entry = snapshot["tasks"][task];
  EXPECT_EQ(keys_of(entry),
            (std::vector<std::string>{"owner", "state", "objective", "result", "error", "outputs",
                                      "finished_ms", "question"}));
  EXPECT_EQ(entry["owner"], "alice");
  EXPECT_EQ(entry["objective"], "Write the notes");
  EXPECT_EQ(entry["question"], nullptr);
  // A paired device sees the board too.
  auto phone = r.op("board", nullptr, r.ref(), kTeamPhone);
  ASSERT_TRUE(phone) << phone.error().chain();
  EXPECT_EQ((*phone)["items"][0]["id"], item);
}

TEST(BoardKinds, EditsMoveRemoveRenameAndDeleteAndTheirRefusalsChangeNothing) {
  ResourceTeam r;
  const Json added = r.ok("board_add", Json{{"title", "Plan the trip"}});
  const std::string item = added["id"];
  EXPECT_EQ(added["state"], "todo");
  const std::string board = added["board"];

  const Json moved =
      r.ok("board_change", Json{{"item", item}, {"change", Json{{"state", "doing"}}}});
  EXPECT_EQ(moved["id"], item);
  EXPECT_EQ(moved["state"], "doing");

  // The readers refuse before anything is sent.
  EXPECT_EQ(r.error("board_add", Json{{"title", 7}}),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(r.error("board_change", Json{{"item", item}}),
            "invalid type: null, expected struct WorkChange");
  EXPECT_EQ(r.error("board_change", Json{{"item", item}, {"change", Json{{"state", "later"}}}}),
            "unknown variant `later`, expected one of `todo`, `doing`, `done`");
  EXPECT_EQ(r.ok("board")["items"].size(), 1U);
  EXPECT_EQ(r.ok("board")["items"][0]["state"], "doing");

  EXPECT_EQ(r.error("board_give", Json{{"item", "w-nope"}, {"agent", "alice"}}),
            "no board item `w-nope`");
  EXPECT_EQ(r.error("board_change", Json{{"item", "w-nope"}, {"change", Json::object()}}),
            r.orchestrator()->work().change_work("user", "w-nope", {}).error().message());

  const Json renamed = r.ok("board_rename", Json{{"board", board}, {"goal", "Summer trip"}});
  EXPECT_EQ(keys_of(renamed),
            (std::vector<std::string>{"id", "project", "goal", "by", "chat", "created_ms"}));
  EXPECT_EQ(renamed["goal"], "Summer trip");

  EXPECT_EQ(r.ok("board_remove", Json{{"item", item}}), Json::object());
  EXPECT_EQ(r.ok("board")["items"], Json::array());
  EXPECT_EQ(r.ok("board_delete", Json{{"board", board}}), Json::object());
  EXPECT_EQ(r.ok("board")["boards"], Json::array());
}

// A finished task the orchestrator let go of (as its retention does) while an item still
// names it: the board shows the item without the task, and the item's view says that some of
// its records are gone.
TEST(BoardKinds, AnItemNamingATaskThatIsGoneStillShows) {
  ResourceTeam r;
  r.t.spawn(r.project(), "alice", "Alice");
  const std::string item = r.ok("board_add", Json{{"title", "Write the notes"}})["id"];
  const std::string task = r.ok("board_give", Json{{"item", item}, {"agent", "alice"}})["task"];
  auto core = r.t.factory->last();
  ASSERT_TRUE(core->tasks().update_task(task, [](vok_orchestrate::record::TaskRecord& t) {
    t.state = vok_orchestrate::record::TaskState::Done;
  }));
  ASSERT_TRUE(core->tasks().forget(task, [](const auto&) { return true; }));
  ASSERT_FALSE(r.orchestrator()->team().task(task));

  const Json snapshot = r.ok("board");
  ASSERT_EQ(snapshot["items"].size(), 1U);
  EXPECT_EQ(snapshot["items"][0]["tasks"], Json::array({task}));
  EXPECT_EQ(snapshot["tasks"], Json::object());
  const Json view = r.ok("work_get", Json{{"work", item}})["item"];
  EXPECT_EQ(view["error"], "Some work records are unavailable") << view.dump();
}

TEST(BoardKinds, AChatWithoutAnOrchestratorHasNoBoard) {
  HostFixture f{{}};
  const Json location = (*call_host(*f.host, "summary"))["location"];
  auto r = call_host(*f.host, "resource",
                     Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
                          {"operation", Json{{"kind", "board"}, {"input", nullptr}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this app runs a single agent");
}

}  // namespace
}  // namespace vok_host::testing
