// The TLS front door on loopback: a pinning client and OpenSSL's own s_client through it to a
// plain target, the refusal of another key, the handshake limit, the connection places and the
// certificate's re-issue when the addresses change.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pinned_client.hpp"
#include "vok_mobile/lan/front.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

using namespace vok_mobile::lan;
using mobile_test::PinnedClient;

constexpr Ipv4 kHome = (192U << 24) | (168U << 16) | (1U << 8) | 20U;
constexpr Ipv4 kCafe = (10U << 24) | 7U;

// The loopback server the door forwards to: each connection, on a thread of its own, is read
// up to a line feed (or the end of the stream), answered with the bytes in upper case and
// closed; blank lines are passed over, so a connection that sent only a request head's end
// stays open. It counts what it was sent.
class Target {
 public:
  Target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard hold(lock_);
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : answering_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      std::lock_guard hold(lock_);
      open_.push_back(fd);
      answering_.emplace_back([this, fd] { answer(fd); });
    }
  }
  void answer(int fd) {
    std::string line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
      ++bytes_;
      line += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (c != '\n') continue;
      if (line != "\n" && line != "\r\n") break;
      line.clear();
    }
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::lock_guard hold(lock_);
    std::erase(open_, fd);
    ::close(fd);
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> open_;  // the connections being answered
  std::vector<std::thread> answering_;
};

// Addresses the test changes as Wi-Fi would.
struct Network {
  std::mutex lock;
  std::vector<Ipv4> now{kHome};
  AddressSource source() {
    return [this]() -> vok_mobile::MobileResult<std::vector<Ipv4>> {
      std::lock_guard hold(lock);
      return now;
    };
  }
};

// The door with its own places: `kept` is how long a handshake keeps its place before a
// newcomer takes it, `outrun` by how much a younger one makes it give way all the same (both
// long by default, so that what is full stays full however slow the test).
struct Door {
  vok_test::TempDir store;
  Target target;
  Network network;
  std::shared_ptr<Slots> slots;
  std::optional<Front> front;

  explicit Door(std::chrono::milliseconds handshake = kHandshakeLimit,
                std::chrono::milliseconds kept = std::chrono::hours(1),
                std::chrono::milliseconds outrun = std::chrono::hours(1))
      : slots(Slots::make(kTotalConnections, kConnectionsPerAddress, kHandshakingConnections, kept,
                          outrun)) {
    auto key = VOK_MUST(tls_key(store.path()));
    auto identity = VOK_MUST(Identity::make(key, network.now, std::chrono::system_clock::now()));
    front.emplace(
        VOK_MUST(Front::serve(VOK_MUST(bind(0)), identity, target.port(), slots,
                              {.addresses = network.source(), .handshake_limit = handshake})));
  }
  std::string pin() const { return front->identity()->key_sha256(); }
};

// Waits for `done` for up to ten seconds, looking every few milliseconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(FrontDoor, APinningPhoneReachesTheTargetOverTls13) {
  Door door;
  std::string why;
  auto phone = PinnedClient::open(door.front->port(), door.pin(), why);
  ASSERT_TRUE(phone) << why;
  EXPECT_EQ(phone->version(), "TLSv1.3");
  EXPECT_EQ(phone->addresses(), std::vector<std::string>{"192.168.1.20"});
  ASSERT_TRUE(phone->send("hello door\n"));
  EXPECT_EQ(phone->read_all(), "HELLO DOOR\n");
  // The end of the phone's stream reaches the target as the end of its input.
  auto quiet = PinnedClient::open(door.front->port(), door.pin(), why);
  ASSERT_TRUE(quiet) << why;
  ASSERT_TRUE(quiet->send("half"));
  quiet->close_writing();
  EXPECT_EQ(quiet->read_all(), "HALF");
}

TEST(FrontDoor, APhonePinningAnotherKeyNeverSendsItsRequest) {
  Door door;
  Door other;
  std::string why;
  EXPECT_FALSE(PinnedClient::open(door.front->port(), other.pin(), why));
  EXPECT_EQ(why, "the door shows another key");
  EXPECT_TRUE(eventually([&] { return door.slots->open() == 0; }));
  EXPECT_EQ(door.target.bytes(), 0U);
}

