// The event feed: numbering, the backlog and its replay, the running-turn logs, emitters,
// subscribers on threads and a subscriber that falls behind.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "vok_host/feed.hpp"
#include "vok_server/feed_subscription.hpp"

namespace vok_host {
namespace {

using Json = nlohmann::ordered_json;

std::uint64_t seq_of(const FeedEvent& e) {
  return (*e)["seq"].get<std::uint64_t>();
}

// How many events the backlog keeps: the longest replay the feed still gives.
std::size_t backlog_of(const Feed& feed) {
  std::uint64_t lo = 0, hi = feed.seq();  // replay_after(hi) always answers
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (feed.replay_after(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return static_cast<std::size_t>(feed.seq() - hi);
}

TEST(Feed, NumbersEveryEventFromOneAndWritesSeqLast) {
  auto feed = Feed::create();
  EXPECT_EQ(feed->seq(), 0U);
  auto rx = feed->receiver();
  EXPECT_EQ(feed->send(Json{{"kind", "a"}, {"session", "s"}}), 1U);
  EXPECT_EQ(feed->send(Json{{"seq", 99}, {"kind", "b"}}), 2U);
  EXPECT_EQ(feed->send(Json(5)), 3U);
  auto first = *rx.recv(vok_os::sync::CancelToken::never());
  EXPECT_EQ(first->dump(), R"({"kind":"a","session":"s","seq":1})");
  // A sender's own "seq" is replaced where it stands.
  EXPECT_EQ((*rx.recv(vok_os::sync::CancelToken::never()))->dump(), R"({"seq":2,"kind":"b"})");
  EXPECT_EQ((*rx.recv(vok_os::sync::CancelToken::never()))->dump(), R"({"seq":3})");
}

TEST(Feed, ReplaysTheBacklogUntilEventsHaveLeftIt) {
  auto feed = Feed::create();
  EXPECT_EQ(feed->replay_after(0)->size(), 0U);
  EXPECT_FALSE(feed->replay_after(1));  // beyond the newest: a restarted process
  for (int i = 0; i < 8193; ++i) feed->send(Json{{"kind", "x"}});
  EXPECT_FALSE(feed->replay_after(0));  // event 1 has left the backlog
  auto after1 = feed->replay_after(1);
  ASSERT_TRUE(after1);
  ASSERT_EQ(after1->size(), 8192U);
  EXPECT_EQ(seq_of(after1->front()), 2U);
  EXPECT_EQ(seq_of(after1->back()), 8193U);
  EXPECT_EQ(feed->replay_after(8190)->size(), 3U);
  EXPECT_TRUE(feed->replay_after(8193)->empty());
  EXPECT_FALSE(feed->replay_after(8194));
  EXPECT_FALSE(feed->replay_after(UINT64_MAX));
}

// Large events bound the backlog by their written size: the oldest leave once the bytes pass
// the bound, the replay and a late receiver see exactly what is kept, and an event larger than
// the whole bound still stays until the next one comes.
TEST(Feed, BoundsTheBacklogByTheWrittenSizeOfItsEvents) {
  auto feed = Feed::create();
  auto rx = feed->receiver();
  const std::string big(64 * 1024, 'x');
  constexpr std::size_t kSends = 200;
  for (std::size_t i = 0; i < kSends; ++i) feed->send(Json{{"kind", "big"}, {"text", big}});
  const std::size_t per = Json{{"kind", "big"}, {"text", big}}.dump().size();
  const std::size_t fit = kFeedBytes / per;
  EXPECT_LE(feed->kept_bytes(), kFeedBytes);
  EXPECT_GE(feed->kept_bytes(), (fit - 1) * per);
  EXPECT_LT(feed->kept(), kSends);
  const std::uint64_t oldest = kSends - feed->kept() + 1;
  EXPECT_FALSE(feed->replay_after(oldest - 2));
  auto replay = feed->replay_after(oldest - 1);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->size(), feed->kept());
  EXPECT_EQ(seq_of(replay->front()), oldest);
  EXPECT_EQ(seq_of(replay->back()), kSends);

  // The receiver that read nothing lost what left and goes on with the oldest kept event.
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(),
            (vok_os::sync::BroadcastError{vok_os::sync::WaitError::lagged, oldest - 1}));
  for (std::uint64_t s = oldest; s <= kSends; ++s) ASSERT_EQ(seq_of(*rx.try_recv()), s);
  EXPECT_EQ(rx.try_recv().error().reason, vok_os::sync::WaitError::empty);

  const std::string huge(kFeedBytes + 1, 'y');
  feed->send(Json{{"kind", "huge"}, {"text", huge}});
  EXPECT_EQ(feed->kept(), 1U);
  EXPECT_EQ((*rx.try_recv())->at("text"), huge);
  feed->send(Json{{"kind", "small"}});
  EXPECT_EQ(feed->kept(), 1U);
  EXPECT_EQ(feed->replay_after(kSends + 1)->size(), 1U);
  EXPECT_EQ((*rx.try_recv())->at("kind"), "small");
}

// The backlog keeps its events as written text: once no reader holds an event's value and
// newer events followed, the value is gone, and a replay or a receiver that was behind gets an
// equal value built from the text, written to the same bytes.
TEST(Feed, LetsGoOfValuesNoReaderHoldsAndGivesTheSameEventsFromTheirText) {
  auto feed = Feed::create();
  auto rx = feed->receiver();
  auto behind = feed->receiver();
  feed->send(Json{{"kind", "t"},
                  {"text", "\u00e9 \u2028 \"q\" \\"},
                  {"n", -3},
                  {"x", 1.5},
                  {"max", UINT64_MAX},
                  {"nested", Json{{"b", nullptr}, {"a", Json::array({1, true, "z"})}}}});
  feed->send(Json{{"seq", 99}, {"kind", "own"}});
  feed->send(Json(5));
  feed->send(Json::object());
  std::vector<std::string> written;
  std::vector<std::weak_ptr<const Json>> values;
  for (int i = 0; i < 4; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    written.push_back((*got)->dump());
    values.push_back(*got);
  }
  EXPECT_EQ(written[1], R"({"seq":2,"kind":"own"})");
  EXPECT_EQ(written[2], R"({"seq":3})");
  EXPECT_EQ(written[3], R"({"seq":4})");
  for (int i = 0; i < 100; ++i) feed->send(Json{{"kind", "x"}});
  for (const auto& v : values) EXPECT_TRUE(v.expired());

  const auto replay = feed->replay_after(0);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->size(), 104U);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*replay)[i]->dump(), written[i]);
  EXPECT_EQ(seq_of((*replay)[0]), 1U);
  for (std::size_t i = 0; i < 4; ++i) {
    auto got = behind.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->dump(), written[i]);
  }
  // The newest events share the value receivers got.
  auto newest = rx.try_recv();
  for (int i = 1; i < 100; ++i) newest = rx.try_recv();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->get(), feed->replay_after(103)->front().get());
}

