// Interpreting turn records into traces: totals, requests, call views through every status,
// approval views, how long results stayed in the window, the timeline's links to calls, and
// the JSON forms of traces and call views with their bounded reader.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_turn::trace {
namespace {

namespace json = vok_core::json;
using E = HarnessEvent;
using vok_runtime::events::ContextReport;

HarnessEvent step(std::uint64_t i) {
  return HarnessEvent{E::Step{i}};
}
// Only the count of compressed rounds varies between tests; the total is a fixed filler.
HarnessEvent context(std::uint64_t compressed) {
  ContextReport r;
  r.compressed_rounds = compressed;
  r.total = 100;
  return HarnessEvent{E::Context{r}};
}
HarnessEvent call(std::string id, std::string action) {
  return HarnessEvent{E::ToolCall{
      .id = std::move(id), .action = std::move(action), .input = json::Value{{"q", 1}}}};
}
// The action "a" often differs from that of the call being answered, so tests pass only if results
// are matched by id. The negative duration checks that a signed value is carried through
// unchanged.
HarnessEvent result(std::string id, bool ok, std::optional<std::string> error = std::nullopt) {
  return HarnessEvent{E::ToolResult{.id = std::move(id),
                                    .action = "a",
                                    .ok = ok,
                                    .summary = "sum",
                                    .invocation = "inv-" + std::string(ok ? "ok" : "no"),
                                    .duration_ms = -5,
                                    .error = std::move(error),
                                    .context_tokens = 12,
                                    .raw_tokens = 0,
                                    .files = {},
                                    .before = {}}};
}
// An approval decision names an action but no call id, so it has to be tied to a call through the
// action.
HarnessEvent resolved(std::string action, ApprovalDecision d) {
  return HarnessEvent{
      E::ApprovalResolved{.action = std::move(action), .grant_class = "cls", .decision = d}};
}
// Cached and cache-write counts differ on purpose, 5 and 7, so a total that mixed them up would
// show.
HarnessEvent model(std::uint32_t prompt, bool measured) {
  return HarnessEvent{E::ModelCall{.role = "reason",
                                   .model = "m",
                                   .usage = {.prompt_tokens = prompt,
                                             .completion_tokens = 10,
                                             .measured = measured,
                                             .cached_tokens = 5,
                                             .cache_write_tokens = 7},
                                   .elapsed_ms = 1,
                                   .first_token_ms = std::nullopt,
                                   .retries = 0}};
}

TurnRecord record_of(std::vector<HarnessEvent> events, bool live = false) {
  TurnRecord r{.input = "q",
               .events = {},
               .elapsed_ms = 77,
               .cancelled = false,
               .error = std::nullopt,
               .live = live};
  std::uint64_t at = 0;
  // The offset is raised before each push, so the first event is at 10, the second at 20 and so
  // on. Events pass through push and are thus subject to its merging rules.
  for (auto& e : events) r.push(at += 10, std::move(e));
  return r;
}

TEST(Interpret, AnEmptyRecordCopiesItsFields) {
  const TurnRecord r{.input = "hello",
                     .events = {},
                     .elapsed_ms = 5,
                     .cancelled = true,
                     .error = "stopped",
                     .live = false};
  const Trace t = interpret(r);
  EXPECT_EQ(t.input, "hello");
  EXPECT_EQ(t.elapsed_ms, 5U);
  EXPECT_TRUE(t.cancelled);
  EXPECT_EQ(t.error, "stopped");
  EXPECT_EQ(t.steps, 0U);
  EXPECT_EQ(t.model_calls, 0U);
  // With no model calls there is nothing unmeasured, so the totals start out as measured and a
  // call can only turn that off.
  EXPECT_TRUE(t.measured);
  EXPECT_TRUE(t.requests.empty() && t.entries.empty() && t.calls.empty());
  // Calls are numbered from 1. Zero and numbers past the end give a null pointer, so a caller must
  // check before dereferencing.
  EXPECT_EQ(t.call(0), nullptr);
  EXPECT_EQ(t.call(1), nullptr);
}

TEST(Interpret, TotalsStepsAndRequests) {
  const Trace t = interpret(record_of(
      {step(4), model(100, true), context(0), step(2), model(250, false), context(1), step(3)}));
  // The result is the largest step index seen. Neither the number of step events nor the last
  // index would give 4, as both are 3.
  EXPECT_EQ(t.steps, 4U);
  EXPECT_EQ(t.model_calls, 2U);
  // Sums over both calls: 100 + 250 prompt tokens, 2 × 10 completion tokens and 2 × 5 cached ones.
  // The cache-write tokens are not part of the cached total.
  EXPECT_EQ(t.prompt_tokens, 350U);
  EXPECT_EQ(t.completion_tokens, 20U);
  EXPECT_EQ(t.cached_tokens, 10U);
  // One unmeasured call is enough to mark the whole total as not measured.
  EXPECT_FALSE(t.measured);
  // Each context event gives one request, whatever the number of model calls.
  ASSERT_EQ(t.requests.size(), 2U);
  EXPECT_EQ(t.requests[1].compressed_rounds, 1U);
  std::vector<std::uint64_t> steps;
  for (const auto& e : t.entries) steps.push_back(e.step);
  // An entry belongs to the latest step event before it, and a step event to its own index. The
  // numbers are taken as they come, even when they go down from 4 to 2.
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{4, 4, 4, 2, 2, 2, 3}));
}

