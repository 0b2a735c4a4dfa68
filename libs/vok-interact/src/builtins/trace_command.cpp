// /trace [n]: the last turn of the window, step by step, or one of its calls in full with
// its input and stored output. It only reads.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "controls.hpp"
#include "vok_core/json/pretty.hpp"
#include "vok_core/project.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_interact/command/command.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/invocations.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/report/report.hpp"
#include "vok_turn/trace/entry.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_interact::builtins::views {

namespace {

using vok_turn::report::Cell;
using vok_turn::report::Tone;
using vok_turn::trace::CallStatus;
using vok_turn::trace::EntryKind;

// Takes the window's last turn record, interprets it into a Trace, and renders that whole as a
// table of timed entries or as a single call picked by number. The interpretation comes first
// because the table and the lookup of a number both work on it. The store is read just for a
// single call, to fetch the invocation that holds its output. trace_report and call_report work
// from what they are handed and attach the trace or call to the report as data; the numbers in the
// table's row commands are those the lookup takes.
constexpr std::size_t kOutputLines = 40;

// The call number of an argument: leading "#"s, then an unsigned 64-bit decimal number with
// at most one "+" in front.
std::optional<std::uint64_t> trace_call_number(std::string_view text) {
  while (text.starts_with('#')) text.remove_prefix(1);
  // std::from_chars accepts no plus sign, so one is taken off by hand: "#+3" gives 3, while "++3"
  // is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not a digit, so "3x" would pass as 3 without
  // the check of end. ec covers text without digits and a number too large for 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string trace_pretty(const vok_core::json::Value& value) {
  // A value that cannot be printed becomes empty text, so the rest of the report still appears.
  auto text = vok_core::json::to_pretty_text(value);
  return text ? std::move(*text) : std::string();
}

std::pair<std::string, Tone> trace_status(CallStatus status) {
  switch (status) {
    case CallStatus::Running:
      return {"running", Tone::Accent};
    case CallStatus::Ok:
      return {"ok", Tone::Success};
    case CallStatus::Failed:
      return {"failed", Tone::Error};
    case CallStatus::Denied:
      return {"denied by you", Tone::Warning};
    case CallStatus::Refused:
      return {"not run: needed approval", Tone::Warning};
    case CallStatus::Reused:
      return {"reused an earlier result", Tone::Muted};
    // Leaves the switch to share the return below with any value outside the enum.
    case CallStatus::NotRun:
      break;
  }
  return {"not run (turn stopped)", Tone::Muted};
}

command::Reply trace_reply(vok_turn::report::Report report) {
  return command::Reply{.report = std::move(report), .effect = std::nullopt};
}

}  // namespace

vok_turn::report::Report trace_report(const vok_turn::trace::Trace& trace) {
  vok_turn::report::Report report(
      ::fmt::format("Trace · {}", vok_turn::fmt::clip(trace.input, 60)));
  auto table = vok_turn::report::Table::plain(3).align_right(0);
  for (const auto& e : trace.entries) {
    // A tool call that has a number gets "#n" before its text and a row command that opens it; a
    // tool call without one gets neither.
    const bool numbered = e.kind == EntryKind::ToolCall && e.call.has_value();
    std::string text = numbered ? ::fmt::format("#{} {}", *e.call, e.text) : e.text;
    // Steps, cancellations and answers stand at the margin. Other entries, numbered calls among
    // them, are indented by two blanks so that they read as part of the step above.
    const bool flush = !numbered && (e.kind == EntryKind::Step || e.kind == EntryKind::Cancelled ||
                                     e.kind == EntryKind::Answer);
    if (!flush) text = "  " + text;
    // The time is divided as a double to keep the fraction: 1234 ms shows as "1.23s".
    table.push(vok_turn::report::Row{
        .cells = {Cell(::fmt::format("{:.2f}s", static_cast<double>(e.at_ms) / 1000.0),
                       Tone::Muted),
                  Cell(std::move(text), e.tone), Cell(e.detail.value_or(""), Tone::Muted)},
        .tone = Tone::Normal,
        .command = numbered ? std::optional(::fmt::format("/trace {}", *e.call)) : std::nullopt});
  }
  report.table(std::move(table));
  if (trace.error) report.say(Tone::Error, ::fmt::format("error: {}", *trace.error));
  const std::string calls = trace.model_calls == 1
                                ? std::string("1 model call")
                                : ::fmt::format("{} model calls", trace.model_calls);
  // When the token counts were not measured, both get a "~" in front to mark them as estimates.
  const std::string_view rough = trace.measured ? "" : "~";
  report.say(Tone::Muted,
             ::fmt::format("{} total · {} · {}{} in / {}{} out · /trace <n> for a call's input and "
                           "output",
                           vok_turn::fmt::millis(trace.elapsed_ms), calls, rough,
                           vok_turn::fmt::tokens(trace.prompt_tokens), rough,
                           vok_turn::fmt::tokens(trace.completion_tokens)));
  report.with_data("trace", trace);
  return report;
}