// A receiver takes what is kept in one go when it wakes: events sent after that wake come
// next, in order, and a copy reads on independently from the same place.
TEST(Feed, AReceiverTakesAllThatWaitsAndACopyReadsOnAlone) {
  auto feed = Feed::create();
  auto rx = feed->receiver();
  for (int i = 0; i < 3; ++i) feed->send(Json{{"kind", "x"}});
  EXPECT_EQ(seq_of(*rx.try_recv()), 1U);
  auto copy = rx;
  feed->send(Json{{"kind", "x"}});
  for (auto* r : {&rx, &copy}) {
    std::vector<std::uint64_t> seqs;
    while (auto e = r->try_recv()) seqs.push_back(seq_of(*e));
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3, 4}));
  }
}

// A receiver that waits is woken by a send from another thread, by its token, by its
// deadline, and once the feed is gone it drains what it has not read and then ends.
TEST(Feed, AWaitingReceiverWakesForAnEventItsTokenItsDeadlineAndTheEnd) {
  auto feed = Feed::create();
  auto rx = feed->receiver();
  {
    std::jthread sender([&] { feed->send(Json{{"kind", "x"}}); });
    EXPECT_EQ(seq_of(*rx.recv(vok_os::sync::CancelToken::never())), 1U);
  }
  vok_os::sync::CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(rx.recv(token).error().reason, vok_os::sync::WaitError::cancelled);
  EXPECT_EQ(
      rx.recv_until(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now()).error().reason,
      vok_os::sync::WaitError::timed_out);
  feed->send(Json{{"kind", "x"}});
  feed.reset();
  EXPECT_EQ(seq_of(*rx.recv(vok_os::sync::CancelToken::never())), 2U);
  EXPECT_EQ(rx.recv(vok_os::sync::CancelToken::never()).error().reason,
            vok_os::sync::WaitError::closed);
}