TEST(FrontDoor, OpensslClientGetsThroughWithTls13) {
  Door door;
  const std::string command = fmt::format(
      "printf 'ping\\n' | timeout 20 openssl s_client -connect 127.0.0.1:{} -tls1_3 -brief "
      "-ign_eof 2>&1",
      door.front->port());
  FILE* run = ::popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, run)) out.append(buffer, n);
  EXPECT_EQ(::pclose(run), 0) << out;
  EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("PING\n"), std::string::npos) << out;
}

// More than the door's buffers and many TLS records each way, in writes of odd sizes: every
// byte arrives once and in order, whatever OpenSSL read ahead of what the door asked for.
TEST(FrontDoor, ALongStreamCrossesWholeBothWays) {
  Door door;
  std::string why;
  auto phone = PinnedClient::open(door.front->port(), door.pin(), why);
  ASSERT_TRUE(phone) << why;
  std::string sent;
  for (std::size_t i = 0; sent.size() < 200'000; ++i)
    sent += fmt::format("chunk {} of the stream; ", i);
  for (std::size_t at = 0; at < sent.size(); at += 1531)
    ASSERT_TRUE(phone->send(sent.substr(at, 1531)));
  ASSERT_TRUE(phone->send("\n"));
  std::string upper = sent + "\n";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(phone->read_all(), upper);
  EXPECT_EQ(door.target.bytes(), sent.size() + 1);
}

// The key exchange groups a phone may offer, each alone: the door takes each.
TEST(FrontDoor, EachOfferedKeyExchangeGroupIsTaken) {
  Door door;
  for (const char* group : {"X25519", "P-256", "P-384"}) {
    const std::string command = fmt::format(
        "printf 'ping\\n' | timeout 20 openssl s_client -connect 127.0.0.1:{} -tls1_3 -groups "
        "{} -ign_eof 2>&1",
        door.front->port(), group);
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string out;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, run)) out.append(buffer, n);
    EXPECT_EQ(::pclose(run), 0) << group << out;
    EXPECT_NE(out.find("PING\n"), std::string::npos) << group << out;
    const std::string temp =
        std::string(group) == "X25519"
            ? "X25519"
            : "ECDH, " + std::string(group == std::string("P-256") ? "prime256v1" : "secp384r1");
    EXPECT_NE(out.find("Server Temp Key: " + temp), std::string::npos) << group << out;
  }
}

TEST(FrontDoor, ASilentPeerIsDroppedAtTheHandshakeLimit) {
  Door door(std::chrono::milliseconds(300));
  testing::internal::CaptureStderr();
  const int fd = mobile_test::tcp_connect(door.front->port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(mobile_test::closed_within(fd, 5000));
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return door.slots->open() == 0; }));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("vok-desktop: iPhone connection: TLS handshake timed out\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(door.target.connections(), 0U);
}

// Eight phones whose requests came, from one address, and 24 silent connections from 24 more
// fill the places: the ninth from that address and the thirty-third are closed at once.
TEST(FrontDoor, TheNinthFromOneAddressAndTheThirtyThirdAreClosedUnanswered) {
  Door door;
  std::vector<std::unique_ptr<PinnedClient>> phones;
  std::string why;
  for (int i = 0; i < 8; ++i) {
    phones.push_back(PinnedClient::open(door.front->port(), door.pin(), why));
    ASSERT_TRUE(phones.back()) << why;
    ASSERT_TRUE(phones.back()->send("\r\n\r\n"));  // a request head's end: the target waits
  }
  ASSERT_TRUE(eventually([&] { return door.slots->open() == 8 && door.slots->unsettled() == 0; }));
  const int ninth = mobile_test::tcp_connect(door.front->port());
  EXPECT_TRUE(mobile_test::closed_within(ninth, 5000));
  ::close(ninth);
  std::vector<int> held;
  // One silent connection from each of 24 more addresses fills the 32 places; none of them
  // holds more than its share.
  for (int a = 2; a <= 25; ++a)
    held.push_back(
        mobile_test::tcp_connect(door.front->port(), fmt::format("127.0.0.{}", a).c_str()));
  ASSERT_TRUE(eventually([&] { return door.slots->open() == 32; }));
  const int over = mobile_test::tcp_connect(door.front->port(), "127.0.0.26");
  EXPECT_TRUE(mobile_test::closed_within(over, 5000));
  ::close(over);
  // One ends: a new phone gets its place.
  ::close(held.front());
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] { return door.slots->open() == 31; }));
  auto phone = PinnedClient::open(door.front->port(), door.pin(), why, "127.0.0.27");
  ASSERT_TRUE(phone) << why;
  ASSERT_TRUE(phone->send("room\n"));
  EXPECT_EQ(phone->read_all(), "ROOM\n");
  for (const int fd : held) ::close(fd);
}

