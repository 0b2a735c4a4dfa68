// The timeline line of every kind of turn event (golden texts), the wording's edge cases,
// and the JSON forms of trace entries and approval views.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_events.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_turn/trace/entry.hpp"

namespace vok_turn::trace {
namespace {

namespace json = vok_core::json;
using vok_runtime::events::HarnessEvent;
using E = HarnessEvent;

// "kind | tone | text | detail" (detail "-" when none).
std::string golden(const HarnessEvent& event) {
  const auto w = entry(event);
  if (!w) return "(none)";
  return ::fmt::format("{} | {} | {} | {}", *json::to_text(w->kind), report::tone_name(w->tone),
                       w->text, w->detail ? *w->detail : "-");
}

TEST(TraceEntryWording, GoldenLinesOfAllKinds) {
  const std::vector<std::string> expected = {
      R"("classified" | muted | classified: investigation | -)",
      R"("plan" | normal | plan: read the notes → measure the hall | -)",
      R"("step" | accent | step 2 | -)",
      R"("context" | muted | context 12k / 200k · state 40 · conversation 120 · tool results 300 · retrieved 7 · 3 rounds compressed | -)",
      R"("text" | muted | text 25 chars | The hall is 12.5 m long.)",
      R"("retry" | muted | text withdrawn 12 chars | 12.5 m long.)",
      R"("model_call" | muted | model reason · mock-script · 1200 in / 80 out (1000 cached) (est.) · 1.5s | -)",
      R"("tool_call" | normal | files.read | {"path":"notes.md","range":"A1:B2"})",
      R"("tool_result" | normal | ✓ read notes.md (3 lines) · 42ms | +55 tokens to context)",
      R"("reused" | muted | reused files.read | [inv:01234567] files.read)",
      R"("retrieval" | normal | recall search_evidence: hall | -)",
      R"("refused" | warning | refused mail.send (no approver) | -)",
      R"("approval_asked" | warning | asked: notes.write(text="hall: 12.5 m") | -)",
      R"("approval" | muted | approval allowed for session (notes.write) | -)",
      R"("capability" | normal | find_capability | mail: connect Google more)",
      R"("state" | normal | state next_action | measure the width)",
      R"("note" | normal | note finding | the hall is long)",
      R"("present" | normal | present show file plan.md — the plan | -)",
      R"("self_check" | warning | self-check failed | the answer cites nothing)",
      R"("steered" | accent | your message reached the model | Please round to half metres.)",
      R"("retry" | warning | retry reason #2 after 1.5s | mock returned 529: overloaded)",
      R"("stall" | warning | stall: 3 idle steps, answer forced | -)",
      R"("rules" | muted | rules: 3 applied, 2 held back | house@2:metric, house@2:short, style@1:plain)",
      R"("cancelled" | warning | cancelled | -)",
      R"("cancelled" | warning | interrupted: the app stopped | -)",
      R"("answer" | success | answer (24 chars, streamed) | -)",
  };
  const auto events = testing::golden_events();
  ASSERT_EQ(events.size(), 26U);
  ASSERT_EQ(expected.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(golden(events[i]), expected[i]) << events[i].tag();
}

TEST(TraceEntryWording, EdgeCases) {
  EXPECT_EQ(golden(HarnessEvent{E::Plan{}}), R"("plan" | normal | plan:  | -)");
  EXPECT_EQ(entry(HarnessEvent{E::Rules{}})->detail, "");
  const auto failed = entry(HarnessEvent{E::ToolResult{.id = "c",
                                                       .action = "a",
                                                       .ok = false,
                                                       .summary = "s",
                                                       .invocation = "i",
                                                       .duration_ms = std::nullopt,
                                                       .error = std::string(300, 'x'),
                                                       .context_tokens = 0,
                                                       .raw_tokens = 0,
                                                       .files = {},
                                                       .before = {}}});
  EXPECT_EQ(failed->text, "\u2717 s");
  EXPECT_EQ(failed->tone, Tone::Error);
  EXPECT_EQ(failed->detail, std::string(300, 'x'));
  E::ToolResult ok;
  ok.ok = true;
  const auto zero = entry(HarnessEvent{ok});
  EXPECT_EQ(zero->detail, "+0 tokens to context");
  EXPECT_EQ(golden(HarnessEvent{E::TextDelta{""}}), R"("text" | muted | text 0 chars | )");
  EXPECT_EQ(golden(HarnessEvent{E::TextDelta{" \n\t "}}), R"("text" | muted | text 4 chars | )");
  // One code point is one character; a base and a combining accent are two.
  EXPECT_EQ(entry(HarnessEvent{E::Answer{"\u00e9", false}})->text, "answer (1 chars)");
  EXPECT_EQ(entry(HarnessEvent{E::Answer{"e\u0301", false}})->text, "answer (2 chars)");

  std::string hundred;
  for (int i = 0; i < 20; ++i) hundred += i ? " abcd" : "abcde";
  ASSERT_EQ(hundred.size(), 100U);
  EXPECT_EQ(entry(HarnessEvent{E::Steered{hundred, ""}})->detail, hundred);
  EXPECT_EQ(entry(HarnessEvent{E::Steered{hundred + "x", ""}})->detail,
            hundred.substr(0, 99) + "\u2026");

  E::ModelCall call{.role = "plan",
                    .model = "m",
                    .usage = {.prompt_tokens = 1,
                              .completion_tokens = 2,
                              .measured = true,
                              .cached_tokens = 0,
                              .cache_write_tokens = 0},
                    .elapsed_ms = 999,
                    .first_token_ms = std::nullopt,
                    .retries = 0};
  EXPECT_EQ(entry(HarnessEvent{call})->text,
            "model plan \u00b7 m \u00b7 1 in / 2 out \u00b7 999ms");
  call.elapsed_ms = 1000;
  EXPECT_EQ(entry(HarnessEvent{call})->text, "model plan \u00b7 m \u00b7 1 in / 2 out \u00b7 1.0s");

  vok_runtime::events::ContextReport plain;
  plain.total = 999;
  plain.budget = 1000;
  EXPECT_EQ(entry(HarnessEvent{E::Context{plain}})->text,
            "context 999 / 1.0k \u00b7 state 0 \u00b7 conversation 0 \u00b7 tool results 0 \u00b7 "
            "retrieved 0");

  const auto deny = entry(HarnessEvent{
      E::ApprovalResolved{.action = "a", .grant_class = "c", .decision = ApprovalDecision::Deny}});
  EXPECT_EQ(deny->text, "approval denied (c)");
  EXPECT_EQ(deny->tone, Tone::Warning);
  const auto always = entry(HarnessEvent{E::ApprovalResolved{
      .action = "a", .grant_class = "c", .decision = ApprovalDecision::AllowAlways}});
  EXPECT_EQ(always->text, "approval allowed in this project (c)");
  EXPECT_EQ(always->tone, Tone::Muted);
  EXPECT_EQ(
      entry(HarnessEvent{E::Retry{
                .role = "reason", .attempt = 1, .delay_ms = 0, .error = "bad", .repair = true}})
          ->text,
      "repair reason #1: the reply could not be used");
  EXPECT_EQ(entry(HarnessEvent{E::Stall{.idle_steps = 2, .stopped = false}})->text,
            "stall: 2 idle steps, agent nudged");
  EXPECT_EQ(entry(HarnessEvent{E::SelfCheck{.passed = true, .detail = "ok"}})->tone, Tone::Muted);
}

TEST(TraceEntryJson, WrittenWithItsToneAndReadBack) {
  const TraceEntry bare{.at_ms = 5,
                        .step = 1,
                        .kind = EntryKind::Step,
                        .text = "step 1",
                        .detail = std::nullopt,
                        .call = std::nullopt,
                        .tone = Tone::Normal};
  EXPECT_EQ(*json::to_text(bare),
            R"({"at_ms":5,"step":1,"kind":"step","text":"step 1","tone":"normal"})");
  EXPECT_EQ(*json::from_text<TraceEntry>(*json::to_text(bare)), bare);
  const auto read = *json::from_text<TraceEntry>(
      R"({"text":"t","kind":{"answer":null},"step":0,"at_ms":1,"detail":null,"call":null,"x":1})");
  EXPECT_EQ(read.tone, Tone::Normal);
  EXPECT_FALSE(read.detail);
  EXPECT_EQ(read.kind, EntryKind::Answer);
  EXPECT_EQ(json::from_text<TraceEntry>(R"([1,2,"plan","t",null,3,"error"])")->call, 3U);
  EXPECT_TRUE(json::from_text<TraceEntry>(R"([1,2,"plan","t"])"));
  const struct {
    const char* text;
    const char* message;
  } errors[] = {
      {R"({"at_ms":1,"step":0,"kind":"plan"})", "missing field `text`"},
      {R"({"at_ms":1,"step":0,"kind":"Plan","text":"t"})",
       "unknown variant `Plan`, expected one of `classified`, `plan`, `step`, `context`, "
       "`model_call`, `text`, `tool_call`, `tool_result`, `reused`, `retrieval`, "
       "`approval_asked`, `approval`, `refused`, `capability`, `state`, `note`, `present`, "
       "`self_check`, `steered`, `retry`, `stall`, `rules`, `cancelled`, `answer`"},
      {R"({"at_ms":"1","step":0,"kind":"plan","text":"t"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"at_ms":1,"step":-1,"kind":"plan","text":"t"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"at_ms":1,"step":0,"kind":null,"text":"t"})",
       "invalid type: null, expected string or map"},
      {R"({"at_ms":1,"at_ms":2,"step":0,"kind":"plan","text":"t"})", "duplicate field `at_ms`"},
      {R"("x")", "invalid type: string \"x\", expected struct TraceEntry"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(json::from_text<TraceEntry>(e.text).error().message(), e.message) << e.text;

  const ApprovalView view{
      .grant_class = "notes.write", .decision = ApprovalDecision::AllowOnce, .remembered = false};
  EXPECT_EQ(*json::to_text(view),
            R"({"class":"notes.write","decision":"allow_once","remembered":false})");
  EXPECT_EQ(json::from_text<ApprovalView>(R"({"class":"c","decision":"deny"})").error().message(),
            "missing field `remembered`");
}

}  // namespace
}  // namespace vok_turn::trace
