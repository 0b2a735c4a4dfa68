// The report builders of the person's controls: the trace of a turn and of one call, the
// catalog fields of /model, and the detail view of a project memory.
#include <gtest/gtest.h>

#include "../src/builtins/controls.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_interact::builtins {
namespace {

namespace json = vok_core::json;
using vok_turn::report::Report;
using vok_turn::report::Tone;
using vok_turn::trace::CallStatus;
using vok_turn::trace::EntryKind;

// Gathers the text blocks in report order and skips the others, so `back()` on the result is the
// last text even where a table or code block stands after it. The strings are copies, which lets a
// caller pass a temporary report.
std::vector<std::string> controls_unit_lines(const Report& r) {
  std::vector<std::string> out;
  for (const auto& b : r.blocks)
    if (const auto* t = std::get_if<vok_turn::report::blocks::Text>(&b.kind))
      out.push_back(t->text);
  return out;
}

// The reference points into `r`, so the report must outlive it: keep the report in a variable, as
// the caller does. A report with no blocks, or whose first block is not a table, throws here and
// fails the test.
const vok_turn::report::Table& controls_unit_table(const Report& r) {
  return std::get<vok_turn::report::blocks::TableBlock>(r.blocks.at(0).kind).table;
}

TEST(TraceReport, TimesIndentsAndNumbersTheTimeline) {
  vok_turn::trace::Trace t;
  // The run of spaces and the newline each become one space in the title.
  t.input = "Note   the\nhall";
  // 999 is the last value shown in whole milliseconds; the second half of the test sets 1000,
  // which reads "1.0s".
  t.elapsed_ms = 999;
  t.model_calls = 1;
  t.prompt_tokens = 1234;
  t.completion_tokens = 56;
  auto entry = [](std::uint64_t at, EntryKind kind, std::string text) {
    vok_turn::trace::TraceEntry e;
    e.at_ms = at;
    e.step = 1;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };
  t.entries = {entry(0, EntryKind::Step, "step 1"), entry(1250, EntryKind::ToolCall, "write"),
               entry(1300, EntryKind::ToolResult, "ok"), entry(2000, EntryKind::Answer, "Done")};
  // The call number makes both the "#3 " before the text and the row's command. The tool result
  // below has none, so it is indented like the call but opens nothing.
  t.entries[1].call = 3;
  t.entries[2].detail = "12 ms";
  t.entries[3].tone = Tone::Success;

  const Report r = views::trace_report(t);
  EXPECT_EQ(r.title, "Trace · Note the hall");
  const auto& table = controls_unit_table(r);
  EXPECT_EQ(table.columns.at(0).align, vok_turn::report::Align::Right);
  EXPECT_EQ(table.columns.at(1).align, vok_turn::report::Align::Left);
  ASSERT_EQ(table.rows.size(), 4U);
  EXPECT_EQ(table.rows[0].cells[1].text, "step 1");
  // A row's time keeps two decimals, 1250 giving "1.25s", while the closing line gives its total
  // only one.
  EXPECT_EQ(table.rows[1].cells[0].text, "1.25s");
  EXPECT_EQ(table.rows[1].cells[1].text, "  #3 write");
  EXPECT_EQ(table.rows[1].command, "/trace 3");
  EXPECT_EQ(table.rows[2].cells[1].text, "  ok");
  EXPECT_EQ(table.rows[2].cells[2].text, "12 ms");
  EXPECT_EQ(table.rows[2].command, std::nullopt);
  EXPECT_EQ(table.rows[3].cells[1].text, "Done");
  EXPECT_EQ(table.rows[3].cells[1].tone, Tone::Success);
  EXPECT_EQ(controls_unit_lines(r).back(),
            "999ms total · 1 model call · 1.2k in / 56 out · /trace <n> for a call's input and "
            "output");
  EXPECT_EQ(r.data->view, "trace");

  // The same trace again with the other wordings: zero calls takes the plural, unmeasured tokens
  // get a "~" before each count, and the error becomes a text of its own ahead of the totals.
  t.elapsed_ms = 1000;
  t.model_calls = 0;
  t.measured = false;
  t.error = "the model went away";
  const auto lines = controls_unit_lines(views::trace_report(t));
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "error: the model went away");
  EXPECT_EQ(lines[1],
            "1.0s total · 0 model calls · ~1.2k in / ~56 out · /trace <n> for a call's "
            "input and output");
}

