// Messages to agents: steered into a running turn or kept in a bounded inbox, their limits,
// and what is stored and announced.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/chats.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/sessions.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::core {
namespace {

using record::TaskRecord;
using testing::AgentsCore;
using vok_os::sync::CancelToken;

TEST(Messages, RefusesEmptyTextsAndOversizedContexts) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Old");
  c.core->agents().set_agent_state("Old", record::AgentState::Terminated);
  const std::vector<std::tuple<std::string, Letter, std::string>> cases = {
      {"blank", Letter{"Bo", "Ada", "   "}, "an empty message"},
      {"context of 8193 bytes", Letter{"Bo", "Ada", "hi", {}, std::string(8193, 'c')},
       "message context exceeds its size limit"},
      {"unknown", Letter{"Bo", "Ghost", "hi"}, "no agent named `Ghost`"},
      {"terminated", Letter{"Bo", "Old", "hi"}, "agent `Old` is terminated"},
  };
  for (const auto& [name, letter, error] : cases) {
    const auto sent = c.core->chats().send_with_context(letter);
    ASSERT_FALSE(sent) << name;
    EXPECT_EQ(sent.error().message(), error) << name;
  }
  EXPECT_EQ(
      c.core->chats().send_with_context(Letter{"Bo", "Ada", "hi", {}, std::string(8192, 'c')}),
      false);
  auto stored = c.folder.store->records().list("orch_message", "p");
  EXPECT_EQ(stored->size(), 1u);  // the refused ones left nothing
}

TEST(Messages, ThePendingContextOfARecipientIsBounded) {
  AgentsCore c;
  c.spawn("Ada");
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(
        c.core->chats().send_with_context(Letter{"Bo", "Ada", "part", {}, std::string(8000, 'c')}));
  // 56,000 bytes wait; 4000 more make 60,000.
  ASSERT_TRUE(
      c.core->chats().send_with_context(Letter{"Bo", "Ada", "part", {}, std::string(4000, 'c')}));
  EXPECT_EQ(c.core->chats()
                .send_with_context(Letter{"Bo", "Ada", "x", {}, std::string(6000, 'c')})
                .error()
                .message(),
            "pending message context is full");
  EXPECT_TRUE(
      c.core->chats().send_with_context(Letter{"Bo", "Ada", "x", {}, std::string(5536, 'c')}));
}

TEST(Messages, AMessageSteersTheRunningTurnOfItsLane) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bo");
  testing::AgentsTurn turn(c, *c.core->runs().create_run("Ada", spec::TaskSpec("work"),
                                                         record::Origin::external(), {}, {}));
  auto feed = c.core->events().subscribe();
  EXPECT_EQ(c.core->chats().send_with_context(Letter{"Bo", "Ada", "look at x", "t-bo", "the data"}),
            true);
  const auto steered = turn.steered(c);
  ASSERT_EQ(steered.size(), 1u);
  EXPECT_EQ(steered[0].text, "Message from Bo: look at x");
  EXPECT_EQ(steered[0].context, "the data");
  EXPECT_TRUE(c.core->agents().agent("Ada")->inbox.empty());
  const auto said = testing::next_event<event::kind::Message>(feed);
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->delivered);
  EXPECT_EQ(said->task, "t-bo");
  {
    const auto sent = c.core->live().messages(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].from, "Bo");
    EXPECT_EQ(sent[0].to, "Ada");
    // The edge is the state's: a section that holds the state sees it with both agents.
    auto state = c.core->live().lock();
    ASSERT_EQ(state->messages.size(), 1u);
    EXPECT_EQ(state->messages[0].from, "Bo");
    EXPECT_EQ(state->messages[0].task, "t-bo");
    EXPECT_TRUE(state->agents.contains("Bo") && state->agents.contains("Ada"));
  }
  // The turn reads a message as it was sent, however long.
  const std::string longer(1200, 'l');
  EXPECT_EQ(c.core->chats().send_with_context(Letter{"Bo", "Ada", longer, "t-bo"}), true);
  EXPECT_EQ(turn.steered(c).back().text, "Message from Bo: " + longer);
  turn.gate.open();
}

