// The process forwarder's hold of unfinished output lines: whole lines go at once, scrubbed;
// a credential the reader cut in two is scrubbed whole; an unfinished line waits for its end
// only so long, and a line too long to be one goes at once.
#include <gtest/gtest.h>

#include "../src/processes.hpp"

namespace vok_host {
namespace {

using processes::Clock;
using processes::LineHold;
using namespace std::chrono_literals;

constexpr std::string_view kLinesToken = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";

TEST(ProcessLines, ACredentialCutInTwoByTheReaderIsScrubbedWhole) {
  LineHold hold;
  const auto t0 = Clock::now();
  const std::string line = "key " + std::string(kLinesToken) + " set\n";
  const auto cut = line.size() / 2;  // inside the token
  EXPECT_EQ(hold.take("p1", "ready\n" + line.substr(0, cut), t0), "ready\n");
  const auto second = hold.take("p1", line.substr(cut), t0 + 1ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "key [redacted] set\n");
  EXPECT_FALSE(hold.next_due()) << "nothing is left held";
}

TEST(ProcessLines, AnUnfinishedLineWaitsForItsEndOnlySoLong) {
  LineHold hold;
  const auto t0 = Clock::now();
  EXPECT_FALSE(hold.take("p1", "Password: ", t0));
  EXPECT_FALSE(hold.take("p2", "building", t0 + 2ms));
  // More of the same line does not put its time off.
  EXPECT_FALSE(hold.take("p1", "hunter", t0 + 5ms));
  ASSERT_TRUE(hold.next_due());
  EXPECT_EQ(*hold.next_due(), t0 + processes::kLineWait);
  EXPECT_TRUE(hold.due(t0 + processes::kLineWait - 1ms).empty());
  const auto due = hold.due(t0 + processes::kLineWait);
  ASSERT_EQ(due.size(), 1U);
  EXPECT_EQ(due[0], (std::pair<std::string, std::string>{"p1", "Password: hunter"}));
  EXPECT_EQ(*hold.next_due(), t0 + 2ms + processes::kLineWait);
  EXPECT_EQ(hold.drop("p2"), "building");
  EXPECT_FALSE(hold.drop("p2"));
  EXPECT_FALSE(hold.next_due());
}

TEST(ProcessLines, ALineTooLongToBeOneGoesAtOnceAndHeldTextIsScrubbed) {
  LineHold hold;
  const auto t0 = Clock::now();
  const std::string long_line(processes::kLongestLine + 1, 'x');
  EXPECT_EQ(hold.take("p1", "a\n" + long_line, t0), "a\n" + long_line);
  EXPECT_FALSE(hold.next_due());
  EXPECT_FALSE(hold.take("p1", "token=" + std::string(kLinesToken), t0));
  const auto due = hold.due(t0 + processes::kLineWait);
  ASSERT_EQ(due.size(), 1U);
  EXPECT_EQ(due[0].second, "token=[redacted]");
}

}  // namespace
}  // namespace vok_host
