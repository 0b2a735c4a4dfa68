// The table of open approvals: the window's answer of a question and its "approval_closed",
// seen by a reader of the table that runs while the answer is given.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/approvals.hpp"
#include "vok_host/feed.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/oneshot.hpp"

namespace vok_host {
namespace {

using Json = nlohmann::ordered_json;
using Decision = Approvals::Decision;

// A reader of the table starts the moment the answer's decision reaches the asker (its wake
// token fires) and notes the feed's last event once it has read the table. The answer waits for
// that reader at most a short while and then goes on: a reader that could read the table at once
// has read it before the answer went on, and one that must wait for the answer's lock reads it
// once the answer lets it go, whatever the time waited. So what the reader notes does not
// depend on that time, only on what the answer sent before it let the table go.
TEST(ApprovalTable, AReaderThatFindsTheAnsweredQuestionGoneFindsItsCloseSent) {
  const auto feed = Feed::create();
  Approvals table(feed);
  auto [answer, asked] = vok_os::sync::OneShot<Decision>::channel();
  const vok_os::sync::CancelToken wake =
      table.open(7, Json{{"session", "s1"}, {"title", "Write?"}}, std::move(answer));

  std::mutex m;
  std::condition_variable cv;
  bool read = false;
  bool still_open = true;
  std::uint64_t seen_seq = 0;
  std::optional<std::thread> reader;
  const auto waker = wake.on_cancel([&] {
    reader.emplace([&] {
      bool open = false;
      for (const auto& [id, notice] : table.pending()) open = open || id == 7;
      const std::uint64_t seq = feed->seq();
      std::lock_guard lock(m);
      still_open = open;
      seen_seq = seq;
      read = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return read; });
  });

  const auto given = table.answer(7, Decision::AllowOnce);
  ASSERT_TRUE(given) << given.error().message();
  ASSERT_TRUE(reader.has_value());
  reader->join();

  const auto decision = asked.try_recv();
  ASSERT_TRUE(decision);
  EXPECT_EQ(*decision, Decision::AllowOnce);
  const auto kept = feed->replay_after(0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1U);
  EXPECT_EQ((*kept->front())["kind"], "approval_closed");
  EXPECT_EQ((*kept->front())["id"], 7);
  EXPECT_FALSE(still_open);
  EXPECT_EQ(seen_seq, feed->seq());
  EXPECT_TRUE(table.pending().empty());

  // A second answer of the same question finds nothing and sends nothing.
  const auto again = table.answer(7, Decision::Deny);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that approval is no longer pending");
  EXPECT_EQ(feed->seq(), 1U);
}

// The events the feed holds, as (kind, id) texts.
std::vector<std::string> approval_events(Feed& feed) {
  std::vector<std::string> out;
  const auto kept = feed.replay_after(0);
  if (!kept) return out;
  for (const auto& e : *kept)
    out.push_back((*e)["kind"].get<std::string>() + " " + (*e)["id"].dump());
  return out;
}

// An approval of an orchestrated task's call, answered by its number: the task's question takes
// the answer first (outside the table's lock, the approval still listed and no other answer let
// in), then the approval is removed, its asker gets the same decision and it closes once; a
// second answer finds it no longer pending and sends nothing. When the task does not take the
// answer, the asker's does.
TEST(ApprovalTable, AnAnswerGoesFirstToTheTasksQuestionAndClosesTheApprovalOnce) {
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "the task takes it" : "the task does not take it");
    const auto feed = Feed::create();
    Approvals table(feed);
    std::optional<Decision> given_to_task;
    bool listed_meanwhile = false;
    std::string second_meanwhile;
    table.answer_tasks_with([&](const Json& request, Decision decision) {
      EXPECT_EQ(request, (Json{{"task", "t-1"}, {"action", "files.write"}}));
      given_to_task = decision;
      for (const auto& [id, notice] : table.pending())
        listed_meanwhile = listed_meanwhile || id == 7;
      const auto again = table.answer(7, Decision::Deny);
      second_meanwhile = again ? "answered" : again.error().message();
      return taken;
    });
    auto [answer, asked] = vok_os::sync::OneShot<Decision>::channel();
    (void)table.open(
        7, Json{{"session", "s1"}, {"request", {{"task", "t-1"}, {"action", "files.write"}}}},
        std::move(answer));

    const auto given = table.answer(7, Decision::AllowAlways);
    ASSERT_TRUE(given) << given.error().message();
    EXPECT_EQ(given_to_task, Decision::AllowAlways);
    EXPECT_TRUE(listed_meanwhile);
    EXPECT_EQ(second_meanwhile, "that approval is no longer pending");
    const auto heard = asked.try_recv();
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, Decision::AllowAlways);
    EXPECT_TRUE(table.pending().empty());
    EXPECT_EQ(approval_events(*feed), std::vector<std::string>{"approval_closed 7"});

    const auto again = table.answer(7, Decision::Deny);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "that approval is no longer pending");
    EXPECT_EQ(approval_events(*feed), std::vector<std::string>{"approval_closed 7"});
  }
}

// The work's answer of an approval of the table: one of another conversation stays open and
// sends nothing; the answer of its own closes it once, after the table is let go; a second
// answer finds it no longer pending and sends nothing.
TEST(ApprovalTable, TheWorksAnswerClosesOnlyWhatItAnswered) {
  const auto feed = Feed::create();
  Approvals table(feed);
  auto [answer, asked] = vok_os::sync::OneShot<Decision>::channel();
  (void)table.open(3, Json{{"session", "s1"}}, std::move(answer));

  const struct {
    std::optional<std::string> conversation;
    const char* error;  // null: answered
    std::vector<std::string> events;
  } cases[] = {
      {"s2", "that approval belongs to another conversation", {}},
      {std::nullopt, "that approval belongs to another conversation", {}},
      {"s1", nullptr, {"approval_closed 3"}},
      {"s1", "that approval is no longer pending", {"approval_closed 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conversation.value_or("(none)"));
    const auto got = table.answer_in(3, Decision::AllowOnce, c.conversation);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      const auto heard = asked.try_recv();
      ASSERT_TRUE(heard);
      EXPECT_EQ(*heard, Decision::AllowOnce);
    }
    EXPECT_EQ(approval_events(*feed), c.events);
  }
}

}  // namespace
}  // namespace vok_host