TEST(Interpret, CallViewsThroughEveryStatus) {
  const auto events = std::vector<HarnessEvent>{
      step(1),
      call("c1", "files.read"),
      result("c1", true),  // ok
      call("c2", "files.read"),
      result("c2", false, "no such file"),  // failed
      call("c3", "notes.write"),
      HarnessEvent{E::ApprovalRequested{}},
      resolved("notes.write", ApprovalDecision::Deny),  // denied, asked
      call("c4", "mail.send"),
      HarnessEvent{E::NeedsApproval{"mail.send"}},  // refused
      call("c5", "files.read"),
      HarnessEvent{E::Duplicate{"files.read", "[inv:1] again"}},
      call("c6", "notes.write"),
      resolved("notes.write", ApprovalDecision::AllowSession),
      call("c7", "web.fetch"),  // never answered
      result("ghost", true),    // names no call
  };
  const Trace finished = interpret(record_of(events));
  ASSERT_EQ(finished.calls.size(), 7U);
  std::vector<CallStatus> status;
  for (const auto& v : finished.calls) status.push_back(v.status);
  // The sixth call was approved but got no result, so in a finished turn it counts as not run,
  // like the seventh, which had no follow-up at all. Approval by itself does not mean that a call
  // ran.
  EXPECT_EQ(status, (std::vector<CallStatus>{CallStatus::Ok, CallStatus::Failed, CallStatus::Denied,
                                             CallStatus::Refused, CallStatus::Reused,
                                             CallStatus::NotRun, CallStatus::NotRun}));
  const CallView& ok = *finished.call(1);
  EXPECT_EQ(ok.summary, "sum");
  EXPECT_EQ(ok.invocation, "inv-ok");
  EXPECT_EQ(ok.duration_ms, -5);
  EXPECT_EQ(ok.context_tokens, 12U);
  EXPECT_EQ(ok.step, 1U);
  // The offset is that of the call, the second event, and not of its result at 30.
  EXPECT_EQ(ok.at_ms, 20U);
  EXPECT_EQ(finished.call(2)->error, "no such file");
  // A denial is not remembered, while a decision for the session is, as the sixth call shows.
  EXPECT_EQ(finished.call(3)->approval,
            (ApprovalView{
                .grant_class = "cls", .decision = ApprovalDecision::Deny, .remembered = false}));
  // A reused call has no result event of its own, so the duplicate notice supplies its summary.
  EXPECT_EQ(finished.call(5)->summary, "[inv:1] again");
  EXPECT_EQ(finished.call(6)->approval, (ApprovalView{.grant_class = "cls",
                                                      .decision = ApprovalDecision::AllowSession,
                                                      .remembered = true}));
  EXPECT_EQ(finished.call(7)->id, "c7");
  EXPECT_EQ(finished.call(8), nullptr);

  // Entries point at their calls; the result for no call points nowhere.
  std::vector<std::optional<std::uint64_t>> links;
  for (const auto& e : finished.entries) links.push_back(e.call);
  // The step and the approval request also have no link. The decision that follows the request
  // does point at call 3, found through the action.
  EXPECT_EQ(links,
            (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1, 1, 2, 2, 3, std::nullopt, 3,
                                                       4, 4, 5, 5, 6, 6, 7, std::nullopt}));

  // The same record while the turn runs: the unanswered calls still run.
  const Trace live = interpret(record_of(events, true));
  EXPECT_EQ(live.call(6)->status, CallStatus::Running);
  EXPECT_EQ(live.call(7)->status, CallStatus::Running);
  EXPECT_TRUE(live.live);
}

