// A process killed (SIGKILL or SIGTERM) in the middle of a long turn: the running trace it
// leaves reads back, still live, with every call whose result was saved before the kill, and
// with nothing the turn did not record.
#include <signal.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../helpers/long_turn.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/trace/stored.hpp"

namespace vok_turn::trace {
namespace {

using E = HarnessEvent;

constexpr std::size_t kCalls = 400;
constexpr std::size_t kSummaryBytes = 2048;

// The events of the first `calls` calls, joined as the recorder joins them.
std::vector<Timed> recorded(std::size_t calls) {
  TurnRecord record;
  for (std::size_t i = 0; i < calls; ++i)
    for (auto& event : testing::long_turn_call(i, kSummaryBytes)) record.push(0, std::move(event));
  return record.events;
}

TEST(RunningTraceKilled, TheTraceHoldsEveryResultSavedBeforeTheKill) {
  const std::vector<Timed> turn = recorded(kCalls);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::size_t> moment(1, kCalls - 1);
  int cut = 0;
  for (int round = 0; round < 6; ++round) {
    const int sig = round % 2 == 0 ? SIGKILL : SIGTERM;
    const std::size_t after = moment(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": signal " + std::to_string(sig) +
                 " after result " + std::to_string(after));
    vok_test::TempDir dir;
    vok_test::ChildProcess child(
        vok_test::beside_test("vok_turn_test_journal"),
        {dir.path().string(), "s", std::to_string(kCalls), std::to_string(kSummaryBytes)});
    const std::string wanted = "saved " + std::to_string(after);
    std::string line;
    do {
      line = child.line();
    } while (!line.empty() && line != wanted && !line.starts_with("error"));
    ASSERT_EQ(line, wanted);
    ::kill(child.pid(), sig);
    const int status = child.finish();
    EXPECT_TRUE(WIFSIGNALED(status)) << status;

    const auto store = vok_test::open_store(dir.path());
    const auto loaded = load_trace(store, "s", 0);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->live);
    EXPECT_EQ(loaded->input, "Read every file");
    // Every call saved before the kill, and what followed it as the turn recorded it (a text
    // saved while it streamed may stop short of the whole piece).
    ASSERT_GE(loaded->events.size(), recorded(after).size());
    ASSERT_LE(loaded->events.size(), turn.size());
    for (std::size_t i = 0; i < loaded->events.size(); ++i) {
      const auto* text = std::get_if<E::TextDelta>(&loaded->events[i].event.kind);
      if (text && i + 1 == loaded->events.size()) {
        EXPECT_TRUE(std::get<E::TextDelta>(turn[i].event.kind).text.starts_with(text->text));
        continue;
      }
      ASSERT_EQ(loaded->events[i].event, turn[i].event) << i;
    }
    if (loaded->events.size() < turn.size()) ++cut;
  }
  // Most rounds kill the turn before its end; a test where none did shows nothing.
  EXPECT_GT(cut, 0);
}

}  // namespace
}  // namespace vok_turn::trace
