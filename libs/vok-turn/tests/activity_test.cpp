// Activity lines of every kind of turn event (golden texts), settling a stopped turn's lines,
// and artifact names in call inputs.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_events.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_turn/activity/activity.hpp"

namespace vok_turn::activity {
namespace {

namespace json = vok_core::json;
using E = HarnessEvent;
using vok_core::Invocation;
using vok_core::InvocationStatus;

std::string golden(const std::optional<Activity>& a) {
  return a ? *json::to_text(*a) : std::string("(none)");
}

TEST(ActivityLines, GoldenLinesOfAllKinds) {
  const std::vector<std::string> expected = {
      "(none)",
      R"({"kind":"plan","label":"Planning","items":["read the notes","measure the hall"],"tone":"normal"})",
      "(none)",
      "(none)",
      "(none)",
      "(none)",
      "(none)",
      R"({"kind":"tool","label":"Reading notes.md A1:B2","tone":"normal","call":"call-1","action":"files.read"})",
      R"j({"kind":"result","label":"read notes.md (3 lines)","tone":"muted","call":"call-1","action":"files.read","files":["notes.md"],"before":[{"path":"notes.md","artifact":"ab12"}]})j",
      R"({"kind":"reuse","label":"Reusing an earlier result · files.read","detail":"[inv:01234567] files.read","tone":"normal","action":"files.read"})",
      R"({"kind":"retrieval","label":"Searching gathered evidence","detail":"search_evidence: hall","tone":"normal"})",
      R"({"kind":"warning","label":"mail.send needs approval; not run","tone":"warning"})",
      "(none)",
      R"j({"kind":"approval","label":"allowed for this session (notes.write)","tone":"muted"})j",
      R"({"kind":"capability","label":"Looking for a capability","detail":"mail: connect Google","tone":"normal"})",
      R"({"kind":"state","label":"noted next action","detail":"measure the width","tone":"muted"})",
      R"j({"kind":"note","label":"note (finding)","detail":"the hall is long","tone":"muted"})j",
      R"({"kind":"present","label":"Showing file plan.md — the plan","tone":"normal"})",
      R"({"kind":"warning","label":"the answer cites nothing","tone":"warning"})",
      R"({"kind":"steered","label":"Your message reached the agent","detail":"Please round to half metres.","tone":"normal"})",
      R"({"kind":"warning","label":"Model call failed; retrying (2) in 1.5s","tone":"warning"})",
      R"({"kind":"warning","label":"No progress in 3 steps; answering with what is known","tone":"warning"})",
      R"j({"kind":"note","label":"Following 3 rules (2 more not shown)","detail":"house: metric, short; style: plain","tone":"muted"})j",
      R"({"kind":"stopped","label":"Stopped.","tone":"warning"})",
      R"({"kind":"stopped","label":"Interrupted before it finished.","tone":"warning"})",
      "(none)",
  };
  const auto events = testing::golden_events();
  ASSERT_EQ(events.size(), expected.size());
  const labels::Labels labels;
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(golden(describe(labels, {}, events[i])), expected[i]) << events[i].tag();
}

TEST(ActivityLines, EdgeCases) {
  const labels::Labels labels;
  const auto plan =
      describe(labels, {}, HarnessEvent{E::Plan{{"1", "2", "3", "4", "5", "6", "7", "8", "9"}}});
  EXPECT_EQ(plan->items, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  const auto failed = describe(labels, {},
                               HarnessEvent{E::ToolResult{.id = "c",
                                                          .action = "files.read",
                                                          .ok = false,
                                                          .summary = "s1\ns2",
                                                          .invocation = "i",
                                                          .duration_ms = std::nullopt,
                                                          .error = "line one\r\nline two",
                                                          .context_tokens = 0,
                                                          .raw_tokens = 0,
                                                          .files = {},
                                                          .before = {}}});
  EXPECT_EQ(failed->label, "line one");
  EXPECT_EQ(failed->tone, Tone::Error);
  const auto no_error = describe(labels, {},
                                 HarnessEvent{E::ToolResult{.id = "c",
                                                            .action = "a",
                                                            .ok = false,
                                                            .summary = "first\nsecond",
                                                            .invocation = "i",
                                                            .duration_ms = std::nullopt,
                                                            .error = std::nullopt,
                                                            .context_tokens = 0,
                                                            .raw_tokens = 0,
                                                            .files = {},
                                                            .before = {}}});
  EXPECT_EQ(no_error->label, "first");
  // A failed call's line is the first line of its error as the tool wrote it, scrubbed.
  const auto worded = describe(
      labels, {},
      HarnessEvent{E::ToolResult{.id = "c",
                                 .action = "a.b",
                                 .ok = false,
                                 .summary = "",
                                 .invocation = "i",
                                 .duration_ms = std::nullopt,
                                 .error = "invalid input for `a.b`: bad AKIAIOSFODNN7EXAMPLE (x.y)",
                                 .context_tokens = 0,
                                 .raw_tokens = 0,
                                 .files = {},
                                 .before = {}}});
  EXPECT_EQ(worded->label, "invalid input for `a.b`: bad [redacted] (x.y)");
  EXPECT_EQ(describe(labels, {},
                     HarnessEvent{E::ApprovalResolved{
                         .action = "a",
                         .grant_class = "",
                         .decision = vok_runtime::approval::ApprovalDecision::AllowSession}})
                ->label,
            "allowed for this session ()");
  EXPECT_EQ(describe(labels, {}, HarnessEvent{E::Retrieval{"search_knowledge(x)"}})->label,
            "Consulting background knowledge");
  EXPECT_EQ(describe(labels, {}, HarnessEvent{E::Retrieval{"get_evidence 1"}})->label,
            "Recalling evidence");
  EXPECT_FALSE(describe(labels, {}, HarnessEvent{E::Rules{}}));
  EXPECT_EQ(
      describe(labels, {}, HarnessEvent{E::Rules{.applied = {{"A", 1, "a1"}}, .held_back = 2}})
          ->label,
      "Following 1 rule (2 more not shown)");
  EXPECT_EQ(
      describe(labels, {},
               HarnessEvent{E::Rules{
                   .applied = {{"A", 1, "a1"}, {"A", 1, "a2"}, {"B", 1, "b1"}, {"A", 2, "a3"}}}})
          ->detail,
      "A: a1, a2; B: b1; A: a3");
  EXPECT_FALSE(describe(labels, {}, HarnessEvent{E::SelfCheck{.passed = true, .detail = "x"}}));
  // A failed self-check is a warning worded by the check itself.
  const std::string ungrounded =
      "answer is ungrounded: no evidence cited and no uncertainty acknowledged";
  const auto check =
      describe(labels, {}, HarnessEvent{E::SelfCheck{.passed = false, .detail = ungrounded}});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kind, ActivityKind::Warning);
  EXPECT_EQ(check->tone, Tone::Warning);
  EXPECT_EQ(check->label, ungrounded);
  EXPECT_EQ(check->detail, std::nullopt);
  EXPECT_EQ(describe(labels, {},
                     HarnessEvent{E::Retry{
                         .role = "r", .attempt = 1, .delay_ms = 0, .error = "e", .repair = true}})
                ->tone,
            Tone::Muted);
  EXPECT_EQ(describe(labels, {}, HarnessEvent{E::Steered{" \n ", ""}})->detail, std::nullopt);
  vok_core::PresentDirective odd;
  odd.view = "file";
  EXPECT_EQ(describe(labels, {}, HarnessEvent{E::Present{odd}})->label, "Showing file");
  EXPECT_EQ(*json::to_text(Activity::create(ActivityKind::Tool, "Reading a")),
            R"({"kind":"tool","label":"Reading a","tone":"normal"})");
}

TEST(ArtifactNames, KnownIdsAndUniquePrefixesBecomeNames) {
  const ArtifactNames names = {
      {"3f2a9c00aa", "report.pdf"},
      {"77aa0001", "zeta.png"},
      {"77aa0002", "alpha.png"},
  };
  const auto named = [&](const char* artifact) {
    return with_artifact_names(labels::Value{{"artifact", artifact}, {"x", 1}}, names)["artifact"];
  };
  EXPECT_EQ(named("3f2a9c"), "report.pdf");
  EXPECT_EQ(named("3f2a9c00aa"), "report.pdf");
  EXPECT_EQ(named("3f2"), "3f2");  // three characters are never widened
  EXPECT_EQ(named("ffff"), "ffff");
  // Several ids begin with the text: the first by name, whatever the map's order.
  EXPECT_EQ(named("77aa"), "alpha.png");
  EXPECT_EQ(with_artifact_names(labels::Value{{"artifact", 5}}, names)["artifact"], 5);
  const auto label = describe(
      labels::Labels(), names,
      HarnessEvent{E::ToolCall{
          .id = "c", .action = "pdf.view", .input = labels::Value{{"artifact", "3f2a9c"}}}});
  EXPECT_EQ(label->label, "Reading report.pdf");
}

Invocation invocation(std::string id, std::string action, InvocationStatus status,
                      std::optional<std::string> error = std::nullopt) {
  Invocation inv =
      Invocation::create(action, vok_core::RiskTier::Read, labels::Value{{"path", "n.md"}});
  inv.id = vok_core::InvocationId(std::move(id));
  inv.status = status;
  inv.error = std::move(error);
  inv.output = labels::Value{{"text", "saved n.md (version 2)"}};
  return inv;
}

std::vector<std::string> shape(const std::vector<Activity>& lines) {
  std::vector<std::string> out;
  for (const auto& a : lines)
    out.push_back(::fmt::format("{} {} {} [{}]", *json::to_text(a.kind), a.call.value_or("-"),
                                a.label, report::tone_name(a.tone)));
  return out;
}

TEST(Settle, EveryCallOfAStoppedTurnEnds) {
  const labels::Labels labels;
  auto tool = [&](const char* call, const char* action) {
    Activity a = Activity::create(ActivityKind::Tool, "tool");
    a.call = call;
    a.action = action;
    return a;
  };
  Activity answered_result = Activity::create(ActivityKind::Result, "done");
  answered_result.call = "c1";
  std::vector<Activity> lines = {tool("c1", "files.write"), answered_result,
                                 tool("c2", "files.write"), tool("c3", "web.fetch"),
                                 Activity::create(ActivityKind::Stopped, "Stopped.")};
  const std::vector<Invocation> invocations = {
      invocation("i-known", "files.write", InvocationStatus::Ok),
      invocation("i1", "files.write", InvocationStatus::Running),
      invocation("i2", "files.write", InvocationStatus::Ok),
      invocation("i3", "mail.send", InvocationStatus::Failed, "smtp refused\nmore"),
      invocation("i4", "notes.read", InvocationStatus::Failed,
                 "interrupted: the process stopped before this call finished"),
      invocation("i5", "notes.read", InvocationStatus::PendingApproval),
  };
  settle(lines, invocations, {"i-known"}, labels, {});
  EXPECT_EQ(shape(lines), (std::vector<std::string>{
                              R"("tool" c1 tool [normal])",
                              R"("result" c1 done [normal])",
                              R"("tool" c2 tool [normal])",
                              R"("result" c2 cut short [warning])",
                              R"("tool" c3 tool [normal])",
                              R"("result" c3 not run [warning])",
                              R"("stopped" - Stopped. [normal])",
                              R"("tool" stored-0 Writing n.md [normal])",
                              R"("result" stored-0 {"text":"saved n.md [muted])",
                              R"("tool" stored-1 Mail send · n.md [normal])",
                              R"("result" stored-1 smtp refused [error])",
                              R"("tool" stored-2 Reading n.md [normal])",
                              R"("result" stored-2 cut short [warning])",
                              R"("tool" stored-3 Reading n.md [normal])",
                              R"("result" stored-3 not run [warning])",
                          }));
}

// A labeler that draws "design.make" calls as cards and words nothing.
class CardsOf final : public labels::ToolLabeler {
 public:
  std::optional<std::string> call(std::string_view, const labels::Value&) const override {
    return std::nullopt;
  }
  std::optional<std::string> result(std::string_view, bool, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> approval(const labels::ApprovalRequest&) const override {
    return std::nullopt;
  }
  bool card(std::string_view action) const override { return action == "design.make"; }
};

TEST(CallCards, AResultLineOfACardsActionCarriesItsCallsWorkAndBoundedOutput) {
  const labels::Labels labels({std::make_shared<CardsOf>()});
  auto result = [](const char* action, ActivityKind kind = ActivityKind::Result) {
    Activity a = Activity::create(kind, "done");
    a.call = "c1";
    a.action = action;
    return a;
  };
  auto call = [](InvocationStatus status, labels::Value output) {
    Invocation inv = invocation("i1", "design.make", status);
    inv.work = "session:s-1/4";
    inv.output = std::move(output);
    return inv;
  };
  const labels::Value made = {{"document_id", "d-1"}, {"name", "Home"}};
  struct Case {
    Activity line;
    Invocation invocation;
    std::string card;  // the card's JSON, or "-" for none
  };
  const std::vector<Case> cases = {
      {result("design.make"), call(InvocationStatus::Ok, made),
       R"({"work":"session:s-1/4","output":{"document_id":"d-1","name":"Home"}})"},
      // A failed call has no output to draw.
      {result("design.make"), call(InvocationStatus::Failed, made), R"({"work":"session:s-1/4"})"},
      // An output of more than 16 KiB of JSON stays with the call.
      {result("design.make"),
       call(InvocationStatus::Ok, labels::Value{{"t", std::string(kCardOutputBytes, 'x')}}),
       R"({"work":"session:s-1/4"})"},
      {result("design.make"),
       call(InvocationStatus::Ok, labels::Value{{"t", std::string(kCardOutputBytes - 8, 'x')}}),
       ""},
      {result("files.read"), call(InvocationStatus::Ok, made), "-"},
      {result("design.make", ActivityKind::Tool), call(InvocationStatus::Ok, made), "-"},
  };
  for (const auto& c : cases) {
    Activity line = c.line;
    with_card(line, c.invocation, labels);
    if (c.card == "-") {
      EXPECT_FALSE(line.card) << *line.action;
    } else if (c.card.empty()) {
      ASSERT_TRUE(line.card);
      EXPECT_EQ(json::dump(**line.card->output).size(), kCardOutputBytes);
    } else {
      ASSERT_TRUE(line.card);
      EXPECT_EQ(*json::to_text(*line.card), c.card);
    }
  }
  // A stopped turn's settled line of such a call has its card too.
  std::vector<Activity> lines;
  settle(lines, {call(InvocationStatus::Ok, made)}, {}, labels, {});
  ASSERT_EQ(lines.size(), 2U);
  ASSERT_TRUE(lines[1].card);
  EXPECT_EQ(**lines[1].card->output, made);
}

}  // namespace
}  // namespace vok_turn::activity