vok_turn::report::Report call_report(const vok_turn::trace::CallView& call,
                                     const vok_core::Invocation* invocation) {
  vok_turn::report::Report report(::fmt::format("#{} {}", call.n, call.action));
  const auto [status, tone] = trace_status(call.status);
  report.field_toned("status", status, tone);
  report.field("step", ::fmt::format("{}", call.step));
  // A negative duration is raised to 0 before the cast, as it would turn into a huge unsigned
  // number.
  if (call.duration_ms)
    report.field("duration", vok_turn::fmt::millis(static_cast<std::uint64_t>(
                                 std::max<std::int64_t>(*call.duration_ms, 0))));
  if (call.approval)
    report.field(
        "approval",
        ::fmt::format("{} ({}, {})", vok_turn::trace::decision_label(call.approval->decision),
                      call.approval->grant_class,
                      call.approval->remembered ? "remembered for the session" : "asked"));
  // The three figures are the tokens the call added, how many later requests carried them and, if
  // it has left the window, the step at which it did.
  if (call.context_tokens)
    report.field("context",
                 ::fmt::format("+{} tokens (distilled); carried by {} later request(s){}",
                               *call.context_tokens, call.seen_by_requests,
                               call.left_window_at ? ::fmt::format("; left the window at step {}",
                                                                   *call.left_window_at)
                                                   : std::string()));
  if (call.summary) report.field("result", vok_turn::fmt::clip(*call.summary, 200));
  report.heading("input");
  report.code(trace_pretty(call.input));
  if (invocation) {
    // The words are joined with single blanks and no quoting, so an argument that holds a blank
    // looks like two.
    if (invocation->command)
      report.field("command", ::fmt::format("{}", ::fmt::join(*invocation->command, " ")));
    report.heading(::fmt::format("output (invocation {})", invocation->id.short_form()));
    const std::string output = trace_pretty(invocation->output);
    std::size_t lines = 0;
    std::size_t cut = std::string::npos;
    // Counts all the lines and finds the end of line kOutputLines in one pass. With 45 lines, cut
    // is the position of the 40th newline and the note below says "… 5 more lines". The bound is
    // <= so that the piece after a final newline is counted too, as an empty line; empty output
    // counts as one line.
    for (std::size_t at = 0; at <= output.size();) {
      const auto nl = output.find('\n', at);
      ++lines;
      // If this line is also the last, nl is npos, so cut stays npos and the output is shown
      // whole.
      if (lines == kOutputLines) cut = nl;
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    report.code(cut == std::string::npos ? output : output.substr(0, cut));
    if (lines > kOutputLines)
      report.say(Tone::Muted, ::fmt::format("… {} more lines", lines - kOutputLines));
    if (invocation->error) report.say(Tone::Error, ::fmt::format("error: {}", *invocation->error));
  } else {
    report.say(Tone::Muted, "(no stored output: denied, reused, or not run)");
  }
  report.with_data("call", call);
  return report;
}

Result<command::Reply> trace(interaction::Interaction& ix, std::string args) {
  const auto record = ix.views().turn_record(std::nullopt);
  if (!record) {
    vok_turn::report::Report none;
    none.say(Tone::Muted, "Nothing to trace yet.");
    return trace_reply(std::move(none));
  }
  const auto shown = vok_turn::trace::interpret(*record);
  const std::string_view wanted = vok_core::text::trim_white_space(args);
  // Without an argument the whole turn is shown, and the store is not read.
  if (wanted.empty()) return trace_reply(trace_report(shown));
  const auto n = trace_call_number(wanted);
  if (!n) return std::unexpected(InteractError("usage: /trace <n>"));
  // call comes from shown, which therefore has to live until call_report has run.
  const auto* call = shown.call(*n);
  if (!call)
    return std::unexpected(InteractError(
        ::fmt::format("no call #{} in the last turn ({} calls)", *n, shown.calls.size())));
  std::optional<vok_core::Invocation> invocation;
  // A call without an invocation id is still shown, with a line in place of its output. If it has
  // an id and the store read fails, the whole command fails with that error.
  if (call->invocation)
    invocation = VOK_TRY(
        ix.vok().engine()->store()->invocations().get(ix.project().id.str(), *call->invocation));
  // The optional is handed over as a pointer, null when nothing was fetched, which is what
  // call_report tests.
  return trace_reply(call_report(*call, invocation ? &*invocation : nullptr));
}

}  // namespace vok_interact::builtins::views