TEST(Feed, KeepsTheLogOfARunningTurnOnly) {
  auto feed = Feed::create();
  feed->send(Json{{"kind", "text"}, {"session", "s"}});  // no turn runs: not logged
  feed->send(Json{{"kind", "turn_started"}, {"session", "s"}});
  feed->send(Json{{"kind", "text"}, {"session", "s"}});
  feed->send(Json{{"kind", "text"}, {"session", 7}});  // a number never takes part
  feed->send(Json{{"kind", "text"}});
  auto pos = feed->position("s");
  EXPECT_EQ(pos.seq, 5U);
  ASSERT_EQ(pos.log.size(), 2U);
  EXPECT_EQ((*pos.log[0])["kind"], "turn_started");
  // A second start begins an empty log again.
  feed->send(Json{{"kind", "turn_started"}, {"session", "s"}});
  EXPECT_EQ(feed->position("s").log.size(), 1U);
  feed->send(Json{{"kind", "turn_finished"}, {"session", "s"}});
  EXPECT_TRUE(feed->position("s").log.empty());
  EXPECT_EQ(feed->position("s").seq, 7U);
  EXPECT_TRUE(feed->position("other").log.empty());
}

// A surface that attaches is told a turn runs exactly when the feed has announced it before
// the position it follows from: one begun but not yet announced starts after that position,
// and would otherwise be drawn twice (as the running turn, then as its start).
TEST(Feed, TheRunningTurnIsTheOneItsLogHolds) {
  auto feed = Feed::create();
  EXPECT_TRUE(feed->position("s").running().is_null());
  feed->send(Json{{"kind", "turn_started"}, {"session", "s"}, {"input", "Fix the fence"}});
  feed->send(Json{{"kind", "text"}, {"session", "s"}, {"text", "On it"}});
  EXPECT_EQ(feed->position("s").running(), "Fix the fence");
  EXPECT_TRUE(feed->position("other").running().is_null());
  feed->send(Json{{"kind", "turn_finished"}, {"session", "s"}});
  EXPECT_TRUE(feed->position("s").running().is_null());
}

// A page that attaches during a very long turn sees all of its text: runs of text pieces are
// folded into one event, and past the limit the newest events stay (with the start).
TEST(Feed, ALongTurnKeepsItsWholeTextAndItsNewestEvents) {
  auto feed = Feed::create();
  feed->send(Json{{"kind", "turn_started"}, {"session", "s"}, {"input", "write"}});
  std::string answer;
  for (std::size_t i = 0; i < 40000; ++i) {
    const std::string piece = "w" + std::to_string(i) + " ";
    answer += piece;
    feed->send(Json{{"kind", "text"}, {"text", piece}, {"session", "s"}});
  }
  auto pos = feed->position("s");
  ASSERT_EQ(pos.log.size(), 2U);
  EXPECT_EQ((*pos.log[0])["kind"], "turn_started");
  EXPECT_EQ((*pos.log[1])["text"], answer);
  EXPECT_EQ(seq_of(pos.log[1]), pos.seq);
  EXPECT_EQ(feed->kept(), backlog_of(*feed) + 2);

  // Text between other events folds per run; the oldest runs and events leave first.
  feed->send(Json{{"kind", "event"}, {"session", "s"}, {"n", 0}});
  for (std::size_t i = 1; i <= kTurnLogLimit; ++i) {
    feed->send(Json{{"kind", "text"}, {"text", "a"}, {"session", "s"}});
    feed->send(Json{{"kind", "text"}, {"text", "b"}, {"session", "s"}});
    feed->send(Json{{"kind", "event"}, {"session", "s"}, {"n", i}});
  }
  feed->send(Json{{"kind", "text"}, {"text", "end"}, {"session", "s"}});
  pos = feed->position("s");
  ASSERT_EQ(pos.log.size(), kTurnLogLimit);
  EXPECT_EQ((*pos.log.front())["kind"], "turn_started");
  EXPECT_EQ((*pos.log.back())["text"], "end");
  EXPECT_EQ(seq_of(pos.log.back()), pos.seq);
  EXPECT_EQ((*pos.log[pos.log.size() - 2])["n"], kTurnLogLimit);
  EXPECT_EQ((*pos.log[pos.log.size() - 3])["text"], "ab");
  for (std::size_t i = 1; i < pos.log.size(); ++i)
    ASSERT_LT(seq_of(pos.log[i - 1]), seq_of(pos.log[i]));
  EXPECT_EQ(feed->kept(), backlog_of(*feed) + kTurnLogLimit);
  feed->send(Json{{"kind", "turn_finished"}, {"session", "s"}});
  EXPECT_TRUE(feed->position("s").log.empty());
  EXPECT_EQ(feed->kept(), backlog_of(*feed));
  EXPECT_LE(feed->kept_bytes(), kFeedBytes);
}

TEST(Feed, AnEmitterSendsExtEvents) {
  auto feed = Feed::create();
  auto rx = feed->receiver();
  Emitter(feed).emit("reduzuv:job", Json{{"step", 1}});
  EXPECT_EQ((*rx.recv(vok_os::sync::CancelToken::never()))->dump(),
            R"({"kind":"ext","name":"reduzuv:job","payload":{"step":1},"seq":1})");
}

