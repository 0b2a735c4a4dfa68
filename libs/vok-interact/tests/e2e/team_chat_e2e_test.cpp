// A chat of a window with an orchestrator, through App and Interaction with the scripted mock
// model (VOK_PROVIDER=mock, VOK_MOCK_SCRIPT): the chat's model is offered the project's work
// board and puts work on it, the board made for this chat and every change written by "chat".
#include <gtest/gtest.h>

#include <fstream>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "core_orchestrator.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

namespace orch = vok_orchestrate;

TEST(TeamChatE2E, AChatTurnPutsWorkOnTheProjectsBoardAsTheChat) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  std::ofstream(script_file) << R"([
    {"tool_calls": [{"name": "board.add", "arguments": {
       "board": "Ship the guide",
       "items": [{"title": "Draft the guide"}, {"title": "Check the pages"}]}}]},
    {"content": "Both are on the board."}
  ])";
  clean.mock_script(script_file);
  auto factory = std::make_shared<CoreGeneralWorkFactory>();
  App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = VOK_MUST(App::open(std::move(app).with_orchestrate(factory), Start{}, approver));
  Interaction& ix = opened.interaction;
  const orch::core::Handle core = factory->last();
  ASSERT_TRUE(core);
  const std::string session = ix.session().record.id.str();

  TurnControl control;
  const TurnEnd end = ix.run_turn("Put the guide on the board", general_work_quiet(), control);
  ASSERT_TRUE(end.answered()) << *end.error_line();
  EXPECT_EQ(end.answered()->answer, "Both are on the board.");

  const auto boards = orch::board::boards(*core);
  ASSERT_EQ(boards.size(), 1U);
  EXPECT_EQ(boards[0].goal, "Ship the guide");
  EXPECT_EQ(boards[0].by, "chat");
  EXPECT_EQ(boards[0].chat, session);
  const auto items = orch::board::board_items(*core);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].title, "Draft the guide");
  EXPECT_EQ(items[1].title, "Check the pages");
  const auto events = VOK_MUST(core->events().events_after(0, 100));
  std::size_t changes = 0;
  for (const auto& e : events)
    if (const auto* w = std::get_if<orch::event::kind::Work>(&e.kind)) {
      EXPECT_EQ(w->by, "chat");
      ++changes;
    }
  EXPECT_EQ(changes, 2U);
}

}  // namespace
}  // namespace vok_interact::interaction
