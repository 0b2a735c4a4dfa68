// A turn its caller prepared: the engine, profile, models and settings are the caller's, the
// conversation records the caller's input while the model is given the message, and the turn
// is recorded and traced as any other.
#include <gtest/gtest.h>

#include "../../vok-sdk/tests/sdk_fixtures.hpp"
#include "vok_runtime/profile/agent_profile.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_turn/trace/stored.hpp"
#include "vok_turn/turn.hpp"

namespace vok_turn {
namespace {

using vok_sdk::testing::Facade;
using vok_sdk::testing::Recorded;
using vok_sdk::testing::script;
using vok_sdk::testing::step;

TEST(PreparedTurn, RecordsTheCallersInputWhileTheModelGetsTheMessage) {
  Facade f(std::make_shared<Recorded>(script({step("Read the brief.")})));
  const auto project = f.project();
  auto conversation = VOK_MUST(f.vok.start_session(project.id));
  vok_sdk::PreparedTurn turn{
      .engine = f.vok.engine(),
      .profile = std::make_shared<const vok_runtime::profile::AgentProfile>(),
      .router = vok_runtime::router::ModelRouter(f.model),
      .settings = {.max_steps = 4, .critic = false, .expects_work = false},
      .project = project.id,
      .input = "the short input"};
  TurnControl control;
  const TurnEnd end = run_prepared_turn(std::move(turn), conversation,
                                        "the whole brief of the task", TurnSetup{}, control, {});
  ASSERT_TRUE(end.ok()) << end.error_line().value_or("");
  EXPECT_EQ(end.answer(), "Read the brief.");
  EXPECT_EQ(end.record.input, "the short input");

  const auto requests = f.model->requests();
  ASSERT_FALSE(requests.empty());

  bool given = false;
  for (const auto& m : requests.front().messages)
    given = given || m.content.find("the whole brief of the task") != std::string::npos;
  EXPECT_TRUE(given);
  const auto stored = VOK_MUST(f.vok.open_session(conversation.record.id.str()));
  ASSERT_EQ(stored.turns.size(), 1U);
  EXPECT_EQ(stored.turns[0].input, "the short input");
  EXPECT_EQ(stored.turns[0].answer, "Read the brief.");
  const auto trace = trace::load_trace(f.store(), conversation.record.id.str(), 0);
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->input, "the short input");
}

TEST(PreparedTurn, AMessageThatIsNotLetInStoresNothing) {
  Facade f(std::make_shared<Recorded>(script({step("never")})));
  const auto project = f.project();
  auto conversation = VOK_MUST(f.vok.start_session(project.id));
  for (const std::string& message : {std::string("  \n"), std::string("\xff")}) {
    vok_sdk::PreparedTurn turn{
        .engine = f.vok.engine(),
        .profile = std::make_shared<const vok_runtime::profile::AgentProfile>(),
        .router = vok_runtime::router::ModelRouter(f.model),
        .project = project.id,
        .input = "input"};
    const TurnEnd end =
        run_prepared_turn(std::move(turn), conversation, message, TurnSetup{}, TurnControl{}, {});
    ASSERT_TRUE(end.failed());
    EXPECT_TRUE(end.failed()->get<vok_sdk::VokError::AdmissionRejected>());
  }
  EXPECT_TRUE(f.model->requests().empty());
  const auto stored = VOK_MUST(f.vok.open_session(conversation.record.id.str()));
  EXPECT_TRUE(stored.turns.empty());
}

}  // namespace
}  // namespace vok_turn
