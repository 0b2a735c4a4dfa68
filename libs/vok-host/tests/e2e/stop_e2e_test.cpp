// The host's stop: a prompt stop when nothing runs, a wait for a running turn that ends at
// its safe point and for the rest of its thread, no turn started once the stop began, a grace
// that runs out on an orchestrated task that keeps going, and a second signal that abandons
// the wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <latch>
#include <limits>

#include "../../src/client/api.hpp"
#include "host_fixture.hpp"
#include "vok_interact/interaction/orchestrator.hpp"
#include "vok_interact/interaction/siblings.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/roles/absent.hpp"
#include "vok_runtime/engine/stop.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_store/store.hpp"

namespace vok_host::testing {
namespace {

using std::chrono::milliseconds;
using vok_os::sync::CancelToken;
using vok_os::sync::Clock;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// An orchestrator whose one task runs for the first `looks` looks at its task list (always,
// when `looks` is none).
class BusyOrchestrator final : public vok_orchestrate::AbsentOrchestrator {
 public:
  explicit BusyOrchestrator(std::optional<int> looks) : AbsentOrchestrator("busy"), team_(looks) {}
  vok_orchestrate::TeamRole& team() override { return team_; }
  int seen() const { return team_.seen.load(); }

 private:
  struct Team final : vok_orchestrate::AbsentTeam {
    explicit Team(std::optional<int> looks) : looks(looks) {}
    std::vector<std::string> running_tasks() override {
      const int n = seen.fetch_add(1) + 1;
      if (looks && n > *looks) return {};
      return {"t1"};
    }
    std::optional<int> looks;
    std::atomic<int> seen{0};
  };
  Team team_;
};

auto with_orchestrator(std::shared_ptr<BusyOrchestrator> orchestrator) {
  return [orchestrator](vok_interact::interaction::App& app, const std::filesystem::path&) {
    app.orchestrator = orchestrator;
  };
}

// The projects get the real orchestrator, with its timer, forwarder and task drivers.
void with_project_orchestrators(vok_interact::interaction::App& app, const std::filesystem::path&) {
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

// The projects whose orchestrator is open, in order.
std::vector<std::string> open_orchestrators(HostFixture& f) {
  std::vector<std::string> out;
  for (const auto& o : f.x().agents().orchestrators().list()) out.push_back(o->project());
  std::ranges::sort(out);
  return out;
}

TEST(HostStop, WithNothingRunningTheStopIsPrompt) {
  // The largest count is beyond what a signed count of milliseconds holds: still no limit.
  for (const std::uint64_t grace :
       {std::uint64_t{30000}, std::numeric_limits<std::uint64_t>::max()}) {
    HostFixture f({step("Noted.")});
    const auto start = Clock::now();
    EXPECT_TRUE(f.host->stop(grace, CancelToken::never()));
    EXPECT_LT(since(start), milliseconds(1000));
    EXPECT_TRUE(vok_runtime::engine::is_stopping(*f.x().engine));
  }
}

TEST(HostStop, ARunningTurnStopsAtItsSafePointWithinTheGrace) {
  HostFixture f({step("never seen")}, {},
                [](vok_interact::interaction::App&, const std::filesystem::path&) {
                  // The model takes a minute unless its turn is told to stop.
                  ::setenv("VOK_MOCK_DELAY_MS", "60000", 1);
                });
  Subscriber s(*f.host);
  ASSERT_EQ(
      f.host->call(kOwner, "send", Json{{"text", "think long"}}, CancelToken::never())->dump(),
      R"({"started":true})");
  s.wait_for_kind("turn_started");
  const auto start = Clock::now();
  EXPECT_TRUE(f.host->stop(20000, CancelToken::never()));
  EXPECT_LT(since(start), milliseconds(10000));
  auto seen = s.wait_for_kind("turn_finished");
  EXPECT_FALSE(f.conv().is_running());
  // The stop is not the person's cancel: the turn ends interrupted, as the store keeps it.
  const Json finished = last_of(seen, "turn_finished");
  EXPECT_EQ(finished["cancelled"], false) << finished.dump();
  EXPECT_EQ(finished["ok"], false);
  EXPECT_EQ(finished["error"], vok_runtime::session::kInterrupted);
}

// A turn whose running slot is empty is not done yet: it still tells its end, closes its
// questions and lets its chat go. The stop waits for that too (here the grace runs out on a
// turn held there), so nothing of the turn runs on while the program ends.
TEST(HostStop, ATurnIsWaitedForUntilItsThreadHasToldItsEnd) {
  HostFixture f({step("Noted.")});
  std::latch reached(1);
  std::latch release(1);
  registry(*f.host).hold_turn_ends([&] {
    reached.count_down();
    release.wait();
  });
  Subscriber s(*f.host);
  ASSERT_EQ(answer_of(*f.host, "send", Json{{"text", "note it"}}), R"({"started":true})");
  reached.wait();
  EXPECT_FALSE(f.conv().is_running());
  EXPECT_FALSE(f.host->stop(300, CancelToken::never()));
  release.count_down();
  s.wait_for_kind("turn_finished");
  // Once its thread has ended, nothing is left to wait for.
  EXPECT_TRUE(f.host->stop(30000, CancelToken::never()));
  EXPECT_EQ(Subscriber::count(s.wait_for_kind("turn_finished"), "turn_finished"), 1u);
}

// Once the stop began, a message starts no turn, whichever way it comes: the caller is told,
// and nothing of it runs while the program ends (a killed process would not have run it
// either). A paired device's change stays accepted, so that the next start runs it.
TEST(HostStop, AMessageThatComesWhileTheProgramStopsStartsNoTurn) {
  HostFixture f({step("never run")});
  const std::string session = shown_session(*f.host);
  ASSERT_TRUE(f.host->stop(30000, CancelToken::never()));
  const std::string refused = "the program is stopping; send this again once it has started";
  struct Case {
    const char* method;
    Json params;
  };
  const Case cases[] = {
      {"send", Json{{"text", "one more thing"}}},
      {"chat_send", Json{{"session", session}, {"text", "one more thing"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_of(*f.host, c.method, c.params), refused) << c.method;

  vok_server::ClientApiPort& device = *f.served.client;
  const std::string phone(64, 'd');
  const std::string epoch(64, 'e');
  const vok_protocol::MutationRequest change{epoch,   "1",        "chat.send",
                                             session, "digest-1", Json{{"body", "one more thing"}}};
  const auto sent = device.apply_client_mutation(phone, change, CancelToken::never());
  ASSERT_FALSE(sent) << sent->status;
  EXPECT_EQ(sent.error().kind, vok_server::MutationFailure::Kind::internal);
  EXPECT_EQ(sent.error().error.message(), refused);
  const auto kept =
      f.x().engine->store()->records().get(client::kMutationKind, phone + ":" + epoch + ":1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept)["receipt"]["status"], "accepted") << (*kept)->dump();

  // No turn began: the feed tells of none, and the chat is idle.
  const auto told = f.host->replay_after(0);
  ASSERT_TRUE(told);
  for (const auto& event : *told) EXPECT_NE(event->value("kind", ""), "turn_started");
  EXPECT_FALSE(f.conv().is_running());
}

// The stop quiesces the orchestrators open when it ends; one opened once it began would keep
// its timer, forwarder and task drivers running while the program ends. A call that would open
// one is refused; an orchestrator opened before still answers.
TEST(HostStop, NoProjectsOrchestratorOpensOnceTheStopBegan) {
  HostFixture f({}, {}, with_project_orchestrators);
  const auto other = vok_core::Project::create("Other", "");
  ASSERT_TRUE(f.x().engine->store()->projects().put(other));
  const std::string here = f.x().picture().project()->id.str();
  ASSERT_EQ(answer_of(*f.host, "agent_restore", Json{{"project", here}, {"agent", "cy"}}),
            "no agent `cy` in `" + here + "`");
  const std::vector<std::string> before = open_orchestrators(f);
  ASSERT_EQ(before, std::vector<std::string>{here});

  ASSERT_TRUE(f.host->stop(30000, CancelToken::never()));
  EXPECT_EQ(answer_of(*f.host, "agent_restore", Json{{"project", other.id.str()}, {"agent", "cy"}}),
            "the program is stopping; try this again once it has started");
  EXPECT_EQ(answer_of(*f.host, "agent_restore", Json{{"project", here}, {"agent", "cy"}}),
            "no agent `cy` in `" + here + "`");
  EXPECT_EQ(open_orchestrators(f), before);
}

TEST(HostStop, RunningOrchestratedTasksAreWaitedForByLookingAgain) {
  auto orchestrator = std::make_shared<BusyOrchestrator>(3);
  HostFixture f({step("Noted.")}, {}, with_orchestrator(orchestrator));
  const int before = orchestrator->seen();
  const auto start = Clock::now();
  EXPECT_TRUE(f.host->stop(30000, CancelToken::never()));
  // Three looks found the task running, the fourth none: three pauses of 20 ms between.
  EXPECT_EQ(orchestrator->seen() - before, 4);
  EXPECT_GE(since(start), milliseconds(60));
  EXPECT_LT(since(start), milliseconds(5000));
}

TEST(HostStop, ATaskThatKeepsRunningEndsTheWaitAtTheGrace) {
  struct Case {
    std::uint64_t grace_ms;
    milliseconds at_least;
  };
  for (const auto& [grace, at_least] :
       std::vector<Case>{{0, milliseconds(0)}, {120, milliseconds(120)}}) {
    auto orchestrator = std::make_shared<BusyOrchestrator>(std::nullopt);
    HostFixture f({step("Noted.")}, {}, with_orchestrator(orchestrator));
    const auto start = Clock::now();
    EXPECT_FALSE(f.host->stop(grace, CancelToken::never())) << grace;
    EXPECT_GE(since(start), at_least);
    EXPECT_LT(since(start), at_least + milliseconds(2000));
  }
}

TEST(HostStop, ASecondSignalAbandonsTheWait) {
  auto orchestrator = std::make_shared<BusyOrchestrator>(std::nullopt);
  HostFixture f({step("Noted.")}, {}, with_orchestrator(orchestrator));
  CancelToken abandon;
  std::jthread signal([&] {
    // Once the stop has looked at the tasks, the second signal comes.
    while (orchestrator->seen() < 2) std::this_thread::yield();
    abandon.cancel();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(f.host->stop(60000, abandon));
  EXPECT_LT(since(start), milliseconds(5000));
}

}  // namespace
}  // namespace vok_host::testing
