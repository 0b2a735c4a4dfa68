// A chat's message taken as General work, the way the window's turn asks for it: admitted,
// claimed, its models resolved under a lane of its own and released; a line the person sends
// again is a new message; the refusals of an unbound, deleted, agent-held or changed
// conversation, each leaving nothing admitted; and the whole chat turn as the role runs it:
// plain chat, admitted work released and settled after its turn, and each refusal the turn is
// told with what it leaves.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general_fixture.hpp"
#include "vok_orchestrate/general/chat.hpp"
#include "vok_orchestrate/general/lifecycle.hpp"
#include "vok_orchestrate/general/settle.hpp"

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

// What each call of a chat turn's body was told.
struct Told {
  std::optional<std::string> receipt;
  bool models = false;
  std::optional<std::string> refused;
};

std::vector<Told> run_chat(GeneralFixture& f, const std::string& conversation,
                           std::optional<std::string> work_item, std::string_view text,
                           const std::function<void(const ChatTurn&)>& also = {}) {
  std::vector<Told> told;
  run_chat_turn(
      *f.c.core,
      ChatMessage{.session = conversation,
                  .text = text,
                  .model = std::nullopt,
                  .work_item = std::move(work_item)},
      [&](const ChatTurn& t) {
        told.push_back({.receipt = t.work ? std::optional(t.work->receipt.id) : std::nullopt,
                        .models = t.models.has_value(),
                        .refused = t.refused});
        if (also) also(t);
      });
  return told;
}

// The claim on the conversation's first turn is given up (the slot gone or without owner).
bool claim_released(GeneralFixture& f, const std::string& conversation) {
  const auto slot = f.get<GeneralSlot>(kSlotKind, slot_id(conversation, 0));
  return !slot || !slot->owner;
}

TEST(GeneralChatTurn, AMessageOfAnUnboundChatRunsAsPlainChatAndAdmitsNothing) {
  GeneralFixture f;
  const std::string unbound = f.chat(std::nullopt);
  const auto told = run_chat(f, unbound, std::nullopt, "hello");
  ASSERT_EQ(told.size(), 1U);
  EXPECT_FALSE(told[0].receipt);
  EXPECT_FALSE(told[0].models);
  EXPECT_FALSE(told[0].refused);
  EXPECT_EQ(chat_submissions(f), 0U);
  EXPECT_TRUE(f.c.resolver->resolved.empty());
}

TEST(GeneralChatTurn, AdmittedWorkRunsWithItsModelsAndIsReleasedAndSettledAfterItsTurn) {
  GeneralFixture f;
  const ChatBound b = chat_bound(f);
  std::optional<GeneralWorkState> during;
  const auto told =
      run_chat(f, b.conversation, b.item, "summarise the week", [&](const ChatTurn& t) {
        during = *general_work_state(*f.c.core, t.work->receipt.id);
        f.turn(b.conversation, 0, "The week, summarised.");
      });
  ASSERT_EQ(told.size(), 1U);
  ASSERT_TRUE(told[0].receipt);
  EXPECT_TRUE(told[0].models);
  EXPECT_FALSE(told[0].refused);
  EXPECT_EQ(during, GeneralWorkState::Starting);

  // Released and settled: the lane closed, the claim given up, the result retained.
  const std::string& receipt = *told[0].receipt;
  EXPECT_EQ(f.c.resolver->closed_lanes().back(), general_lane("p", receipt));
  EXPECT_TRUE(claim_released(f, b.conversation));
  EXPECT_EQ(*general_work_state(*f.c.core, receipt), GeneralWorkState::Completed);
  EXPECT_TRUE(f.has(kResultKind, receipt));
  EXPECT_EQ(f.get<board::WorkItem>(board::kWorkKind, b.item)->state, board::WorkState::Done);

  // The same line again is a second message.
  const auto again = run_chat(f, b.conversation, b.item, "summarise the week",
                              [&](const ChatTurn&) { f.turn(b.conversation, 1, "Again."); });
  ASSERT_EQ(again.size(), 1U);
  ASSERT_TRUE(again[0].receipt);
  EXPECT_NE(*again[0].receipt, receipt);
  EXPECT_EQ(chat_submissions(f), 2U);
}

TEST(GeneralChatTurn, ARefusedMessageIsToldToTheTurnAndWhatWasAdmittedIsReleased) {
  struct Case {
    std::string name;
    std::string reason;
    bool admitted;  // the refusal came after the message was admitted and claimed
  };
  const std::vector<Case> cases = {
      {"agent", "this conversation belongs to an agent; send the message through Work", false},
      {"stale", "the conversation was deleted", false},
      {"models", "the admitted model selection is unavailable", true},
      {"cancelled", "this message was cancelled before starting", true},
  };
  for (const auto& c : cases) {
    GeneralFixture f;
    const ChatBound b = chat_bound(f);
    std::string conversation = b.conversation;
    if (c.name == "agent") f.admit_agent(b.conversation, b.item);
    if (c.name == "stale") conversation = "no-such-conversation";
    // Admission resolves the models too; only the General lane of the claimed message fails.
    f.c.resolver->on_resolve = [&f, &c](std::string_view lane) {
      if (lane.find("/general/") == std::string_view::npos) return;
      if (c.name == "models") f.c.resolver->refuse = c.reason;
      if (c.name == "cancelled") {
        const std::string receipt(lane.substr(lane.rfind('/') + 1));
        EXPECT_TRUE(cancel_unstarted_general_work(*f.c.core, receipt)) << receipt;
      }
    };
    const std::size_t before = chat_submissions(f);
    const auto told = run_chat(f, conversation, b.item, "go");
    ASSERT_EQ(told.size(), 1U) << c.name;
    EXPECT_EQ(told[0].refused, c.reason) << c.name;
    EXPECT_EQ(told[0].receipt.has_value(), c.admitted) << c.name;
    if (c.admitted) {
      EXPECT_EQ(chat_submissions(f), before + 1) << c.name;
      EXPECT_EQ(f.c.resolver->closed_lanes().back(), general_lane("p", *told[0].receipt)) << c.name;
      EXPECT_TRUE(claim_released(f, b.conversation)) << c.name;
    } else {
      EXPECT_EQ(chat_submissions(f), before) << c.name;
      for (const std::string& lane : f.c.resolver->closed_lanes())
        EXPECT_EQ(lane.find("/general/"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace vok_orchestrate::general
