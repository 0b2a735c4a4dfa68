// The turn record: merging streamed text, the recorder's clock and lock-free copies, what the
// trace modes store, and the record's JSON form.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_turn::trace {
namespace {

namespace json = vok_core::json;
using E = HarnessEvent;

HarnessEvent delta(std::string text) {
  return HarnessEvent{E::TextDelta{std::move(text)}};
}
HarnessEvent withdrawn(std::string text) {
  return HarnessEvent{E::TextWithdrawn{std::move(text)}};
}
// Only the two text kinds show their content. Any other event is reduced to its tag, so an
// expectation such as "2 model_call" checks the kind and the offset but none of the event's
// fields.
std::string text_of(const Timed& t) {
  if (const auto* d = std::get_if<E::TextDelta>(&t.event.kind)) return "delta:" + d->text;
  if (const auto* w = std::get_if<E::TextWithdrawn>(&t.event.kind)) return "withdrawn:" + w->text;
  return std::string(t.event.tag());
}
// One string per entry, the offset first and then the text, so a single comparison covers merging,
// cutting, order and offsets together.
std::vector<std::string> shape(const TurnRecord& r) {
  std::vector<std::string> out;
  for (const auto& t : r.events) out.push_back(std::to_string(t.at_ms) + " " + text_of(t));
  return out;
}

// A clock the test moves by hand.
struct ManualClock {
  // The time point is shared rather than held by value, because the recorder keeps its own copy of
  // the clock function and still has to see later calls to advance. It starts at the clock's
  // epoch.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // The pointer is captured by copy, so the returned function keeps the time point alive by itself
  // and does not depend on this object's lifetime.
  TurnRecorder::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::microseconds d) const { *now += d; }
};

TEST(TurnRecord, StreamedTextIsMergedAndWithdrawalsCutIt) {
  TurnRecord r;
  // The merged entry keeps the offset of its first piece: the pushes at 100, 150 and 180 become
  // one entry at 100, and the two later offsets are lost.
  r.push(100, delta("A"));
  r.push(150, delta("B"));
  r.push(180, delta("C"));
  EXPECT_EQ(shape(r), (std::vector<std::string>{"100 delta:ABC"}));
  // An empty delta leaves no mark, neither as an entry of its own nor as a change of offset.
  r.push(190, delta(""));
  EXPECT_EQ(shape(r), (std::vector<std::string>{"100 delta:ABC"}));

  // "ABC" ends in "BC", so the delta shrinks to "A" in place, still at 100, and the withdrawal is
  // then added as an entry of its own.
  r.push(200, withdrawn("BC"));
  r.push(210, delta("D"));  // the last entry is no longer a delta: a new one starts
  EXPECT_EQ(shape(r), (std::vector<std::string>{"100 delta:A", "200 withdrawn:BC", "210 delta:D"}));

  // Cutting "D" leaves nothing, so the entry at 210 is removed rather than kept empty. That is why
  // the expected list goes straight from 200 to 220.
  r.push(220, withdrawn("D"));  // the whole delta goes
  r.push(230, withdrawn("x"));  // after no delta: nothing is cut, the withdrawal is kept
  EXPECT_EQ(shape(r), (std::vector<std::string>{"100 delta:A", "200 withdrawn:BC",
                                                "220 withdrawn:D", "230 withdrawn:x"}));
  TurnRecord other;
  other.push(5, delta("PS"));
  other.push(6, withdrawn("Q"));  // not an ending of the delta
  EXPECT_EQ(shape(other), (std::vector<std::string>{"5 delta:PS", "6 withdrawn:Q"}));
  // A settled answer is taken back after its model call's event: the answer without the
  // white space around it, which goes with it.
  const auto model_call = [] {
    return HarnessEvent{E::ModelCall{.role = "reason",
                                     .model = "m",
                                     .usage = {},
                                     .elapsed_ms = 1,
                                     .first_token_ms = std::nullopt,
                                     .retries = 0}};
  };
  TurnRecord settled;
  settled.push(1, delta("Looking.\n\nThe file says hello.\n"));
  settled.push(2, model_call());
  // The delta ends in a newline that the withdrawn text lacks, yet it still counts as an ending.
  // The cut takes the answer and the newline after it, while the blank line after "Looking."
  // stays.
  settled.push(3, withdrawn("The file says hello."));
  EXPECT_EQ(shape(settled), (std::vector<std::string>{"1 delta:Looking.\n\n", "2 model_call",
                                                      "3 withdrawn:The file says hello."}));
  TurnRecord whole;
  whole.push(1, delta("\nThe file says hello.\n\n"));
  whole.push(2, model_call());
  // The newline before the answer is not cut, so the delta is not empty and its entry remains,
  // holding just that newline.
  whole.push(3, withdrawn("The file says hello."));
  EXPECT_EQ(shape(whole), (std::vector<std::string>{"1 delta:\n", "2 model_call",
                                                    "3 withdrawn:The file says hello."}));
  // Only the newest text is looked at: an earlier reply that ends alike keeps its text.
  TurnRecord newest;
  newest.push(1, delta("Done."));
  newest.push(2, model_call());
  newest.push(3, HarnessEvent{E::Step{.index = 2}});
  newest.push(4, delta("Other."));
  newest.push(5, model_call());
  // "Other." is the newest delta and does not end in "Done.", so the search stops there. Going
  // further back would wrongly strip the entry at 1, which does match.
  newest.push(6, withdrawn("Done."));
  EXPECT_EQ(shape(newest),
            (std::vector<std::string>{"1 delta:Done.", "2 model_call", "3 step", "4 delta:Other.",
                                      "5 model_call", "6 withdrawn:Done."}));
}