// A running turn holds at most 64 waiting messages and 256 KiB of them, whatever their sizes,
// beside the context pending for the recipient: what passes a bound is refused, names it and
// goes nowhere, not into the inbox either. Once the turn read them, it takes messages again.
TEST(Messages, ARunningTurnTakesAtMostSixtyFourWaitingMessagesOfAQuarterMebibyte) {
  AgentsCore c;
  c.spawn("Ada");
  c.spawn("Bo");
  testing::AgentsTurn turn(c, *c.core->runs().create_run("Ada", spec::TaskSpec("work"),
                                                         record::Origin::external(), {}, {}));
  for (int i = 0; i < 56; ++i)
    ASSERT_EQ(c.core->chats().send_with_context(Letter{"Bo", "Ada", "note " + std::to_string(i)}),
              true)
        << i;
  // Eight contexts of 8000 bytes fill the recipient's pending context to 64,000 bytes; the
  // next that would pass 65,536 is refused with the recipient's text.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(
        c.core->chats().send_with_context(Letter{"Bo", "Ada", "part", {}, std::string(8000, 'c')}),
        true);
  const auto full =
      c.core->chats().send_with_context(Letter{"Bo", "Ada", "x", {}, std::string(2000, 'c')});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "pending message context is full");
  for (int i = 0; i < 500; ++i) {
    const auto refused = c.core->chats().send_with_context(Letter{"Bo", "Ada", "one more"});
    ASSERT_FALSE(refused) << i;
    ASSERT_EQ(refused.error().message(),
              "Ada's running turn has 64 messages waiting already; send again once it has read "
              "them");
  }
  EXPECT_TRUE(c.core->agents().agent("Ada")->inbox.empty());
  const auto steered = turn.steered(c);
  ASSERT_EQ(steered.size(), 64u);
  EXPECT_EQ(steered[55].text, "Message from Bo: note 55");

  // Read, the turn takes messages again, up to 256 KiB of them however few.
  const std::string large(100'000, 'l');
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(c.core->chats().send_with_context(Letter{"Bo", "Ada", large}), true) << i;
  for (int i = 0; i < 20; ++i) {
    const auto refused = c.core->chats().send_with_context(Letter{"Bo", "Ada", large});
    ASSERT_FALSE(refused) << i;
    ASSERT_EQ(refused.error().message(),
              "Ada's running turn would have more than 256 KiB of messages waiting; send again "
              "once it has read them");
  }
  EXPECT_TRUE(c.core->agents().agent("Ada")->inbox.empty());
  EXPECT_EQ(turn.steered(c).size(), 2u);
  turn.gate.open();
}

TEST(Messages, AThreadTurnTakesOnlyAnAgentsMessageWhenItIsTheOnlyOne) {
  AgentsCore c;
  const auto ada = c.spawn("Ada");
  c.spawn("Bo");
  auto r = vok_runtime::session::SessionRecord::empty(
      vok_core::SessionId::create(), vok_core::ProjectId(ada.scope),
      vok_runtime::session::CarryPolicy{}, std::nullopt);
  ASSERT_TRUE(
      c.folder.store->sessions().create(r.id.str(), ada.scope, *vok_core::json::to_value(r)));
  testing::AgentsTurn turn(
      c, *c.core->runs().create_run("Ada", spec::TaskSpec("work").with_thread(r.id.str()),
                                    record::Origin::external(), {}, {}));
  EXPECT_EQ(c.core->chats().send_with_context(Letter{"person", "Ada", "from outside"}), false);
  EXPECT_EQ(c.core->chats().send_with_context(Letter{"Bo", "Ada", "from a colleague"}), true);
  EXPECT_EQ(turn.steered(c).size(), 1u);
  EXPECT_EQ(c.core->agents().agent("Ada")->inbox.size(), 1u);
  turn.gate.open();
}