TEST(CallReport, FieldsInputAndTheStoredOutputCutAtFortyLines) {
  vok_turn::trace::CallView call;
  call.n = 2;
  call.action = "journal.write";
  call.input = json::Value{{"text", "x"}};
  call.step = 4;
  call.status = CallStatus::Ok;
  // A negative duration is shown as "0ms"; only an absent one drops the field, as the denied call
  // at the end checks.
  call.duration_ms = -5;
  call.approval = vok_turn::trace::ApprovalView{
      .grant_class = "journal.write",
      .decision = vok_runtime::approval::ApprovalDecision::AllowSession,
      .remembered = true};
  call.context_tokens = 120;
  call.seen_by_requests = 2;
  call.left_window_at = 6;
  call.summary = "wrote 1 line";

  // Made once and shared by the cases: each pass replaces only its output, so the id in the output
  // heading stays the same.
  auto invocation =
      vok_core::Invocation::create("journal.write", vok_core::RiskTier::Mutate, call.input);
  invocation.command = std::vector<std::string>{"journal", "write", "x"};
  auto output_of = [](std::size_t elements) {
    json::Value v = json::Value::array();
    for (std::size_t i = 0; i < elements; ++i) v.push_back(i);
    return v;
  };
  // An array of n elements is n + 2 lines pretty-printed.
  struct Case {
    std::size_t elements;
    // The text expected under a cut output; nullopt means the report has no text block at all.
    std::optional<std::string> more;
  };
  // The cases sit on both sides of the limit: 38 elements print as 40 lines and fit, 39 print as
  // 41, so one is cut and counted, and 1 prints as 3.
  for (const auto& c :
       std::vector<Case>{{38, std::nullopt}, {39, "… 1 more lines"}, {1, std::nullopt}}) {
    SCOPED_TRACE(c.elements);
    invocation.output = output_of(c.elements);
    const Report r = views::call_report(call, &invocation);
    EXPECT_EQ(r.title, "#2 journal.write");
    // Searching the serialized report finds a field wherever its block stands, so these checks do
    // not depend on block order.
    const std::string text = *json::to_text(r);
    EXPECT_NE(text.find(R"({"label":"status","value":"ok","tone":"success"})"), std::string::npos);
    EXPECT_NE(text.find(R"({"label":"duration","value":"0ms"})"), std::string::npos);
    EXPECT_NE(text.find("allowed for session (journal.write, remembered for the session)"),
              std::string::npos);
    EXPECT_NE(
        text.find(
            "+120 tokens (distilled); carried by 2 later request(s); left the window at step 6"),
        std::string::npos);
    EXPECT_NE(text.find(R"({"label":"command","value":"journal write x"})"), std::string::npos);
    EXPECT_NE(text.find(::fmt::format("output (invocation {})", invocation.id.short_form())),
              std::string::npos);
    std::vector<std::string> codes;
    for (const auto& b : r.blocks)
      if (const auto* code = std::get_if<vok_turn::report::blocks::Code>(&b.kind))
        codes.push_back(code->text);
    // The input comes first and the stored output second; the assertion also guards the indexing
    // below.
    ASSERT_EQ(codes.size(), 2U);
    EXPECT_EQ(codes[0], "{\n  \"text\": \"x\"\n}");
    // The text has no closing newline, so its lines are its newlines plus one. The notice of cut
    // lines is a separate text block and is not counted here.
    const auto lines = std::ranges::count(codes[1], '\n') + 1;
    EXPECT_EQ(lines, std::min<std::ptrdiff_t>(40, static_cast<std::ptrdiff_t>(c.elements) + 2));
    const auto said = controls_unit_lines(r);
    EXPECT_EQ(said.empty() ? std::nullopt : std::optional(said.back()), c.more);
  }

  call.status = CallStatus::Denied;
  call.duration_ms.reset();
  // With no invocation there is no output to print, and a sentence takes its place as the last
  // text.
  const Report denied = views::call_report(call, nullptr);
  EXPECT_EQ(controls_unit_lines(denied).back(), "(no stored output: denied, reused, or not run)");
  EXPECT_EQ(json::to_text(denied)->find("duration"), std::string::npos);
}

TEST(ModelCatalog, EachBackEndSaysHowToUseIt) {
  using vok_model::catalog::Backend;
  struct Case {
    Backend backend;
    std::string value;
  };
  auto backend = [](std::string label, bool ready, std::string detail,
                    std::vector<std::string> models, std::optional<std::string> fix) {
    Backend b;
    // The provider is taken from the label before the label is moved away; swapping these two
    // lines would lower-case a moved-from string.
    b.provider = vok_core::text::to_lower(label);
    b.label = std::move(label);
    b.ready = ready;
    b.detail = std::move(detail);
    b.models = std::move(models);
    b.fix = std::move(fix);
    return b;
  };
  // A ready back end offers its first model, or a command ending at the colon when it lists none.
  // One that is not ready shows its fix if it has one, even with models listed, and otherwise just
  // its detail.
  const std::vector<Case> cases = {
      {backend("Ollama", true, "2 models", {"qwen", "llama"}, std::nullopt),
       "2 models · /model ollama:qwen"},
      {backend("OpenAI", true, "key saved", {}, std::nullopt), "key saved · /model openai:"},
      {backend("Claude", false, "not installed", {"default"}, "npm i -g x"),
       "not installed · run `npm i -g x`"},
      {backend("Anthropic", false, "no key", {}, std::nullopt), "no key"},
  };

  Report r;
  std::vector<Backend> backends;
  for (const auto& c : cases) {
    EXPECT_EQ(model_catalog::backend_value(c.backend), c.value) << c.backend.label;
    backends.push_back(c.backend);
  }
  model_catalog::add_fields(r, backends);
  const auto& fields = std::get<vok_turn::report::blocks::Fields>(r.blocks.at(0).kind).fields;
  // Back ends that are not ready get a field too, and the fields keep the order of the list, which
  // is why index 2 is Claude.
  ASSERT_EQ(fields.size(), cases.size());
  EXPECT_EQ(fields[2].label, "Claude");
  EXPECT_EQ(fields[2].value, "not installed · run `npm i -g x`");
}

}  // namespace
}  // namespace vok_interact::builtins