TEST(Feed, SendersOnManyThreadsReachEverySubscriberInSeqOrder) {
  auto feed = Feed::create();
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<Feed::Receiver> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(feed->receiver());
  std::vector<std::vector<std::uint64_t>> got(rxs.size());
  {
    std::vector<std::jthread> readers;
    for (std::size_t r = 0; r < rxs.size(); ++r)
      readers.emplace_back([&, r] {
        while (got[r].size() < kThreads * kEach)
          got[r].push_back(seq_of(*rxs[r].recv(vok_os::sync::CancelToken::never())));
      });
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) feed->send(Json{{"kind", "x"}});
      });
  }
  for (const auto& seqs : got) {
    ASSERT_EQ(seqs.size(), std::size_t{kThreads * kEach});
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
  }
}

TEST(Feed, ASubscriberThatFallsBehindLearnsHowFarAndCatchesUp) {
  auto feed = Feed::create();
  auto sub = feed->subscribe();
  constexpr std::uint64_t kSent = kFeedSlots + 808;
  for (std::uint64_t i = 0; i < kSent; ++i) feed->send(Json{{"kind", "x"}});
  auto next = sub->next(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now());
  ASSERT_EQ(next.kind, vok_server::FeedNext::Kind::lagged);
  EXPECT_EQ(next.skipped, 808U);
  // What it missed is gone from the replay too: the page reloads ("resync") and then
  // reads on from the oldest kept event up to the newest.
  EXPECT_FALSE(feed->replay_after(0));
  std::uint64_t last = 0;
  while (true) {
    auto e = sub->next(vok_os::sync::CancelToken::never(), vok_os::sync::Clock::now());
    if (e.kind != vok_server::FeedNext::Kind::event) break;
    if (last) {
      ASSERT_EQ(seq_of(e.event), last + 1);
    }
    last = seq_of(e.event);
  }
  EXPECT_EQ(last, kSent);
}

// An unnumbered event reaches the receivers open when it is passed, after the numbered events
// sent before it and before those sent after it; it has no "seq" and is kept nowhere.
TEST(Feed, APassedEventReachesOpenReceiversInPlaceAndIsKeptNowhere) {
  auto feed = Feed::create();
  auto early = feed->receiver();
  feed->send(Json{{"kind", "a"}});
  feed->pass(Json{{"kind", "tool_output"}, {"text", "hi"}});
  auto late = feed->receiver();  // opened after the pass: never sees it
  feed->send(Json{{"kind", "b"}});
  feed->pass(Json{{"kind", "tool_output"}, {"text", "there"}});

  const auto read_all = [](Feed::Receiver& r) {
    std::vector<std::string> out;
    while (true) {
      auto got = r.try_recv();
      if (!got) break;
      const Json& e = **got;
      out.push_back(e.value("kind", "") + (e.contains("seq") ? "#" + e["seq"].dump() : "") +
                    (e.contains("text") ? ":" + e["text"].get<std::string>() : ""));
    }
    return out;
  };
  EXPECT_EQ(read_all(early),
            (std::vector<std::string>{"a#1", "tool_output:hi", "b#2", "tool_output:there"}));
  EXPECT_EQ(read_all(late), (std::vector<std::string>{"b#2", "tool_output:there"}));
  EXPECT_EQ(feed->seq(), 2U);
  EXPECT_EQ(feed->replay_after(0)->size(), 2U);
  EXPECT_EQ(feed->kept(), 2U);
}

// A receiver waiting with nothing numbered to read wakes for a passed event; one that fell
// behind the backlog loses the passed events among the lost ones with them.
TEST(Feed, APassedEventWakesAWaitingReceiverAndIsLostWithALag) {
  auto feed = Feed::create();
  auto waiting = feed->receiver();
  std::jthread passer([&] { feed->pass(Json{{"kind", "tool_output"}}); });
  auto got = waiting.recv(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(got);
  EXPECT_EQ((**got)["kind"], "tool_output");
  passer.join();

  auto behind = feed->receiver();
  feed->send(Json{{"kind", "x"}});
  feed->pass(Json{{"kind", "tool_output"}, {"text", "lost"}});
  // The pass followed event 1; events 1 and 2 leave the backlog.
  for (std::size_t i = 0; i <= kFeedSlots; ++i) feed->send(Json{{"kind", "x"}});
  feed->pass(Json{{"kind", "tool_output"}, {"text", "kept"}});
  auto lag = behind.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error().reason, vok_os::sync::WaitError::lagged);
  std::vector<std::string> texts;
  while (auto e = behind.try_recv())
    if ((**e).contains("text")) texts.push_back((**e)["text"]);
  EXPECT_EQ(texts, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace vok_host