TEST(Messages, TheInboxKeepsItsNewestMailsWithANote) {
  AgentsCore c(InboxBounds{.mails = 5, .bytes = 1 << 20});
  c.spawn("Ada");
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(
        c.core->chats().send_with_context(Letter{"Bo", "Ada", "note " + std::to_string(i)}));
  const auto inbox = c.core->agents().agent("Ada")->inbox;
  ASSERT_EQ(inbox.size(), 5u);
  EXPECT_EQ(inbox[0].text, "(8 older messages were dropped)");
  EXPECT_EQ(inbox[1].text, "note 8");
  EXPECT_EQ(inbox[4].text, "note 11");
  const auto stored = c.stored(record::kAgentKind, "p/Ada");
  EXPECT_EQ(vok_core::json::from_value<record::AgentRecord>(*stored)->inbox, inbox);

  AgentsCore bytes(InboxBounds{.mails = 100, .bytes = 100});
  bytes.spawn("Ada");
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(
        bytes.core->chats().send_with_context(Letter{"Bo", "Ada", std::string(30, 'a' + i)}));
  const auto kept = bytes.core->agents().agent("Ada")->inbox;
  std::size_t total = 0;
  for (const auto& m : kept) total += m.text.size() + m.context.size();
  EXPECT_LE(total, 100u + kept[0].text.size());
  EXPECT_EQ(kept.back().text, std::string(30, 'j'));
}

// The inbox keeps the whole text with its credentials replaced; the stored message and the
// event carry it clipped.
TEST(Messages, TextsAreScrubbedWhereTheyAreKeptAndClippedWhereTheyAreStoredAndAnnounced) {
  AgentsCore c;
  c.spawn("Ada");
  const std::string secret = "sk-ant-api03-abcdefghijklmnop";
  auto feed = c.core->events().subscribe();
  ASSERT_TRUE(c.core->chats().send_with_context(
      Letter{"Bo", "Ada", secret + " " + std::string(1200, 'w'), {}, "key " + secret}));
  const std::string kept = "[redacted] " + std::string(989, 'w') + "…";
  EXPECT_EQ(c.core->agents().agent("Ada")->inbox.at(0).text,
            "[redacted] " + std::string(1200, 'w'));
  EXPECT_EQ(c.core->agents().agent("Ada")->inbox.at(0).context, "key [redacted]");
  const auto said = testing::next_event<event::kind::Message>(feed);
  EXPECT_EQ(said->text, kept);
  const auto stored = c.folder.store->records().list("orch_message", "p");
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].at("text"), kept);
  EXPECT_EQ((*stored)[0].at("from"), "Bo");
  EXPECT_TRUE((*stored)[0].at("task").is_null());
}

// A message's record is keyed by its time and a random id of 32 hex digits, whether or not
// other messages were sent in the same millisecond, and keeps the time it was made.
TEST(Messages, AMessageRecordIsKeyedByItsTimeAndARandomId) {
  AgentsCore c;
  c.spawn("Ada");
  const std::uint64_t before = record::now_ms();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(c.core->chats().send_with_context(Letter{"Bo", "Ada", "n" + std::to_string(i)}));
  const std::uint64_t after = record::now_ms();
  const auto stored = c.folder.store->record_texts().list("orch_message", "p");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  std::set<std::string> keys;
  for (const auto& [key, text] : *stored) {
    const auto value = vok_core::json::parse(text);
    ASSERT_TRUE(value) << text;
    const std::uint64_t at = value->at("at_ms").get<std::uint64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    const std::string time = std::to_string(at) + "-";
    ASSERT_TRUE(key.starts_with(time)) << key;
    const std::string rest = key.substr(time.size());
    EXPECT_EQ(rest.size(), 32u) << key;
    EXPECT_TRUE(std::ranges::all_of(rest, [](char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    })) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 3u);
}

}  // namespace
}  // namespace vok_orchestrate::core
