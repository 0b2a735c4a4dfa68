// The rules of a task's road taken one by one: the retry delays, what a failed turn means for
// the driver, the stop that overrides an outcome and the refusal of a program nobody runs.
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "vok_orchestrate/drive/driver.hpp"
#include "vok_orchestrate/drive/settlement.hpp"
#include "vok_orchestrate/drive/task_turn.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_orchestrate::testing {
namespace {

// As a task's own delay this value leaves no room to double, so the cases that use it tell
// clamping from wrapping round.
constexpr std::uint64_t kPartsMost = std::numeric_limits<std::uint64_t>::max();

// Without a delay of its own a task waits 500 ms doubled once per attempt, at most six times: 6
// attempts give 500 * 64 = 32000, and so do 7 or 40. A task's own delay is used unchanged for
// attempts 0 and 1 and doubles from the second on, again at most six times: 100 gives 200 at 2
// attempts and 6400 at 7 and at 9. The 32000 is no ceiling for such delays, as 20000 becomes
// 40000. At 3 attempts 2^62 would become 2^64, one past the type, and stays at the maximum.
TEST(RoadParts, RetryDelaysDoubleFromTheTasksDelayAndSaturate) {
  struct Case {
    std::uint32_t attempts;
    std::optional<std::uint64_t> delay_ms;
    std::uint64_t expected;
  };
  for (const Case c :
       {Case{0, std::nullopt, 500}, Case{1, std::nullopt, 1000}, Case{2, std::nullopt, 2000},
        Case{6, std::nullopt, 32000}, Case{7, std::nullopt, 32000}, Case{40, std::nullopt, 32000},
        Case{0, 100, 100}, Case{1, 100, 100}, Case{2, 100, 200}, Case{7, 100, 6400},
        Case{9, 100, 6400}, Case{1, kPartsMost, kPartsMost}, Case{3, kPartsMost, kPartsMost},
        Case{3, 1ULL << 62, kPartsMost}, Case{2, 20000, 40000}}) {
    // A missing delay prints as 0 in the failure message only; the call itself gets the empty
    // optional.
    EXPECT_EQ(core::retry_delay(c.attempts, c.delay_ms), c.expected)
        << c.attempts << " attempts, " << c.delay_ms.value_or(0);
  }
}

TEST(RoadParts, AFailedTurnIsRetriedUnlessRetryingCannotCureIt) {
  using vok_runtime::AgentError;
  using vok_sdk::VokError;
  const VokError unknown = AgentError(AgentError::UnknownAction{"x.y"});
  const VokError missing = AgentError(AgentError::ProjectNotFound{"p"});
  const VokError credit = AgentError(AgentError::OutOfCredit{"mock", "empty"});
  const VokError plugin = AgentError::plugin("broke");
  // Lack of credit can arrive as an agent's error or as a provider's; both forms must end the
  // task, although another provider error, such as the one below, is retried.
  const VokError provider_credit =
      vok_model::ProviderError(vok_model::ProviderError::OutOfCredit{"mock", "empty"});
  const VokError provider = vok_model::ProviderError(vok_model::ProviderError::Api{"mock", "down"});
  const VokError unusable = AgentError(AgentError::UnusableReply{"mock", "no text"});
  const VokError refused = VokError(VokError::AdmissionRejected{"the message is empty"});
  const auto is_failed = [](const core::Attempt& a) {
    return std::holds_alternative<core::attempt::Failed>(a);
  };
  const auto is_retry = [](const core::Attempt& a) {
    return std::holds_alternative<core::attempt::Retry>(a);
  };
  for (const VokError* e : {&unknown, &missing, &credit, &plugin, &provider_credit, &refused}) {
    // With no recorded stop and no stopping process, the error's kind alone decides, and its
    // message must reach the outcome unchanged.
    const core::Attempt a = core::turn_failure(*e, std::nullopt, false);
    ASSERT_TRUE(is_failed(a)) << e->message();
    EXPECT_EQ(std::get<core::attempt::Failed>(a).error, e->message());
  }
  for (const VokError* e : {&provider, &unusable}) {
    const core::Attempt a = core::turn_failure(*e, std::nullopt, false);
    ASSERT_TRUE(is_retry(a)) << e->message();
    EXPECT_EQ(std::get<core::attempt::Retry>(a).error, e->message());
  }
  // A recorded stop, then a stopping process, come before the error's kind.
  const core::Attempt limited =
      core::turn_failure(unknown, core::Stop{core::stop::Limit{"x"}}, true);
  // This error alone would give Failed and the stopping process alone Shutdown, so finding Limit
  // shows that the recorded stop wins over both.
  ASSERT_TRUE(std::holds_alternative<core::attempt::Stopped>(limited));
  EXPECT_TRUE(
      std::holds_alternative<core::stop::Limit>(std::get<core::attempt::Stopped>(limited).stop));
  // The same error was a Retry above; once the process is stopping it must not lead to another
  // attempt.
  const core::Attempt stopping = core::turn_failure(provider, std::nullopt, true);
  ASSERT_TRUE(std::holds_alternative<core::attempt::Stopped>(stopping));
  EXPECT_TRUE(std::holds_alternative<core::stop::Shutdown>(
      std::get<core::attempt::Stopped>(stopping).stop));
}

// Only Cancel and Limit replace a finished outcome: the answer is dropped and an error takes its
// place, with the limit's text after "budget exceeded: ". Suspend and Shutdown come too late to
// matter, so the answer stands.
TEST(RoadParts, TheRecordedStopOverridesAFinalOutcome) {
  using record::TaskState;
  struct Case {
    std::optional<core::Stop> stop;
    TaskState state;
    std::optional<std::string> result;
    std::optional<std::string> error;
  };
  for (const Case& c : {Case{std::nullopt, TaskState::Done, "answer", std::nullopt},
                        Case{core::stop::Cancel{}, TaskState::Cancelled, std::nullopt, "cancelled"},
                        Case{core::stop::Limit{"steps: 3"}, TaskState::Failed, std::nullopt,
                             "budget exceeded: steps: 3"},
                        Case{core::stop::Suspend{}, TaskState::Done, "answer", std::nullopt},
                        Case{core::stop::Shutdown{}, TaskState::Done, "answer", std::nullopt}}) {
    // The outcome holds the agent's execution lock: an outcome the stop replaces lets it go
    // with the outcome, one that stands keeps it until it is dropped.
    vok_os::sync::Mutex<> lock;
    // The mutex is declared before the guard and the outcome, so it outlives whichever of them
    // still holds it when an iteration ends.
    auto guard = lock.try_lock();
    ASSERT_TRUE(guard);
    std::optional<core::Final> got = core::with_stop(
        core::Final::holding(core::Final{.result = "answer", .state = TaskState::Done},
                             std::move(*guard)),
        c.stop);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->result, c.result);
    EXPECT_EQ(got->error, c.error);
    const bool replaced = c.state != TaskState::Done;
    EXPECT_EQ(got->held.has_value(), !replaced);
    // The probe's own guard is a temporary that ends with this statement, so a successful try does
    // not keep the lock taken for the check after the reset.
    EXPECT_EQ(lock.try_lock().has_value(), replaced);
    got.reset();
    EXPECT_TRUE(lock.try_lock());
  }
}

// Only the first two parts of the program's name are quoted: a third one, as in the second case,
// is left out of the message.
TEST(RoadParts, AProgramNobodyRunsIsRefusedByItsName) {
  EXPECT_EQ(core::no_program("agent:codex"), "`agent:codex` names nothing this app can run");
  EXPECT_EQ(core::no_program("agent:codex:gpt-5"), "`agent:codex` names nothing this app can run");
}

}  // namespace
}  // namespace vok_orchestrate::testing
