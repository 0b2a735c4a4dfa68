// The table of open approvals: the window's answer of a question and its "approval_closed",
// seen by a reader of the table that runs while the answer is given.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

}  // namespace
}  // namespace vok_host
