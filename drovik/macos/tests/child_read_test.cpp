// The read of one child by its index: the count, the child and the count again, read again
// (three passes at most) while the count changes under it or the child does not come back,
// with every failed call counted; scripted answers stand in for the bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "atspi/child_read.hpp"

namespace child_read_test {

using namespace drovik_macos::atspi;

drovik_core::Deadline deadline_ms(std::uint64_t ms) {
  auto d = drovik_core::Deadline::detached_after(ms);
  if (!d) throw std::runtime_error(d.error().message());
  return *d;
}

// Answers in the order they are asked; the last one repeats.
struct Script {
  // Both scripts need at least one answer: on an empty vector `size() - 1` wraps to the largest
  // std::size_t, and the clamp in read() no longer holds the index inside.
  std::vector<Read<std::int32_t>> counts;
  std::vector<Read<ObjectRef>> children;
  std::size_t counts_asked = 0;
  std::size_t children_asked = 0;

  IndexedChild read(std::int32_t index, const drovik_core::Deadline& deadline) {
    // The two counters live outside the lambda, so a second pass goes on in the script where the
    // first one stopped instead of starting over.
    return read_resilient(deadline, [&] {
      return read_child_at_once(
          index, deadline,
          [&](const drovik_core::Deadline&) {
            const auto& r = counts[std::min(counts_asked, counts.size() - 1)];
            ++counts_asked;
            return r;
          },
          [&](std::int32_t, const drovik_core::Deadline&) {
            const auto& r = children[std::min(children_asked, children.size() - 1)];
            ++children_asked;
            return r;
          });
    });
  }
};

Read<std::int32_t> count(std::int32_t n) {
  return {CallStatus::ok, n, false};
}
Read<std::int32_t> count_fails(CallStatus s) {
  return {s, 0, false};
}
const ObjectRef kChild{":1.5", "/child"};
Read<ObjectRef> child() {
  return {CallStatus::ok, kChild, false};
}
Read<ObjectRef> child_fails(CallStatus s) {
  return {s, {}, false};
}

TEST(ChildRead, ACountThatChangesOnceIsReadAgainAndThenComplete) {
  // Pass one reads 5, the child, 6 and disagrees. Pass two reads 6, the child and, on the fourth
  // ask, index min(3, 2) = 2, the last 6 again. That makes four counts and two children, the six
  // attempts below.
  Script s{{count(5), count(6), count(6)}, {child()}};
  const auto r = s.read(2, deadline_ms(5000));
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.authoritative);
  ASSERT_TRUE(r.child);
  EXPECT_EQ(*r.child, kChild);
  EXPECT_EQ(r.reported_count, 6);
  EXPECT_TRUE(r.telemetry.count_changed);  // seen in the first pass, kept over the passes
  EXPECT_EQ(r.telemetry.attempts, 6u);
  EXPECT_EQ(s.counts_asked, 4u);
}

TEST(ChildRead, AChildThatFailsIsReadAgainUpToThreePasses) {
  // The fourth answer would succeed, so a fourth pass would show as a complete read. A pass whose
  // child fails still asks the closing count: three passes of three calls give nine attempts. The
  // no_value failure adds to neither of the two failure counters checked here.
  Script s{{count(3)},
           {child_fails(CallStatus::cannot_complete), child_fails(CallStatus::failure),
            child_fails(CallStatus::no_value), child()}};
  const auto r = s.read(1, deadline_ms(5000));
  EXPECT_FALSE(r.complete);
  EXPECT_FALSE(r.child);
  EXPECT_EQ(s.children_asked, 3u);
  EXPECT_EQ(r.telemetry.attempts, 9u);
  EXPECT_EQ(r.telemetry.cannot_complete, 1u);
  EXPECT_EQ(r.telemetry.native_failures, 1u);
  EXPECT_TRUE(r.telemetry.short_read);
  EXPECT_FALSE(r.telemetry.count_changed);
}

TEST(ChildRead, WhatEndsTheReadInItsFirstPass) {
  struct Case {
    const char* what;
    Script script;
    std::int32_t index;
    // Complete does not mean found: index 2 of 2 children, or an element without a child list, is
    // a full answer with no child, while a vanished element leaves the answer open.
    bool complete;
    bool has_child;
    ChildListStatus status;
    // 1 when the first count already settles the read, 2 when the pass runs to its closing count;
    // 3 or more would mean another pass.
    std::size_t counts_asked;
  };
  std::vector<Case> cases = {
      {"stable count, child there",
       {{count(4)}, {child()}},
       3,
       true,
       true,
       ChildListStatus::present,
       2},
      {"index beyond the children",
       {{count(2)}, {child()}},
       2,
       true,
       false,
       ChildListStatus::present,
       2},
      {"no child list",
       {{count_fails(CallStatus::unsupported)}, {child()}},
       0,
       true,
       false,
       ChildListStatus::absent,
       1},
      {"element gone",
       {{count_fails(CallStatus::invalid_element)}, {child()}},
       0,
       false,
       false,
       ChildListStatus::unknown,
       1},
      {"bus refuses",
       {{count(3), count_fails(CallStatus::disabled)}, {child()}},
       0,
       false,
       false,
       ChildListStatus::unknown,
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = c.script.read(c.index, deadline_ms(5000));
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.child.has_value(), c.has_child);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.script.counts_asked, c.counts_asked);
  }
}

TEST(ChildRead, ADeadlineThatHasPassedReadsNothing) {
  // The script has answers ready, so zero attempts and zero asks show that the deadline is checked
  // before the first call, not after it.
  Script s{{count(3)}, {child()}};
  const auto r = s.read(0, deadline_ms(0));
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.telemetry.deadline);
  EXPECT_EQ(r.telemetry.attempts, 0u);
  EXPECT_EQ(s.counts_asked, 0u);
}

}  // namespace child_read_test
