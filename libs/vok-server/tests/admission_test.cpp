// The head readers' places, at chosen times: when a connection that has nothing more to read
// is a slow head, which place a newer connection takes, and the bounds on slow heads.
#include "../src/serve/admission.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace vok_server::serve {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

constexpr auto kGrace = 250ms;

// The server's side of a connection, whose reading side eviction shuts.
class Socket {
 public:
  Socket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ours_ = fds[0];
      theirs_ = fds[1];
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (ours_ >= 0) ::close(ours_);
    if (theirs_ >= 0) ::close(theirs_);
  }
  int fd() const { return ours_; }
  // Whether the server's reading side was shut: a read ends at once, with nothing sent.
  bool shut() const {
    char byte = 0;
    return ::recv(ours_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int ours_ = -1;
  int theirs_ = -1;
};

// Connections and their places; the sockets outlive the places.
struct Connections {
  std::deque<Socket> sockets;
  std::vector<HeadReaders::Place> places;

  // The connection from `peer` accepted at `at`; false when it found no place.
  bool enter(HeadReaders& heads, const std::string& peer, Time at) {
    sockets.emplace_back();
    auto place = heads.enter(sockets.back().fd(), peer, at);
    if (!place) {
      sockets.pop_back();
      return false;
    }
    places.push_back(std::move(*place));
    return true;
  }
};

// The owner's page opens two connections at once while slow heads hold the other places; the
// first read of each finds nothing, the head still on its way. A newer connection takes the
// place of a slow head, never one of theirs, whose heads then come whole.
TEST(HeadReaders, AFreshConnectionWhoseFirstReadFindsNothingKeepsItsPlace) {
  HeadReaders heads(
      {.room = 4, .slow = 4, .share = 4, .slow_after = kGrace, .keep_slow = 0ms, .stale = 1h});
  const Time t0{};
  Connections c;
  ASSERT_TRUE(c.enter(heads, "10.0.0.2", t0));
  ASSERT_TRUE(c.enter(heads, "10.0.0.3", t0));
  const Time judged = t0 + kGrace;
  c.places[0].nothing_to_read(judged);
  c.places[1].nothing_to_read(judged);
  ASSERT_TRUE(c.enter(heads, "127.0.0.1", judged));
  ASSERT_TRUE(c.enter(heads, "127.0.0.1", judged));
  c.places[2].nothing_to_read(judged + 1ms);
  c.places[3].nothing_to_read(judged + 1ms);

  ASSERT_TRUE(c.enter(heads, "10.0.0.4", judged + 2ms));
  EXPECT_TRUE(c.places[0].evicted());
  EXPECT_TRUE(c.sockets[0].shut());
  for (const std::size_t owners : {2, 3}) {
    EXPECT_FALSE(c.places[owners].evicted()) << owners;
    EXPECT_FALSE(c.sockets[owners].shut()) << owners;
  }
  // Their heads came: the places go back, and the next connection has one of them.
  c.places[2].release();
  c.places[3].release();
  EXPECT_TRUE(c.enter(heads, "10.0.0.5", judged + 3ms));
  EXPECT_FALSE(c.places[1].evicted());
}

// With every place held by connections within their grace, a newer one finds none (the
// serving loop reads its head itself); once their grace is over, nothing to read makes them
// slow heads, and the next one takes the longest awaited one's place.
TEST(HeadReaders, PlacesWithinTheirGraceAreNotTaken) {
  HeadReaders heads(
      {.room = 2, .slow = 2, .share = 2, .slow_after = kGrace, .keep_slow = 0ms, .stale = 1h});
  const Time t0{};
  Connections c;
  ASSERT_TRUE(c.enter(heads, "10.0.0.2", t0));
  ASSERT_TRUE(c.enter(heads, "10.0.0.2", t0 + 1ms));
  EXPECT_EQ(c.places[0].slow_from(), t0 + kGrace);
  c.places[0].nothing_to_read(t0 + 2ms);
  c.places[1].nothing_to_read(t0 + 2ms);
  EXPECT_FALSE(c.enter(heads, "10.0.0.3", t0 + kGrace - 1ms));
  const Time over = t0 + 1ms + kGrace;
  c.places[0].nothing_to_read(over);
  c.places[1].nothing_to_read(over);
  EXPECT_EQ(c.places[0].slow_from(), std::nullopt);
  EXPECT_EQ(c.places[1].slow_from(), std::nullopt);
  ASSERT_TRUE(c.enter(heads, "10.0.0.3", over));
  EXPECT_TRUE(c.places[0].evicted());
  EXPECT_TRUE(c.sockets[0].shut());
  EXPECT_FALSE(c.places[1].evicted());
}

// The bounds on slow heads, judged in the order the connections came, at `awaited` after they
// did: an address holds at most its share of them, and all of them at most `slow`.
TEST(HeadReaders, SlowHeadsAreBoundedByAddressAndInAll) {
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    std::chrono::milliseconds awaited;
    std::vector<bool> evicted;
  };
  const std::vector<Case> cases = {
      {"within the grace none is slow",
       {"a", "a", "a", "a", "a"},
       kGrace - 1ms,
       {false, false, false, false, false}},
      {"an address's third gives its first up",
       {"a", "a", "b", "a"},
       kGrace,
       {true, false, false, false}},
      {"the fourth in all gives up the first of the address holding most",
       {"a", "b", "b", "c"},
       kGrace,
       {false, true, false, false}},
      {"unix clients have no share", {"unix", "unix", "unix"}, kGrace, {false, false, false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HeadReaders heads(
        {.room = 8, .slow = 3, .share = 2, .slow_after = kGrace, .keep_slow = 0ms, .stale = 1h});
    const Time t0{};
    Connections c;
    for (const std::string& peer : k.peers) ASSERT_TRUE(c.enter(heads, peer, t0));
    for (auto& place : c.places) place.nothing_to_read(t0 + k.awaited);
    for (std::size_t i = 0; i < k.evicted.size(); ++i) {
      EXPECT_EQ(c.places[i].evicted(), k.evicted[i]) << i;
      EXPECT_EQ(c.sockets[i].shut(), k.evicted[i]) << i;
    }
  }
}

}  // namespace
}  // namespace vok_server::serve
