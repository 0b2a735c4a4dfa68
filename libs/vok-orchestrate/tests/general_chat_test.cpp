// A chat's message taken as General work, the way the window's turn asks for it: admitted,
// claimed, its models resolved under a lane of its own and released; a line the person sends
// again is a new message; the refusals of an unbound, deleted, agent-held or changed
// conversation, each leaving nothing admitted.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_orchestrate/general/chat.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"

namespace vok_orchestrate::general {
namespace {

using testing::GeneralFixture;

// A board item with its conversation bound to it, both ways.
struct ChatBound {
  std::string item;
  std::string conversation;
};
ChatBound chat_bound(GeneralFixture& f, const std::string& title = "Write the notes") {
  board::WorkItem w = f.item(f.board(), title);
  const std::string conversation = f.chat(w.id);
  w.conversation = conversation;
  f.put_record(board::kWorkKind, w.id, w);
  return {w.id, conversation};
}

std::size_t chat_submissions(GeneralFixture& f) {
  auto listed = f.store().records().list(admission::kSubmissionKind, std::nullopt);
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? listed->size() : 0;
}

TEST(GeneralChat, AMessageIsAdmittedClaimedAndItsModelsHeldUnderItsOwnLane) {
  GeneralFixture f;
  const ChatBound b = chat_bound(f);
  const auto start =
      admit_general_message(*f.c.core, b.conversation, "summarise the week", std::nullopt);
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_TRUE(start->begun());
  EXPECT_EQ(std::get<GeneralWorkStart::Begun>(start->outcome).input, "summarise the week");
  EXPECT_EQ(start->receipt.origin, "conversation");
  EXPECT_EQ(start->receipt.conversation, b.conversation);
  EXPECT_EQ(start->receipt.work, b.item);
  EXPECT_EQ(start->receipt.turn, 0U);
  EXPECT_EQ(start->receipt.model, "default-model");
  EXPECT_EQ(general_work_state(*f.c.core, start->receipt.id), GeneralWorkState::Starting);

  // While this program holds the claim the message cannot be sent again, nor another one.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> held = {
      {"summarise the week", "this message is already starting; reopen the conversation"},
      {"something else", "this conversation has a different admitted message waiting to start"},
  };
  for (const auto& c : held) {
    const auto again = admit_general_message(*f.c.core, b.conversation, c.text, std::nullopt);
    ASSERT_FALSE(again) << c.text;
    EXPECT_EQ(again.error().message(), c.error);
  }
  EXPECT_EQ(chat_submissions(f), 1U);

  const std::string lane = general_lane("p", start->receipt.id);
  const auto models = general_work_models(*f.c.core, *start);
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(f.c.resolver->resolved.back(), lane);
  close_general_work_models(*f.c.core, *start);
  EXPECT_EQ(f.c.resolver->closed_lanes().back(), lane);
}

TEST(GeneralChat, TheSameLineSentAgainAfterItsTurnIsANewMessage) {
  GeneralFixture f;
  const ChatBound b = chat_bound(f);
  std::vector<std::string> receipts;
  for (std::uint32_t turn = 0; turn < 2; ++turn) {
    const auto start = admit_general_message(*f.c.core, b.conversation, "again", std::nullopt);
    ASSERT_TRUE(start) << start.error().message();
    ASSERT_TRUE(start->begun());
    EXPECT_EQ(start->receipt.turn, turn);
    EXPECT_EQ(start->receipt.sequence, turn + 1);
    receipts.push_back(start->receipt.id);
    f.turn(b.conversation, turn, "done");
    ASSERT_TRUE(end_general_work(*f.c.core, start->receipt.id));
  }
  EXPECT_NE(receipts[0], receipts[1]);
  EXPECT_EQ(chat_submissions(f), 2U);
}

TEST(GeneralChat, AMessageLeftWaitingByAnExitedProgramIsTakenUpAgain) {
  GeneralFixture f;
  const ChatBound b = chat_bound(f);
  // Admitted for the next turn, never claimed: the same text takes that receipt up.
  const admission::WorkReceipt waiting = f.admit(b.conversation, b.item, "pick it up");
  const auto start = admit_general_message(*f.c.core, b.conversation, "pick it up", std::nullopt);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_TRUE(start->begun());
  EXPECT_EQ(start->receipt.id, waiting.id);
  EXPECT_EQ(chat_submissions(f), 1U);
}

TEST(GeneralChat, RefusalsAdmitNothing) {
  GeneralFixture f;
  const ChatBound agent_held = chat_bound(f, "the writer's");
  f.admit_agent(agent_held.conversation, agent_held.item);
  const std::string unbound = f.chat(std::nullopt);
  struct Case {
    std::string conversation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {unbound, "this conversation has no work binding"},
      {"no-such-conversation", "the conversation was deleted"},
      {agent_held.conversation,
       "this conversation belongs to an agent; send the message through Work"},
  };
  const std::size_t before = chat_submissions(f);
  for (const auto& c : cases) {
    const auto r = admit_general_message(*f.c.core, c.conversation, "hello", std::nullopt);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(chat_submissions(f), before);
}

TEST(GeneralChat, ModelsAreRefusedWhenTheMessageNoLongerMatches) {
  GeneralFixture f;
  const ChatBound b = chat_bound(f);
  const auto start = admit_general_message(*f.c.core, b.conversation, "go", std::nullopt);
  ASSERT_TRUE(start) << start.error().message();

  // The selection the resolver gives now is another than the one frozen at admission.
  GeneralWorkStart changed = *start;
  auto stored = f.get<admission::Submission>(admission::kSubmissionKind, start->receipt.id);
  ASSERT_TRUE(stored);
  stored->receipt.model = "";
  f.put_record(admission::kSubmissionKind, stored->receipt.id, *stored);
  auto refused = general_work_models(*f.c.core, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the admitted model selection is unavailable");
  EXPECT_EQ(f.c.resolver->closed_lanes().back(), general_lane("p", start->receipt.id));

  // The conversation was bound to another item since.
  stored->receipt.model = start->receipt.model;
  f.put_record(admission::kSubmissionKind, stored->receipt.id, *stored);
  vok_core::json::Value conversation = f.conversation(b.conversation);
  conversation["work_item"] = "another-item";
  ASSERT_TRUE(f.store().sessions().put(b.conversation, "p", conversation));
  refused = general_work_models(*f.c.core, *start);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the admitted message belongs to another conversation");

  // The message is gone.
  GeneralWorkStart gone = *start;
  gone.receipt.id = "wr-gone";
  refused = general_work_models(*f.c.core, gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the admitted message is unavailable");
}

}  // namespace
}  // namespace vok_orchestrate::general