// Silent connections from four addresses never shut the door: a phone through its handshake
// keeps its connection, and a new phone gets through.
TEST(FrontDoor, SilentConnectionsLeaveRoomForPhones) {
  Door door(kHandshakeLimit, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  std::string why;
  auto first = PinnedClient::open(door.front->port(), door.pin(), why);
  ASSERT_TRUE(first) << why;
  std::vector<int> silent;
  for (int a = 2; a <= 5; ++a) {
    const std::string from = fmt::format("127.0.0.{}", a);
    for (int i = 0; i < 8; ++i)
      silent.push_back(mobile_test::tcp_connect(door.front->port(), from.c_str()));
  }
  ASSERT_TRUE(eventually([&] { return door.slots->open() >= 24; }));
  auto second = PinnedClient::open(door.front->port(), door.pin(), why, "127.0.0.6");
  ASSERT_TRUE(second) << why;
  ASSERT_TRUE(first->send("still here\n"));
  EXPECT_EQ(first->read_all(), "STILL HERE\n");
  ASSERT_TRUE(second->send("room\n"));
  EXPECT_EQ(second->read_all(), "ROOM\n");
  for (const int fd : silent) ::close(fd);
}

// A phone from a fresh address gets through at once, with the door's own limits, while
// addresses keep every place they can: silent connections replaced after 0.9 s, each before it
// waited the second that would make it give way (eight from each of three addresses, or one
// from each of 24 or 32, their renewals spread over the 0.9 s or all at the same moment), or
// four addresses with eight connections each through their handshakes that then say nothing
// or never end a request's head. Its one try is answered.
TEST(FrontDoor, FewAddressesCannotKeepAPhoneOut) {
  struct Attack {
    std::string name;
    int addresses;    // 127.0.1.1 on
    int per_address;  // connections from each
    bool churn;       // silent connections replaced after 0.9 s; else sessions through TLS
    bool together;    // every one replaced at the same moment
  };
  // A session the door closed is written to as the attacker would: no signal for it.
  ::signal(SIGPIPE, SIG_IGN);
  constexpr auto kRenewed = std::chrono::milliseconds(900);
  for (const Attack& attack : {Attack{"eight silent from each of three", 3, 8, true, false},
                               Attack{"one silent from each of 24", 24, 1, true, false},
                               Attack{"one silent from each of 32", 32, 1, true, false},
                               Attack{"24 renewed together", 24, 1, true, true},
                               Attack{"32 renewed together", 32, 1, true, true},
                               Attack{"sessions that send no request", 4, 8, false, false}}) {
    Door door(kHandshakeLimit, kHandshakeKept, kHandshakeOutrun);
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::thread churner;
    std::vector<std::unique_ptr<PinnedClient>> sessions;
    std::string why;
    const auto from = [](int a) { return fmt::format("127.0.1.{}", a); };
    const int count = attack.addresses * attack.per_address;
    if (attack.churn) {
      churner = std::thread([&] {
        struct Held {
          std::string from;
          int fd;
          std::chrono::steady_clock::time_point at;
        };
        std::vector<Held> held;
        const auto start = std::chrono::steady_clock::now();
        for (int a = 1; a <= attack.addresses; ++a)
          for (int i = 0; i < attack.per_address; ++i) {
            // Each first renewal comes a share of the 0.9 s after the one before, or all at once.
            const auto spread = attack.together ? std::chrono::milliseconds(0)
                                                : kRenewed * static_cast<int>(held.size()) / count;
            held.push_back({from(a), mobile_test::tcp_connect(door.front->port(), from(a).c_str()),
                            start - spread});
            ++made;
          }
        while (!stop) {
          if (attack.together) {
            if (std::chrono::steady_clock::now() - held.front().at >= kRenewed) {
              for (auto& h : held)
                if (h.fd >= 0) ::close(h.fd);
              // The renewals come once the door has let the old places go.
              for (int i = 0; i < 20 && door.slots->unsettled() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
              for (auto& h : held) {
                h.fd = mobile_test::tcp_connect(door.front->port(), h.from.c_str());
                h.at = std::chrono::steady_clock::now();
                ++made;
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          for (auto& h : held) {
            if (std::chrono::steady_clock::now() - h.at < kRenewed) continue;
            if (h.fd >= 0) ::close(h.fd);
            // The renewal comes once the door has let the old place go, as a patient attacker
            // sees by the closed connection's reset.
            for (int i = 0; i < 20 && door.slots->unsettled() >= kHandshakingConnections; ++i)
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            h.fd = mobile_test::tcp_connect(door.front->port(), h.from.c_str());
            // Each keeps its turn within the 0.9 s, however late this one came.
            do h.at += kRenewed;
            while (std::chrono::steady_clock::now() - h.at >= kRenewed);
            ++made;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (const auto& h : held)
          if (h.fd >= 0) ::close(h.fd);
      });
      // Every one of them replaced twice: the churn holds its places.
      ASSERT_TRUE(eventually([&] { return made >= 3 * count; })) << attack.name;
    } else {
      for (int a = 1; a <= attack.addresses; ++a)
        for (int i = 0; i < attack.per_address; ++i) {
          auto session = PinnedClient::open(door.front->port(), door.pin(), why, from(a).c_str());
          if (!session) continue;                                // its place went to a later one
          if (i % 2 == 1) (void)session->send("GET /pair HTT");  // a head line, never ended
          sessions.push_back(std::move(session));
        }
      ASSERT_TRUE(eventually([&] { return door.slots->open() >= 24; })) << attack.name;
    }
    auto phone = PinnedClient::open(door.front->port(), door.pin(), why, "127.0.0.9");
    EXPECT_TRUE(phone) << attack.name << ": " << why;
    if (phone) {
      EXPECT_TRUE(phone->send("pair\r\n\r\n")) << attack.name;
      EXPECT_EQ(phone->read_all(), "PAIR\r\n") << attack.name;
    }
    stop = true;
    if (churner.joinable()) churner.join();
  }
}

TEST(FrontDoor, ReachKeepsTheCertificateUntilTheAddressesChange) {
  Door door;
  const auto first = door.front->reach();
  ASSERT_TRUE(first) << first.error().message();
  const std::string home = fmt::format("https://192.168.1.20:{}", door.front->port());
  EXPECT_EQ(first->first, home);
  ASSERT_TRUE(first->pinned);
  EXPECT_EQ(first->pinned->urls, std::vector<std::string>{home});
  EXPECT_EQ(first->pinned->tls_key_sha256, door.pin());
  const auto config = door.front->identity()->acceptor();
  EXPECT_EQ(*door.front->reach(), *first);
  EXPECT_EQ(door.front->identity()->acceptor(), config);
  {
    std::lock_guard hold(door.network.lock);
    door.network.now = {kCafe, kHome};
  }
  const auto moved = door.front->reach();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->pinned->urls.size(), 2U);
  EXPECT_EQ(moved->first, fmt::format("https://10.0.0.7:{}", door.front->port()));
  EXPECT_NE(door.front->identity()->acceptor(), config);
  std::string why;
  auto phone = PinnedClient::open(door.front->port(), door.pin(), why);
  ASSERT_TRUE(phone) << why;
  EXPECT_EQ(phone->addresses(), (std::vector<std::string>{"10.0.0.7", "192.168.1.20"}));
  {
    std::lock_guard hold(door.network.lock);
    door.network.now.clear();
  }
  const auto offline = door.front->reach();
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "This computer is not on Wi-Fi or Tailscale.");
}

TEST(FrontDoor, StartRemembersItsPortAndKey) {
  vok_test::TempDir store;
  Target target;
  auto front = Front::start(store.path(), target.port());
  ASSERT_TRUE(front) << front.error().message();
  EXPECT_GE(front->port(), kFirstLanPort);
  EXPECT_EQ(read_port(store / kLanPortFile), front->port());
  EXPECT_EQ(front->identity()->key_sha256(), VOK_MUST(tls_key(store.path())).sha256());
  const std::uint16_t port = front->port();
  front = std::unexpected(vok_mobile::MobileError("released"));
  // The released door's port is free at once.
  EXPECT_TRUE(bind(port));
  auto again = Front::start(store.path(), target.port());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port(), port);
}

}  // namespace
