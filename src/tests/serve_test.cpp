// The headless serve's own rules: which addresses may be served without saved tokens, and what
// happens between the address line and the end (stop signals, the host's stop within its
// grace period, a server that stops on its own).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "vok_desktop/error.hpp"
#include "vok_desktop/hosted/served_door.hpp"
#include "vok_desktop/ui/serve.hpp"
#include "vok_desktop/ui/stop_steps.hpp"

namespace {

using vok_desktop::ui::check_serve_address;
using vok_desktop::ui::StopSteps;
using vok_desktop::ui::wait_and_stop;
using vok_os::sync::CancelToken;

// Judged on the address as bound, whatever the text named (an IP literal or a host name).
TEST(ServeAddress, PlainServingStaysOnThisComputer) {
  struct Case {
    const char* address;
    const char* bound;
    bool tokens;
    bool refused;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false, false},
      {"127.1.2.3:0", "127.1.2.3", false, false},
      {"[::1]:0", "[::1]", false, false},
      {"localhost:0", "127.0.0.1", false, false},
      {"localhost:0", "[::1]", false, false},
      {"0.0.0.0:0", "0.0.0.0", false, true},
      {"192.168.1.2:8421", "192.168.1.2", false, true},
      {"[::]:0", "[::]", false, true},
      {"[::ffff:127.0.0.1]:0", "[::ffff:127.0.0.1]", false, true},
      {"[2001:db8::1]:0", "[2001:db8::1]", false, true},
      // A name is judged by what it resolved to.
      {"example.test:0", "192.0.2.7", false, true},
      // With saved tokens any address may be served.
      {"0.0.0.0:0", "0.0.0.0", true, false},
      {"[::]:8421", "[::]", true, false},
      // Unix sockets are the listener's to judge.
      {"unix:/tmp/vok.sock", "", false, false},
  };
  for (const auto& c : cases) {
    const auto r = check_serve_address(c.address, c.bound, c.tokens);
    EXPECT_EQ(!r, c.refused) << c.address << " bound " << c.bound << " tokens=" << c.tokens;
  }
  EXPECT_EQ(check_serve_address("0.0.0.0:8421", "0.0.0.0", false).error().message(),
            "0.0.0.0:8421: without --tokens the server listens on this computer only (a "
            "127.x.x.x or [::1] address); other computers need saved access tokens (--tokens)");
}

// A script of stop signals and a host whose stop the test controls.
struct Stage {
  std::mutex lock;
  std::vector<std::string> lines;
  CancelToken stop_entered;
  std::atomic<int> signals_waited{0};
  std::atomic<bool> stop_abandoned{false};

  std::vector<std::string> said() {
    std::lock_guard guard(lock);
    return lines;
  }
  StopSteps steps(std::function<bool(int call, const CancelToken&)> wait_signal,
                  std::function<bool(const CancelToken& abandon)> stop) {
    return StopSteps{
        .wait_signal =
            [this, wait_signal](const CancelToken& cancel) {
              return wait_signal(signals_waited++, cancel);
            },
        .server_ended = CancelToken(),
        .server_failure = [] { return std::string("the event loop failed: boom"); },
        .host_stop =
            [this, stop](std::chrono::milliseconds grace, const CancelToken& abandon) {
              EXPECT_EQ(grace, std::chrono::seconds(7));
              stop_entered.cancel();
              const bool in_time = stop(abandon);
              stop_abandoned = abandon.cancelled();
              return in_time;
            },
        .grace = std::chrono::seconds(7),
        .say =
            [this](std::string_view line) {
              std::lock_guard guard(lock);
              lines.emplace_back(line);
            },
    };
  }
};

// Waits for `cancel` (the event the real wait would end on) and reports no signal.
bool until_cancelled(const CancelToken& cancel) {
  (void)cancel.sleep_for(std::chrono::hours(1));
  return false;
}

const std::string kGraceLine = "stopping: letting work reach a safe point (up to 7s)";

// The origin phones are given of an address line: the scheme and the address, no token, no
// path; none for a Unix socket.
TEST(ServedDoor, TheOriginOfTheAddressLine) {
  struct Case {
    const char* line;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4455/", "http://127.0.0.1:4455"},
      {"http://127.0.0.1:4455/?token=0123456789abcdef0123456789abcdef", "http://127.0.0.1:4455"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://box.example", "https://box.example"},
      {"unix:/run/vok.sock", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vok_desktop::hosted::origin_of(c.line), c.origin) << c.line;
}

TEST(ServeStop, WorkThatReachesASafePointInTimeSaysNothingMore) {
  Stage stage;
  auto r = wait_and_stop(stage.steps(
      [](int call, const CancelToken& cancel) { return call == 0 || until_cancelled(cancel); },
      [](const CancelToken&) { return true; }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // all work ended: the program may end as usual
  EXPECT_EQ(stage.said(), std::vector<std::string>{kGraceLine});
  EXPECT_EQ(stage.signals_waited, 2);
  EXPECT_FALSE(stage.stop_abandoned);
}

TEST(ServeStop, WorkOutOfTimeIsSaid) {
  Stage stage;
  auto r = wait_and_stop(stage.steps(
      [](int call, const CancelToken& cancel) { return call == 0 || until_cancelled(cancel); },
      [](const CancelToken&) { return false; }));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // work may still run: the program must end at once
  EXPECT_EQ(stage.said(),
            (std::vector<std::string>{kGraceLine,
                                      "stopping: some work did not reach a safe point in time"}));
}

TEST(ServeStop, ASecondSignalStopsNowAndAbandonsTheHostsStop) {
  Stage stage;
  auto r = wait_and_stop(stage.steps(
      [&stage](int call, const CancelToken&) {
        // The second signal arrives while the host's stop is waiting.
        if (call == 1) (void)stage.stop_entered.sleep_for(std::chrono::hours(1));
        return true;
      },
      [](const CancelToken& abandon) {
        (void)abandon.sleep_for(std::chrono::hours(1));  // a turn that will not stop
        return false;
      }));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(stage.said(), (std::vector<std::string>{kGraceLine, "stopping now"}));
  EXPECT_TRUE(stage.stop_abandoned);
}

TEST(ServeStop, AServerThatStopsOnItsOwnIsAnErrorThatSaysWhy) {
  Stage stage;
  auto steps = stage.steps([](int, const CancelToken& cancel) { return until_cancelled(cancel); },
                           [](const CancelToken&) {
                             ADD_FAILURE() << "the host is not stopped";
                             return true;
                           });
  steps.server_ended.cancel();
  auto r = wait_and_stop(std::move(steps));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the server stopped serving: the event loop failed: boom");
  EXPECT_TRUE(stage.said().empty());
}

}  // namespace
