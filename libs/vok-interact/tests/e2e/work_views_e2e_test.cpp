// Work views of a real work item: a chat bound to an item of the project's board runs one
// General turn over the scripted mock model; the orchestrator's snapshot of the item, taken
// through its interface, becomes a completed view that keeps the turn's answer, and its page
// has every key in order.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "core_orchestrator.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_interact/work/work.hpp"
#include "vok_orchestrate/general/settle.hpp"
#include "vok_orchestrate/work/board_control.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_interact::interaction {
namespace {

namespace json = vok_core::json;
namespace orch = vok_orchestrate;

// Follows one item through both report calls: work_detail before the turn, then work_page and
// work_detail after it. The same item id ties the three reads together, so a view that mixed up
// items or kept a stale state would show here.
TEST(WorkViewsE2E, ACompletedGeneralTurnIsACompletedViewWithItsAnswer) {
  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  const auto script_file = root.path() / "script.json";
  // The stream is a temporary, so it is closed and its text flushed at the end of this statement,
  // before the app that plays the script is opened.
  std::ofstream(script_file) << vok_sdk::testing::script(
      {vok_sdk::testing::step("The notes   are\nwritten.")});
  clean.mock_script(script_file);
  // The test keeps its own pointer to the factory, because the core is fetched from it through
  // last() once App::open has run.
  auto factory = std::make_shared<CoreGeneralWorkFactory>();
  App app("VOK");
  // The script holds a single step, whose text is the answer checked at the end; the critic is
  // switched off for this store.
  app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = VOK_MUST(App::open(std::move(app).with_orchestrate(factory), Start{}, approver));
  Interaction& ix = opened.interaction;
  const orch::core::Handle core = factory->last();
  ASSERT_TRUE(core);
  const std::string project = ix.project().id.str();
  const std::string session = ix.session().record.id.str();

  // The item is bound to the session before the turn runs. That binding is why the view later
  // names this session as its conversation.
  const auto item = bind_to_new_item(core, session);

  // Before the turn: nothing has started yet.
  const auto before = VOK_MUST(ix.orchestrator()->reports().work_detail("user", item.id));
  // Fatal on purpose, since entries[0] is read next and would be out of range on an empty list.
  ASSERT_EQ(before.entries.size(), 1U);
  const json::Value waiting =
      work::to_json(work::view(before.entries[0], vok_turn::labels::Labels(), {}));
  EXPECT_EQ(waiting["state"], "waiting");
  EXPECT_EQ(waiting["reason"], "Waiting to start");

  TurnControl control;
  const TurnEnd end = ix.run_turn("Write the notes for Monday", general_work_quiet(), control);
  // error_line() is dereferenced only when the assertion fails, because gtest evaluates the
  // streamed message just on that path.
  ASSERT_TRUE(end.answered()) << *end.error_line();

  auto page = VOK_MUST(ix.orchestrator()->reports().work_page("user", false, std::nullopt, 10));
  ASSERT_EQ(page.entries.size(), 1U);
  // The page is moved into project(), so its entries must not be read after this; only its JSON
  // form is used from here on.
  const json::Value written =
      work::to_json(work::project(std::move(page), vok_turn::labels::Labels(), {}));
  ASSERT_EQ(written["items"].size(), 1U);
  // A reference into written, which therefore has to stay alive and unchanged while the fields are
  // checked.
  const json::Value& v = written["items"][0];
  EXPECT_EQ(v["id"], item.id);
  EXPECT_EQ(v["project"], project);
  EXPECT_EQ(v["title"], "Write the notes");
  EXPECT_EQ(v["conversation"], session);
  EXPECT_EQ(v["state"], "completed");
  EXPECT_EQ(v["status"], "Completed");
  // A default json::Value is null. The key is still present in the view, as the key list below
  // confirms.
  EXPECT_EQ(v["reason"], json::Value());
  // The summary is one line: the three spaces and the line break of the scripted answer each
  // become a single space.
  EXPECT_EQ(v["summary"], "The notes are written.");
  EXPECT_EQ(v["error"], json::Value());
  EXPECT_EQ(v["origin"], "manual");
  EXPECT_EQ(v["cancel_conversation"], false);
  EXPECT_EQ(v["retry_task"], json::Value());
  EXPECT_EQ(v["questions"], json::Value::array());
  EXPECT_EQ(written["next"], json::Value());
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing whole vectors makes a missing, added or moved key fail, so a new field of the view
  // has to be entered here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"delivery_error",
                                            "run",
                                            "id",
                                            "project",
                                            "title",
                                            "target",
                                            "start_receipt",
                                            "conversation",
                                            "conversation_missing",
                                            "root_task",
                                            "tasks",
                                            "state",
                                            "status",
                                            "reason",
                                            "questions",
                                            "summary",
                                            "error",
                                            "failures",
                                            "outputs",
                                            "origin",
                                            "updated_ms",
                                            "cancel_tasks",
                                            "cancel_conversation",
                                            "retry_task"}));
  // Unlike the summary, the retained answer keeps the spacing and line break exactly as the model
  // wrote them.
  EXPECT_EQ(work::retained_answer(
                VOK_MUST(ix.orchestrator()->reports().work_detail("user", item.id)).entries[0]),
            "The notes   are\nwritten.");
}

}  // namespace
}  // namespace vok_interact::interaction