TEST(Interpret, AResultFillsTheNewestCallOfItsIdWhateverItsStatus) {
  // Both results go to the second call, the newest with id "c", and the later one overwrites the
  // first, turning ok into failed. The first call is passed over even though it has no answer yet.
  const Trace t =
      interpret(record_of({call("c", "a"), call("c", "a"), result("c", true), result("c", false)}));
  EXPECT_EQ(t.call(1)->status, CallStatus::NotRun);
  EXPECT_EQ(t.call(2)->status, CallStatus::Failed);
}

TEST(Interpret, ResultsStayInTheWindowUntilTheirRoundIsCompressed) {
  const Trace t = interpret(record_of({
      step(1), call("c1", "a"), result("c1", true), call("c2", "b"),  // c2 never answered
      context(0),  // step 1: calls of step 1 are not counted yet
      step(2), context(0), step(3), call("c3", "d"), result("c3", true), context(1), step(4),
      context(2),           // c1 (step 1) leaves the window
      step(5), context(4),  // c3 (step 3) leaves; c1 keeps its first departure
  }));
  // The first call is counted by the requests of steps 2 and 3. One compressed round does not yet
  // remove a result from step 1; it leaves when the count reaches 2, in step 4.
  EXPECT_EQ(t.call(1)->seen_by_requests, 2U);
  EXPECT_EQ(t.call(1)->left_window_at, 4U);
  // Without a result there is nothing to stay in the window, so this call is neither counted nor
  // given a departure, although its step was compressed.
  EXPECT_EQ(t.call(2)->seen_by_requests, 0U);
  EXPECT_FALSE(t.call(2)->left_window_at);
  // Made in step 3, this call is not counted by that step's request, which came after its result.
  // Step 4 counts it once, and the count of 4 in step 5 removes it.
  EXPECT_EQ(t.call(3)->seen_by_requests, 1U);
  EXPECT_EQ(t.call(3)->left_window_at, 5U);
}

TEST(TraceJson, CallViewsAreWrittenWithTheirSetKeysAndReadStrictly) {
  CallView bare;
  bare.n = 1;
  bare.id = "c";
  bare.action = "a";
  bare.input = json::Value{{"x", 1}};
  bare.at_ms = 3;
  const std::string text = *json::to_text(bare);
  // Unset optional fields are left out, but seen_by_requests is written even at zero, because the
  // reader requires it.
  EXPECT_EQ(text, R"({"n":1,"id":"c","action":"a","input":{"x":1},"step":0,"at_ms":3,)"
                  R"("status":"running","seen_by_requests":0})");
  EXPECT_EQ(*json::from_text<CallView>(text), bare);
  // What counts is whether a field is set, not whether its value is empty: "" and 0 must be
  // written, and must come back as set values.
  CallView zeros = bare;
  zeros.summary = "";
  zeros.context_tokens = 0;
  zeros.left_window_at = 0;
  EXPECT_EQ(*json::to_text(zeros),
            R"({"n":1,"id":"c","action":"a","input":{"x":1},"step":0,"at_ms":3,)"
            R"("status":"running","summary":"","context_tokens":0,"seen_by_requests":0,)"
            R"("left_window_at":0})");
  EXPECT_EQ(*json::from_text<CallView>(*json::to_text(zeros)), zeros);

  // Edits a copy of the valid text, changing the first match only. The piece to replace must occur
  // in the text, otherwise the string's replace throws out_of_range.
  const auto with = [&](std::string_view replace, std::string_view by) {
    std::string t = text;
    t.replace(t.find(replace), replace.size(), by);
    return t;
  };
  EXPECT_EQ(json::from_text<CallView>(with(R"(,"seen_by_requests":0)", "")).error().message(),
            "missing field `seen_by_requests`");
  EXPECT_TRUE(json::from_text<CallView>(with(R"("n":1)", R"("n":1,"other":true)")));
  EXPECT_FALSE(json::from_text<CallView>(with(R"("running")", R"("RUNNING")")));
  // A status may also be an object with one key and a null value. A second key makes it ambiguous,
  // and the next check expects that to be refused.
  EXPECT_EQ(json::from_text<CallView>(with(R"("running")", R"({"ok":null})"))->status,
            CallStatus::Ok);
  EXPECT_FALSE(json::from_text<CallView>(with(R"("running")", R"({"ok":null,"failed":null})")));
  // Null is a valid input value and is kept as such, whereas a required string such as the id
  // refuses it.
  EXPECT_EQ(json::from_text<CallView>(with(R"("input":{"x":1})", R"("input":null)"))->input,
            json::Value());
  EXPECT_FALSE(json::from_text<CallView>(with(R"("id":"c")", R"("id":null)")));
  // Null for an optional field is accepted and reads as unset, so the summary here does no harm.
  EXPECT_EQ(
      json::from_text<CallView>(with(R"("seen_by_requests":0)",
                                     R"("seen_by_requests":0,"duration_ms":-5,"summary":null)"))
          ->duration_ms,
      -5);
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. It has to be refused
  // rather than wrapped to 0, and so does a negative count.
  EXPECT_FALSE(json::from_text<CallView>(
      with(R"("seen_by_requests":0)", R"("seen_by_requests":0,"context_tokens":4294967296)")));
  EXPECT_FALSE(json::from_text<CallView>(
      with(R"("seen_by_requests":0)", R"("seen_by_requests":0,"context_tokens":-1)")));
  EXPECT_FALSE(json::from_text<CallView>(with(R"("n":1)", R"("n":1.5)")));
  // In array form, seen_by_requests is the fourteenth element, after six optional fields given as
  // null. Only left_window_at after it may be missing, so thirteen elements are too few and
  // sixteen too many.
  EXPECT_TRUE(
      json::from_text<CallView>(R"([1,"c","a",{},0,3,"ok",null,null,null,null,null,null,0])"));
  EXPECT_FALSE(
      json::from_text<CallView>(R"([1,"c","a",{},0,3,"ok",null,null,null,null,null,null])"));
  EXPECT_FALSE(json::from_text<CallView>(
      R"([1,"c","a",{},0,3,"ok",null,null,null,null,null,null,0,null,1])"));
  EXPECT_EQ(json::from_text<CallView>("true").error().message(),
            "invalid type: boolean `true`, expected struct CallView");
}

