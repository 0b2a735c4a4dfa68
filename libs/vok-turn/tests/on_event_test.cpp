#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vok_runtime/events/harness_event.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/turn_fwd.hpp"

namespace {

using vok_runtime::events::HarnessEvent;
using vok_turn::OnEvent;
using vok_turn::activity::Activity;
using vok_turn::activity::ActivityKind;

// What a callback saw: the event's text and the line's label, "-" for no line.
using OnEventSeen = std::vector<std::pair<std::string, std::string>>;

HarnessEvent on_event_delta(std::string text) {
  return HarnessEvent{HarnessEvent::TextDelta{.text = std::move(text)}};
}

std::string on_event_text(const HarnessEvent& event) {
  return std::get<HarnessEvent::TextDelta>(event.kind).text;
}

TEST(OnEvent, AnEmptyCallbackIsFalseAndAGivenOneIsCalledWithTheEventAndItsLine) {
  const OnEvent none;
  EXPECT_FALSE(none);
  const OnEvent braced{};
  EXPECT_FALSE(braced);

  OnEventSeen seen;
  const OnEvent watch = [&seen](const HarnessEvent& event, const std::optional<Activity>& line) {
    seen.emplace_back(on_event_text(event), line ? line->label : "-");
  };
  ASSERT_TRUE(watch);
  watch(on_event_delta("a"), std::nullopt);
  watch(on_event_delta("b"), Activity::create(ActivityKind::Note, "noted"));
  EXPECT_EQ(seen, (OnEventSeen{{"a", "-"}, {"b", "noted"}}));
}

// A copy holds a copy of the callable, as a std::function copy does: a callable with state
// of its own counts apart in each copy, and a moved-from callback is empty.
TEST(OnEvent, CopiesHoldCopiesOfTheCallableAndAMoveEmptiesItsSource) {
  std::vector<int> counts;
  OnEvent first = [count = 0, &counts](const HarnessEvent&,
                                       const std::optional<Activity>&) mutable {
    counts.push_back(++count);
  };
  first(on_event_delta("x"), std::nullopt);
  const OnEvent copied = first;
  OnEvent assigned;
  assigned = first;
  first(on_event_delta("x"), std::nullopt);
  copied(on_event_delta("x"), std::nullopt);
  assigned(on_event_delta("x"), std::nullopt);
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 2, 2}));

  OnEvent moved = std::move(first);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the source is left empty
  moved(on_event_delta("x"), std::nullopt);
  EXPECT_EQ(counts.back(), 3);
}

}  // namespace