TEST(TurnRecorder, OffsetsComeFromTheStartOfTheTurn) {
  ManualClock clock;
  auto recorder = TurnRecorder::shared(clock.clock());
  // Until start is called, a snapshot can be taken but does not report a running turn.
  EXPECT_FALSE(recorder->snapshot().live);
  recorder->start("hello");
  // 100,999 microseconds must give offset 100: part milliseconds are dropped, not rounded up to
  // 101.
  clock.advance(std::chrono::microseconds(100'999));
  recorder->record(delta("A"));
  clock.advance(std::chrono::milliseconds(50));
  recorder->record(delta("B"));
  // The clock is now 180.999 ms past the start, which gives the 180 expected for elapsed_ms. B and
  // C join A's entry, so their own offsets of 150 and 180 do not appear.
  clock.advance(std::chrono::milliseconds(30));
  recorder->record(delta("C"));
  TurnRecord live = recorder->snapshot();
  EXPECT_TRUE(live.live);
  EXPECT_EQ(live.elapsed_ms, 180U);
  EXPECT_EQ(shape(live), (std::vector<std::string>{"100 delta:ABC"}));
  // A live snapshot runs on with the clock; the recorder's own value does not change.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(recorder->snapshot().elapsed_ms, 680U);

  // The event alone does not set the cancelled flag. The record ends with cancelled false because
  // the last finish call passes false, although this event was recorded.
  recorder->record(HarnessEvent{E::Cancelled{}});
  // A second finish replaces the outcome of the first: "boom" and the cancelled flag both go, and
  // elapsed_ms is taken anew, 680 + 20 = 700.
  EXPECT_EQ(recorder->finish(true, "boom").error, "boom");
  clock.advance(std::chrono::milliseconds(20));
  const TurnRecord done = recorder->finish(false, std::nullopt);
  EXPECT_FALSE(done.live);
  EXPECT_FALSE(done.cancelled);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.elapsed_ms, 700U);
  // After finish the elapsed time is frozen, so moving the clock no longer shows in a snapshot.
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(recorder->snapshot().elapsed_ms, 700U);

  // Starting again on the same recorder drops the old events, error and elapsed time. Comparing
  // the whole record would expose any field carried over from the previous turn.
  recorder->start("again");
  EXPECT_EQ(recorder->snapshot(), (TurnRecord{.input = "again",
                                              .events = {},
                                              .elapsed_ms = 0,
                                              .cancelled = false,
                                              .error = std::nullopt,
                                              .live = true}));
}

TEST(TraceMode, OnlyTheExactWordsChooseSummaryOrOff) {
  EXPECT_EQ(trace_mode_from("summary"), TraceMode::Summary);
  EXPECT_EQ(trace_mode_from("off"), TraceMode::Off);
  // Words are matched exactly, with no trimming or case folding, and whatever is not recognised
  // falls back to the mode that stores the most. A misspelt setting therefore never loses data
  // silently. The streamed word names the failing case.
  for (const char* full : {"Summary", " summary", "full", "", "OFF"})
    EXPECT_EQ(trace_mode_from(full), TraceMode::Full) << full;
  EXPECT_EQ(trace_mode_from(std::nullopt), TraceMode::Full);
}

TEST(TraceMode, SummaryDropsStreamedTextAndCallInputs) {
  TurnRecord r{
      .input = "in", .events = {}, .elapsed_ms = 9, .cancelled = true, .error = "e", .live = false};
  r.push(1, delta("text"));
  r.push(2, HarnessEvent{E::ToolCall{
                .id = "c1", .action = "files.read", .input = json::Value{{"path", "secret.txt"}}}});
  r.push(3, withdrawn("t"));
  // Full hands back an equal record, while Off gives an empty optional, meaning there is nothing
  // to store at all.
  EXPECT_EQ(for_storage(r, TraceMode::Full), r);
  EXPECT_FALSE(for_storage(r, TraceMode::Off));
  const auto summary = *for_storage(r, TraceMode::Summary);
  // The delta goes but the withdrawal stays, text included, and the remaining entries keep their
  // offsets 2 and 3 instead of being renumbered.
  EXPECT_EQ(shape(summary), (std::vector<std::string>{"2 tool_call", "3 withdrawn:t"}));
  // The input becomes an empty object rather than null, so the stored call still has an input of
  // object form, without the path it was given.
  EXPECT_EQ(std::get<E::ToolCall>(summary.events[0].event.kind).input, json::Value::object());
  EXPECT_EQ(summary.error, "e");
  EXPECT_TRUE(summary.cancelled);
  EXPECT_EQ(r.events.size(), 3U);  // the record itself is not changed

  TurnRecord only_text;
  only_text.push(1, delta("x"));
  // A record left with no events is still a record: the optional holds a value here, unlike with
  // Off.
  EXPECT_TRUE(for_storage(only_text, TraceMode::Summary)->events.empty());
}

TEST(TurnRecord, JsonFormNestsEachEventWhole) {
  TurnRecord r{.input = "hi",
               .events = {},
               .elapsed_ms = 12,
               .cancelled = false,
               .error = std::nullopt,
               .live = true};
  r.push(3, HarnessEvent{E::Step{1}});
  const std::string text = *json::to_text(r);
  // Each event keeps its own object, with its type tag, beside at_ms instead of being flattened
  // into the entry. An unset error is written as null, not left out.
  EXPECT_EQ(text, R"({"input":"hi","events":[{"at_ms":3,"event":{"type":"step","index":1}}],)"
                  R"("elapsed_ms":12,"cancelled":false,"error":null,"live":true})");
  EXPECT_EQ(*json::from_text<TurnRecord>(text), r);

  // The unknown key "more" is ignored, and the absent cancelled, error and live take their
  // defaults. Only input, events and elapsed_ms are required.
  const auto bare =
      *json::from_text<TurnRecord>(R"({"input":"x","events":[],"elapsed_ms":1,"more":2})");
  EXPECT_FALSE(bare.cancelled);
  EXPECT_FALSE(bare.live);
  EXPECT_FALSE(bare.error);
  EXPECT_EQ(json::from_text<TurnRecord>(R"({"input":"x","events":[]})").error().message(),
            "missing field `elapsed_ms`");
  EXPECT_EQ(json::from_text<TurnRecord>(R"({"input":"x","input":"y","events":[],"elapsed_ms":1})")
                .error()
                .message(),
            "duplicate field `input`");
  // A record may also be an array of its fields in order. The first three must be there and the
  // last three may be missing, so two elements are too few and seven are one too many.
  EXPECT_TRUE(json::from_text<TurnRecord>(R"(["x",[],1])"));
  EXPECT_FALSE(json::from_text<TurnRecord>(R"(["x",[]])"));
  EXPECT_FALSE(json::from_text<TurnRecord>(R"(["x",[],1,false,null,false,7])"));
  // An error inside a nested entry comes out with its own message, which here names the entry's
  // field and not the record's.
  EXPECT_EQ(json::from_text<TurnRecord>(R"({"input":"x","events":[{"at_ms":1}],"elapsed_ms":1})")
                .error()
                .message(),
            "missing field `event`");
  EXPECT_EQ(json::from_text<TurnRecord>("3").error().message(),
            "invalid type: integer `3`, expected struct TurnRecord");
}

}  // namespace
}  // namespace vok_turn::trace
