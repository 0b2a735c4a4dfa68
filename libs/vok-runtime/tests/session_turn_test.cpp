// The turn record: its JSON form from literal texts with the reader's messages, the running
// placeholder, the derived user text and goal, the lenient reader of stored turns, and how a
// turn's counters grow a conversation's usage.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_runtime/session/usage.hpp"

namespace vok_runtime::session {
namespace {

namespace json = vok_core::json;

// The literals fix the stored form of a turn, including key order, so a change to the record shows
// up as a text mismatch. Most tests go from text through `json::parse` to `from_value`, or back
// through `to_text`, and this constant supplies the metrics part for both directions. Strict
// reading reports an error, whereas `readable_turn` turns the same failure into a usable record.
// The usage test at the end is separate: it folds several metrics into one total.
constexpr std::string_view kZeroMetrics =
    R"({"model_calls":{},"calls_by_model":{},"prompt_tokens":0,"completion_tokens":0,)"
    R"("cached_tokens":0,"cache_write_tokens":0,"tokens_measured":false,"tool_calls":0,)"
    R"("duplicate_tool_calls":0,"cards_created":0,"evidence_reused":0,"retrievals":0,)"
    R"("state_updates":0,"steps":0,"peak_prompt_tokens":0,"provider_retries":0,"elapsed_ms":0})";

// Folds the three possible results into one string, so that a table row can state success or the
// exact error text. Text that does not parse gives `not JSON`, which keeps a typing slip in a row
// apart from a refusal by the turn reader.
std::string read_outcome(std::string_view text) {
  const auto value = json::parse(text);
  if (!value) return "not JSON";
  auto read = json::from_value<Turn>(*value);
  return read ? "ok" : read.error().message();
}

TEST(Turn, MinimalRecordReadsWithDefaults) {
  // Only these four keys are given; the checks below show that everything else has a default, so a
  // short record stays readable.
  auto read = json::from_value<Turn>(
      *json::parse(R"({"index":4,"input":"hi","answer":"yo","at":"2026-03-01T10:00:00Z"})"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->index, 4u);
  EXPECT_TRUE(read->cited.empty() && read->steered.empty() && read->images.empty());
  EXPECT_EQ(read->metrics, events::Metrics{});
  EXPECT_FALSE(read->cancelled || read->incomplete || read->ran_out);
  EXPECT_FALSE(read->error || read->pid || read->pid_start || read->goal);
  EXPECT_EQ(read->execution_mode, vok_core::ExecutionMode::Manual);
}

TEST(Turn, FinishedTurnWritesNineKeys) {
  Turn t;
  t.index = 2;
  t.input = "fix";
  t.answer = "done";
  t.cited = {"abcd1234"};
  // The fraction is written without its closing zero: `.250` goes in and `.25Z` comes out.
  t.at = *vok_core::time::parse_rfc3339("2026-03-01T10:00:00.250Z");
  t.execution_mode = vok_core::ExecutionMode::Auto;
  const std::string text = *json::to_text(t);
  // Images, the incomplete and ran-out flags, error, process fields and goal are left out while
  // they hold their defaults. The other nine keys are written even when empty or false, such as
  // `steered`.
  EXPECT_EQ(text, R"({"index":2,"input":"fix","answer":"done","cited":["abcd1234"],)"
                  R"("cancelled":false,"steered":[],"metrics":)" +
                      std::string(kZeroMetrics) +
                      R"(,"at":"2026-03-01T10:00:00.25Z","execution_mode":"auto"})");
  EXPECT_EQ(*json::from_value<Turn>(*json::parse(text)), t);

  // Each optional key has a fixed place: `images` between `steered` and `metrics`, the rest
  // between `at` and `execution_mode`. Only fragments are compared, as the remainder was pinned
  // above.
  t.images = {"a.png"};
  t.incomplete = true;
  t.error = "boom";
  t.pid = 7;
  t.pid_start = 9;
  // Empty follow-ups and a zero `earlier` are omitted too, so the goal is written as its request
  // alone.
  t.goal = Goal{.request = "r", .follow_ups = {}, .earlier = 0};
  const std::string full = *json::to_text(t);
  EXPECT_NE(full.find(R"("steered":[],"images":["a.png"],"metrics":)"), std::string::npos);
  EXPECT_NE(full.find(R"("at":"2026-03-01T10:00:00.25Z","incomplete":true,"error":"boom",)"
                      R"("pid":7,"pid_start":9,"goal":{"request":"r"},"execution_mode":"auto"})"),
            std::string::npos);
  EXPECT_EQ(*json::from_value<Turn>(*json::parse(full)), t);
}

TEST(Turn, ReaderOutcomes) {
  // The closing brace is left off on purpose; each row appends its extra members and closes the
  // object itself.
  const std::string base = R"({"index":1,"input":"i","answer":"a","at":"2026-03-01T10:00:00Z")";
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Null is accepted for the optional fields but not for `cited` or `cancelled`. The number
  // 4294967296 is one more than a u32 holds, while 18446744073709551615 is the largest 64-bit
  // value and fits `pid_start`. A turn may also be an array in field order: nine elements, up to
  // `at`, are enough, eight are too few and seventeen are one too many. The metrics in the
  // nine-element row also lack three counters, which is accepted.
  const Case cases[] = {
      {R"({"index":1,"input":"i","answer":"a","cited":[],"cancelled":false,"steered":[]})",
       "missing field `at`"},
      {R"({"answer":"a","at":"2026-03-01T10:00:00Z"})", "missing field `index`"},
      {base + R"(,"error":null,"pid":null,"pid_start":null,"goal":null})", "ok"},
      {base + R"(,"images":[]})", "ok"},
      {base + R"(,"cited":null})", "invalid type: null, expected a sequence"},
      {base + R"(,"cancelled":null})", "invalid type: null, expected a boolean"},
      {base + R"(,"unknown":{"x":[1]}})", "ok"},
      {base + R"(,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {base + R"(,"pid_start":18446744073709551615})", "ok"},
      {base + R"(,"at":"yesterday"})", "ok-not"},
      {base + R"(,"execution_mode":"fast"})",
       "unknown variant `fast`, expected one of `plan`, `manual`, `auto`"},
      {R"([1,"i","a",[],false,[],[],{"model_calls":{},"calls_by_model":{},"prompt_tokens":0,)"
       R"("completion_tokens":0,"tokens_measured":false,"tool_calls":0,"duplicate_tool_calls":0,)"
       R"("cards_created":0,"evidence_reused":0,"retrievals":0,"state_updates":0,"steps":0,)"
       R"("peak_prompt_tokens":0,"elapsed_ms":0},"2026-03-01T10:00:00Z"])",
       "ok"},
      {R"([1,"i","a",[],false,[],[],)" + std::string(kZeroMetrics) + "]",
       "invalid length 8, expected struct Turn with 16 elements"},
      {R"([1,"i"])", "invalid length 2, expected struct Turn with 16 elements"},
      {R"([1,"i","a",[],false,[],[],)" + std::string(kZeroMetrics) +
           R"(,"2026-03-01T10:00:00Z",false,null,null,null,null,false,"auto",0])",
       "invalid length 17, expected fewer elements in array"},
      {R"("turn")", "invalid type: string \"turn\", expected struct Turn"},
  };
  for (const auto& c : cases) {
    // The row with `yesterday` contains `at` twice, once from `base`, so it only has to be
    // refused; its message is not pinned.
    if (c.outcome == "ok-not") {
      EXPECT_NE(read_outcome(c.text), "ok") << c.text;
      continue;
    }
    EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
  }
  // Rows are picked by position here and below: 2 has the nulls, 6 the unknown key and 8 the
  // largest `pid_start`. A row inserted before them shifts these indexes.
  auto nulls = json::from_value<Turn>(*json::parse(cases[2].text));
  EXPECT_FALSE(nulls->error || nulls->pid || nulls->pid_start || nulls->goal);
  EXPECT_EQ(json::from_value<Turn>(*json::parse(cases[8].text))->pid_start,
            18446744073709551615ull);
  // An unknown key is not written back.
  EXPECT_EQ(json::dump(*json::to_value(*json::from_value<Turn>(*json::parse(cases[6].text)))),
            json::dump(*json::to_value(*json::from_value<Turn>(*json::parse(base + "}")))));
}

TEST(Turn, PlaceholderIsRunningAndStampedWithThisProcess) {
  const Turn t = Turn::placeholder(5, "go");
  EXPECT_EQ(t.index, 5u);
  EXPECT_EQ(t.input, "go");
  EXPECT_TRUE(t.incomplete);
  EXPECT_TRUE(t.answer.empty());
  EXPECT_EQ(t.metrics, events::Metrics{});
  // Process id and start are stored together, because an id alone can be reused by a later
  // process.
  EXPECT_EQ(t.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(t.pid_start, process::own_start());
  EXPECT_EQ(t.execution_mode, vok_core::ExecutionMode::Manual);
  EXPECT_FALSE(t.cancelled || t.ran_out || t.error || t.goal);
  EXPECT_TRUE(t.unfinished());
}

TEST(Turn, UserTextGoalAndUnfinished) {
  Turn t;
  t.input = "A";
  EXPECT_EQ(t.user_text(), "A");
  t.steered = {"B", "C"};
  EXPECT_EQ(t.user_text(), "A (then: B; C)");
  // Without a stored goal, the input becomes the request and the steering texts its follow-ups.
  EXPECT_EQ(t.effective_goal(), (Goal{.request = "A", .follow_ups = {"B", "C"}, .earlier = 0}));
  // A stored goal already carries this turn's input `A`, so only `B` and `C` are appended and `A`
  // appears once.
  t.goal = Goal{.request = "first", .follow_ups = {"A"}, .earlier = 0};
  EXPECT_EQ(t.effective_goal(),
            (Goal{.request = "first", .follow_ups = {"A", "B", "C"}, .earlier = 0}));

  // Any one of the flags is enough; `incomplete` is covered by the placeholder test.
  EXPECT_FALSE(Turn{}.unfinished());
  Turn cancelled;
  cancelled.cancelled = true;
  Turn ran_out;
  ran_out.ran_out = true;
  EXPECT_TRUE(cancelled.unfinished());
  EXPECT_TRUE(ran_out.unfinished());
}

TEST(Turn, ReadableTurnMakesAnUnreadableRowAnInterruptedPlaceholder) {
  // Index and input are recovered singly even though the record as a whole fails for want of `at`.
  // No process is recorded, so the row cannot pass for a running turn, and the reason goes into
  // `error`.
  const Turn t = readable_turn(*json::parse(R"({"index":6,"input":"hello","answer":"x"})"));
  EXPECT_EQ(t.index, 6u);
  EXPECT_EQ(t.input, "hello");
  EXPECT_TRUE(t.incomplete);
  EXPECT_FALSE(t.pid || t.pid_start);
  EXPECT_EQ(t.error, "this turn's record could not be read (missing field `at`)");

  // Values of the wrong kind fall back one by one: a negative index becomes 0 and a numeric input
  // becomes empty. A row that is not an object gets index 0 as well.
  const Turn odd = readable_turn(*json::parse(R"({"index":-2,"input":7})"));
  EXPECT_EQ(odd.index, 0u);
  EXPECT_EQ(odd.input, "");
  EXPECT_TRUE(odd.error->starts_with("this turn's record could not be read ("));
  EXPECT_EQ(readable_turn(*json::parse("[]")).index, 0u);

  const Turn fine = readable_turn(
      *json::parse(R"({"index":1,"input":"i","answer":"a","at":"2026-03-01T10:00:00Z"})"));
  EXPECT_FALSE(fine.incomplete);
  EXPECT_FALSE(fine.error);
}

// Spreads `calls` over two kinds so that their sum equals the argument: 3 gives `reason` 2 and
// `plan` 1. With 0 the map stays empty, which is how a turn without model calls looks. The other
// counters are constant, so totals are easy to check.
events::Metrics metrics(std::uint32_t calls, bool measured, std::uint32_t peak) {
  events::Metrics m;
  if (calls > 0) m.model_calls = {{"reason", calls - 1}, {"plan", 1}};
  m.tokens_measured = measured;
  m.prompt_tokens = 100;
  m.completion_tokens = 10;
  m.cached_tokens = 5;
  m.cache_write_tokens = 1;
  m.tool_calls = 2;
  m.duplicate_tool_calls = 1;
  m.peak_prompt_tokens = peak;
  m.elapsed_ms = 1000;
  return m;
}

TEST(SessionUsage, AddsTurnsAndKeepsMeasuredHonest) {
  // `measured` starts true and turns false at the first turn that made model calls without
  // measured tokens. It never comes back, as the measured turn added last shows.
  SessionUsage u;
  u.add(metrics(0, false, 0));  // a turn that failed at once: no model call
  EXPECT_TRUE(u.measured);
  u.add(metrics(3, true, 1200));
  EXPECT_TRUE(u.measured);
  u.add(metrics(0, false, 0));  // no model call: does not count against it
  EXPECT_TRUE(u.measured);
  u.add(metrics(2, false, 900));  // one call's counts were not reported
  EXPECT_FALSE(u.measured);
  u.add(metrics(1, true, 10));
  EXPECT_FALSE(u.measured);
  // Calls add up as 0 + 3 + 0 + 2 + 1 = 6. The peak is the largest value seen, 1200, not a sum;
  // the other counters are five times the helper's constants.
  EXPECT_EQ(u, (SessionUsage{.turns = 5,
                             .prompt_tokens = 500,
                             .completion_tokens = 50,
                             .cached_tokens = 25,
                             .cache_write_tokens = 5,
                             .model_calls = 6,
                             .tool_calls = 10,
                             .duplicate_tool_calls = 5,
                             .peak_prompt_tokens = 1200,
                             .measured = false,
                             .elapsed_ms = 5000}));
}

}  // namespace
}  // namespace vok_runtime::session
