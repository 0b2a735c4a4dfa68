// Transcript turns from stored turns, their footers and the recap.
#include <string>

#include <gtest/gtest.h>

#include "vok_core/json/codec.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_turn/inspect/transcript.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {
namespace {

namespace json = vok_core::json;
using vok_core::time::DateTime;
using vok_runtime::session::Turn;

// The footers follow from these numbers: 800 + 50 gives "850 tokens" and 2000 ms gives "2.0s". The
// "plan" entry makes this a planned turn, on which the note about missing evidence depends.
Turn turn(std::uint32_t index) {
  Turn t;
  t.index = index;
  t.input = "measure the hall";
  t.answer = "It is 12.5 m long.";
  t.at = DateTime{1'700'000'000, 0, 0};
  t.metrics.model_calls = {{"plan", 1}, {"reason", 2}};
  t.metrics.tool_calls = 1;
  t.metrics.prompt_tokens = 800;
  t.metrics.completion_tokens = 50;
  t.metrics.tokens_measured = true;
  t.metrics.elapsed_ms = 2000;
  return t;
}

TEST(TranscriptTurn, AFinishedTurnHasItsFooterAndNoUnfinishedKeys) {
  const auto t = TranscriptTurn::of(turn(0), {}, false);
  EXPECT_EQ(t.footer,
            (std::vector<std::string>{"1 tool", "850 tokens", "2.0s", "no evidence cited"}));
  // The unfinished, interrupted and posts keys are absent, while steered and activity are written
  // even when empty.
  EXPECT_EQ(*json::to_text(t),
            R"({"index":0,"input":"measure the hall","answer":"It is 12.5 m long.","steered":[],)"
            R"("cancelled":false,"at":"2023-11-14T22:13:20Z","footer":["1 tool","850 tokens",)"
            R"("2.0s","no evidence cited"],"activity":[],"has_trace":false,"elapsed_ms":2000})");
  Turn trivial = turn(0);
  // Each change alters one part of the footer: without "plan" the evidence note goes, unmeasured
  // tokens get a "~", and zero tools drop the tool entry.
  trivial.metrics.model_calls.erase("plan");
  trivial.metrics.tokens_measured = false;
  trivial.metrics.tool_calls = 0;
  EXPECT_EQ(TranscriptTurn::of(trivial, {}, true).footer,
            (std::vector<std::string>{"~850 tokens", "2.0s"}));
  // A planned turn that cited nothing says so, whether or not it called a tool.
  Turn plain = turn(0);
  plain.metrics.tool_calls = 0;
  EXPECT_EQ(TranscriptTurn::of(plain, {}, true).footer,
            (std::vector<std::string>{"850 tokens", "2.0s", "no evidence cited"}));
  Turn cited = turn(0);
  // A single citation removes the evidence note even though the turn was planned. Durations stay
  // in seconds past a minute, so 61000 ms reads "61.0s".
  cited.cited = {"01234567"};
  cited.metrics.tool_calls = 4;
  cited.metrics.elapsed_ms = 61000;
  EXPECT_EQ(TranscriptTurn::of(cited, {}, true).footer,
            (std::vector<std::string>{"4 tools", "850 tokens", "61.0s"}));
}

TEST(TranscriptTurn, UnfinishedTurnsSayWhy) {
  Turn t = turn(1);
  t.incomplete = true;
  // With the metrics cleared there is nothing to report, so the footer is empty instead of showing
  // zeros.
  t.metrics = {};
  auto view = TranscriptTurn::of(t, {}, false);
  EXPECT_EQ(view.unfinished, "Did not finish.");
  EXPECT_TRUE(view.footer.empty());
  // This exact stored text is recognised as a marker: it selects its own sentence and sets the
  // flag, rather than being quoted as an error.
  t.error = std::string(vok_runtime::session::kInterrupted);
  view = TranscriptTurn::of(t, {}, false);
  EXPECT_EQ(view.unfinished, "Interrupted before it finished.");
  EXPECT_TRUE(view.interrupted);
  EXPECT_NE(json::to_text(view)->find(R"("interrupted":true)"), std::string::npos);
  // The message is shown only up to the colon, with a capital first letter and a full stop. The
  // detail "missing field" is left out.
  t.error = "the model's reply could not be used: missing field";
  // One recorded model call is enough to bring the footer back, even though the turn did not
  // finish.
  t.metrics.model_calls = {{"reason", 1}};
  view = TranscriptTurn::of(t, {}, false);
  EXPECT_EQ(view.unfinished, "Did not finish: The model's reply could not be used.");
  EXPECT_FALSE(view.footer.empty());
  // The interruption text on a turn that finished changes nothing.
  Turn done = turn(2);
  // The error is only looked at on an incomplete turn, and this one is not marked so.
  done.error = std::string(vok_runtime::session::kInterrupted);
  EXPECT_FALSE(TranscriptTurn::of(done, {}, false).unfinished);
}

TEST(Recap, ResumedConversationWithItsLastTurns) {
  SessionSummary s{.participants = std::nullopt,
                   .id = "abcdef12-x",
                   .short_id = "abcdef12",
                   .title = "Trip planning",
                   .project = "p",
                   .project_name = "",
                   .created_at = DateTime{0, 0, 0},
                   .updated_at = DateTime{1'700'000'000, 0, 0},
                   .turns = 5,
                   .tokens = 0,
                   .current = true};
  // This turn still has an answer and an unfinished text, but being cancelled outranks both, so
  // the recap shows just "(stopped)".
  auto stopped = TranscriptTurn::of(turn(3), {}, false);
  stopped.cancelled = true;
  stopped.unfinished = "Did not finish.";
  auto answered = TranscriptTurn::of(turn(4), {}, false);
  // Line breaks and runs of spaces are folded into single spaces, so the answer fits on one recap
  // line.
  answered.answer = "line one\n\nline   two";
  vok_runtime::session::Post post;
  post.from = "researcher";
  post.text = "found it";
  answered.posts.push_back(post);
  const std::vector<TranscriptTurn> turns = {stopped, answered};
  // The age is counted from updated_at: 7200 seconds later reads "2h ago".
  const auto r = recap("Resumed", s, turns, DateTime{1'700'007'200, 0, 0});
  // One piece uses the delimiter j because "(stopped)" is followed by a quote, which would end a
  // plain raw string early.
  EXPECT_EQ(
      *json::to_text(r),
      R"({"blocks":[{"type":"text","text":"Resumed Trip planning · 5 turns · 2h ago","tone":"success"},)"
      R"j({"type":"text","text":"› measure the hall"},{"type":"text","text":"  (stopped)","tone":"muted"},)j"
      R"({"type":"text","text":"› measure the hall"},{"type":"text","text":"  line one line two","tone":"muted"},)"
      R"({"type":"text","text":"  ↳ researcher: found it","tone":"muted"},)"
      R"({"type":"text","text":"The agent continues from its working state; the transcript is not replayed.","tone":"muted"}]})");
  // Without a title the heading falls back to the short id, a count of one takes the singular, and
  // equal times read "just now".
  s.title = "";
  s.turns = 1;
  const auto empty = recap("Resumed", s, {}, DateTime{1'700'000'000, 0, 0});
  ASSERT_EQ(empty.blocks.size(), 2U);
  EXPECT_EQ(std::get<report::blocks::Text>(empty.blocks[0].kind).text,
            "Resumed abcdef12 \u00b7 1 turn \u00b7 just now");
}

}  // namespace
}  // namespace vok_turn::inspect