TEST(TraceJson, TracesRoundTripAndCallLookupsTakeTheFirst) {
  const Trace t = interpret(
      record_of({step(1), context(0), call("c1", "a"), result("c1", true), model(10, true)}));
  const std::string text = *json::to_text(t);
  EXPECT_EQ(*json::from_text<Trace>(text), t);

  auto value = *json::to_value(t);
  // An absent error reads as no error, but calls must be present even when a trace has none.
  value.erase("error");
  EXPECT_FALSE(json::from_value<Trace>(value)->error);
  value.erase("calls");
  EXPECT_EQ(json::from_value<Trace>(value).error().message(), "missing field `calls`");

  Trace twice = t;
  // Both copies are numbered 2, so a lookup by position would find "second". Getting "c1" shows
  // that the number is searched for and the first match wins.
  twice.calls = {t.calls[0], t.calls[0]};
  twice.calls[0].n = 2;
  twice.calls[1].n = 2;
  twice.calls[1].id = "second";
  EXPECT_EQ(twice.call(2)->id, "c1");
}

TEST(TraceJson, TheReaderRefusesRecordsPastItsBounds) {
  // The string alone fills the byte limit, so the surrounding braces and key push the text over
  // it. Required fields are missing too, yet the size is what gets reported.
  std::string big = R"({"input":")" + std::string(kMaxTraceBytes, 'x') + R"("})";
  EXPECT_EQ(read_turn_record(big).error().message(), "the turn record is larger than 16 MiB");

  std::string many = "[";
  // The loop runs one past the limit. At two characters per value the text is about 4 MB, well
  // under the byte limit, so only the value count can trip.
  for (std::size_t i = 0; i <= kMaxTraceValues; ++i) many += i ? ",0" : "0";
  many += "]";
  EXPECT_EQ(read_turn_record(many).error().message(),
            "the turn record holds more than 2000000 JSON values");

  std::string events = R"(["x",[)";
  // One element more than allowed, still far below the limit on values. The elements are not valid
  // events either, so the message shows that the count is reported ahead of their form.
  for (std::size_t i = 0; i <= kMaxTraceItems; ++i) events += i ? ",1" : "1";
  events += "],1]";
  EXPECT_EQ(read_turn_record(events).error().message(),
            "the turn record has more than 100000 events");
  // Text inside strings does not count as values.
  EXPECT_TRUE(read_turn_record(R"({"input":"[,{,[,{","events":[],"elapsed_ms":1})"));
}

}  // namespace
}  // namespace vok_turn::trace
