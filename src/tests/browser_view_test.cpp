// The Browser view's rules without a window: its labels, the addresses it may open, this
// computer's addresses, whether a local address answers, and the spacing of downloads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "vok_core/json/value.hpp"
#include "vok_desktop/shell/browser.hpp"
#include "vok_desktop/shell/own_page.hpp"

namespace {

using namespace vok_desktop::shell;

// The cases call the shell's browser functions directly and compare what comes back: text or a
// JSON value goes in, and a label, a yes or no, a list of socket addresses, a rectangle or an
// action comes out. The reach cases use real loopback sockets on ports the kernel picks, so they
// depend on no fixed port being free. DownloadGate keeps state between calls, so each scenario
// starts with a new gate and passes the time in as a number instead of waiting.
TEST(BrowserView, LabelsFollowTheOwningPage) {
  EXPECT_EQ(browser_label("main"), "vok-browser");
  EXPECT_EQ(browser_label("chat-abc_DEF-9"), "vok-browser-chat-abc_DEF-9");
}

TEST(BrowserView, TheAddressesItMayOpen) {
  // Schemes and hosts appear in mixed case because an exact comparison would let "FILE:" or
  // "OPEN-FULL" through. The vok.invalid hosts are refused whatever path or query follows,
  // although their scheme is https.
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/page", true},
      {"http://localhost:5173/", true},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(document.cookie)", false},
      {"file:///etc/hosts", false},
      {"FILE:///etc/hosts", false},
      {"vok://app/_vok/0.55.0/index.html", false},
      {"VOK://app/", false},
      {"ipc://localhost/x", false},
      {"asset://localhost/x", false},
      {"https://own-page.vok.invalid/", false},
      {"https://open-full.vok.invalid/open", false},
      {"https://OPEN-FULL.vok.invalid/other", false},
      {"https://own-page.vok.invalid/else?x=1", false},
  };
  for (const auto& [address, may] : cases) EXPECT_EQ(browser_may_open(address), may) << address;
  // The table spells the hosts out; these checks tie the rule to the constants themselves.
  EXPECT_FALSE(browser_may_open(kOwnPageSentinel));
  EXPECT_FALSE(browser_may_open(kOpenFullSentinel));
}

TEST(BrowserView, ThisComputersAddresses) {
  using List = std::vector<SocketAddress>;
  // The comparison is ordered: a localhost name gives the IPv4 loopback first, then the IPv6 one.
  EXPECT_EQ(this_computer("http://localhost:5173/"), (List{{"127.0.0.1", 5173}, {"::1", 5173}}));
  EXPECT_EQ(this_computer("http://App.Localhost/"), (List{{"127.0.0.1", 80}, {"::1", 80}}));
  EXPECT_EQ(this_computer("https://[::1]/"), (List{{"::1", 443}}));
  EXPECT_EQ(this_computer("http://[::]:81/"), (List{{"::", 81}}));
  EXPECT_EQ(this_computer("http://127.1.2.3:8080/"), (List{{"127.1.2.3", 8080}}));
  EXPECT_EQ(this_computer("http://0.0.0.0:3000/"), (List{{"0.0.0.0", 3000}}));
  // A private network address is still another computer.
  EXPECT_EQ(this_computer("http://192.168.1.2/"), std::nullopt);
  EXPECT_EQ(this_computer("https://example.com/"), std::nullopt);
  // All of 127.x.x.x is loopback, but in IPv6 the neighbour of ::1 is not.
  EXPECT_EQ(this_computer("http://[::2]/"), std::nullopt);
  EXPECT_EQ(this_computer("vnc://localhost/"), std::nullopt);  // no default port
  EXPECT_EQ(this_computer("vnc://localhost:5900/"), (List{{"127.0.0.1", 5900}, {"::1", 5900}}));
  EXPECT_EQ(this_computer("not a url"), std::nullopt);
}

// A port of this computer that nothing listens on: bound, then let go.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
  // that returns one.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  socklen_t size = sizeof(at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  ::close(fd);
  return ntohs(at.sin_port);
}

TEST(BrowserView, OnlyADefiniteFailureIsNotReached) {
  // A server of this computer answers; once it is gone, its port does not.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
  // No accept is needed: the kernel completes connections into the backlog.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t size = sizeof(at);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
  const std::string served = "http://localhost:" + std::to_string(ntohs(at.sin_port)) + "/";
  EXPECT_TRUE(reach(served));
  ::close(fd);
  EXPECT_FALSE(reach(served));
  EXPECT_FALSE(reach("http://127.0.0.1:" + std::to_string(free_port()) + "/"));
  // A name nobody knows.
  EXPECT_FALSE(reach("https://nobody.invalid/"));
  // Everything else counts as reached, without a connection to another computer.
  for (const char* url : {"ftp://localhost/", "https://10.1.2.3/", "not a url", "about:blank"})
    EXPECT_TRUE(reach(url)) << url;
}

TEST(BrowserView, TheRectangleIsClamped) {
  EXPECT_EQ(
      browser_rect(vok_core::json::Value{{"x", -20}, {"y", 10}, {"width", 0}, {"height", nullptr}}),
      (BrowserRect{.x = 0, .y = 10, .width = 1, .height = 1}));
  // A number written as text is not converted, so the result equals the default rectangle.
  EXPECT_EQ(browser_rect(vok_core::json::Value{{"x", "3"}}), (BrowserRect{}));
  EXPECT_EQ(
      browser_rect(vok_core::json::Value{{"x", 12.5}, {"y", 4}, {"width", 640}, {"height", 480}}),
      (BrowserRect{.x = 12.5, .y = 4, .width = 640, .height = 480}));
}

TEST(BrowserView, DownloadsGoToThePersonsBrowserThreeSecondsApart) {
  DownloadGate gate;
  const std::uint64_t t = 1'700'000'000'000;
  EXPECT_TRUE(gate.take(t));
  EXPECT_FALSE(gate.take(t + 1000));
  // Exactly 3000 ms is still too soon. Refusals do not restart the wait: otherwise t + 4000 would
  // come just 1000 ms after this one and be refused too.
  EXPECT_FALSE(gate.take(t + 3000));
  EXPECT_TRUE(gate.take(t + 4000));
  // The last download taken was at t + 4000, so a plain unsigned subtraction would wrap to a huge
  // gap and let this one through.
  EXPECT_FALSE(gate.take(t));  // a clock gone back counts as no time passed

  // Of downloads arriving together, one goes.
  DownloadGate together;
  std::atomic<int> taken{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (together.take(t)) taken.fetch_add(1);
    });
  // Destroying a jthread joins it, so the count is final before it is read.
  threads.clear();
  EXPECT_EQ(taken.load(), 1);
}

TEST(BrowserView, TheActionsAreTheTablesExactly) {
  EXPECT_EQ(browser_action("hide"), BrowserAction::hide);
  EXPECT_EQ(browser_action("forward"), BrowserAction::forward);
  EXPECT_EQ(browser_action("close"), BrowserAction::close);
  // Names match by exact case.
  EXPECT_EQ(browser_action("Hide"), std::nullopt);
  EXPECT_EQ(browser_action("open"), std::nullopt);
}

}  // namespace
