// Transcript turns, their footer and the recap (see transcript.hpp).
#include "vok_turn/inspect/transcript.hpp"

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/turn.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/transcript_records.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {

namespace {

namespace json = vok_core::json;

std::string turn_count(std::uint32_t turns) {
  return ::fmt::format("{} {}", turns, turns == 1 ? "turn" : "turns");
}

}  // namespace

VOK_JSON_CODEC_FROM(TranscriptTurn, records::kTranscriptTurn)

TranscriptTurn TranscriptTurn::of(const vok_runtime::session::Turn& turn,
                                  std::vector<activity::Activity> activity, bool has_trace) {
  // Makes the printable form of a stored turn. The turn's fields are copied, the activity is taken
  // over from the caller, and the outcome is then turned into words and a footer.
  TranscriptTurn t;
  t.index = turn.index;
  t.input = turn.input;
  t.answer = turn.answer;
  t.steered = turn.steered;
  t.images = turn.images;
  t.cancelled = turn.cancelled;
  t.at = turn.at;
  t.elapsed_ms = turn.metrics.elapsed_ms;
  t.activity = std::move(activity);
  t.has_trace = has_trace;
  // A turn whose metrics hold no "plan" model call counts as trivial. The footer then leaves out
  // its remark about missing evidence.
  const bool trivial = !turn.metrics.model_calls.contains("plan");
  // The footer is built only on the paths that want one. The `inspect::` is needed because
  // TranscriptTurn has a member called footer, which would hide the function of that name.
  const auto footer_of = [&] {
    return inspect::footer(turn.metrics, turn.metrics.elapsed_ms, !turn.cited.empty(), trivial);
  };
  // An unfinished turn is worded by its error: none, the interruption marker, or another error put
  // through person_error. Only the marker sets `interrupted`, so callers can test the flag and
  // need not compare the text.
  if (turn.incomplete) {
    if (!turn.error) {
      t.unfinished = "Did not finish.";
    } else if (*turn.error == vok_runtime::session::kInterrupted) {
      t.unfinished = "Interrupted before it finished.";
      t.interrupted = true;
    } else {
      t.unfinished = ::fmt::format("Did not finish: {}", labels::person_error(*turn.error));
    }
    // An unfinished turn that made no model call keeps an empty footer; a finished turn gets one
    // regardless.
    if (turn.metrics.total_model_calls() > 0) t.footer = footer_of();
  } else {
    t.footer = footer_of();
  }
  return t;
}

// Builds the footer's parts in reading order. Tokens and time are put in for each turn, while the
// tool count is left out at zero.
std::vector<std::string> footer(const vok_runtime::events::Metrics& metrics,
                                std::uint64_t elapsed_ms, bool cited, bool trivial) {
  std::vector<std::string> out;
  if (metrics.tool_calls > 0)
    out.push_back(
        ::fmt::format("{} tool{}", metrics.tool_calls, metrics.tool_calls == 1 ? "" : "s"));
  // The "~" goes before a token sum that was not measured.
  out.push_back(::fmt::format("{}{} tokens", metrics.tokens_measured ? "" : "~",
                              fmt::tokens(metrics.prompt_tokens + metrics.completion_tokens)));
  // Seconds are used even for short turns, unlike fmt::millis: 250 ms is 0.25 s exactly, a tie,
  // and prints as "0.2s" where fmt::millis gives "250ms".
  out.push_back(::fmt::format("{:.1f}s", static_cast<double>(elapsed_ms) / 1000.0));
  if (!cited && !trivial) out.emplace_back("no evidence cited");
  return out;
}

// Reads the clock and hands over to the form that takes the time as an argument.
report::Report recap(std::string_view label, const SessionSummary& summary,
                     std::span<const TranscriptTurn> turns) {
  return recap(label, summary, turns, vok_core::time::DateTime::now());
}

report::Report recap(std::string_view label, const SessionSummary& summary,
                     std::span<const TranscriptTurn> turns, const vok_core::time::DateTime& now) {
  using report::Tone;
  report::Report r;
  // A session without a title is named by its short id, so the line does not lose its subject.
  r.say(Tone::Success,
        ::fmt::format("{} {} \u00b7 {} \u00b7 {}", label,
                      summary.title.empty() ? summary.short_id : fmt::clip(summary.title, 60),
                      turn_count(summary.turns), fmt::ago(summary.updated_at, now)));
  for (const TranscriptTurn& t : turns) {
    r.say(Tone::Normal, ::fmt::format("\u203a {}", fmt::clip(t.input, 100)));
    // The order matters: a turn that was cancelled and also has an unfinished text shows only
    // "(stopped)". The answer is printed only when neither applies.
    if (t.cancelled) {
      r.say(Tone::Muted, "  (stopped)");
    } else if (t.unfinished) {
      r.say(Tone::Muted, ::fmt::format("  ({})", *t.unfinished));
    } else {
      r.say(Tone::Muted, ::fmt::format("  {}", fmt::clip(t.answer, 160)));
    }
    // Posts follow in all three cases, a stopped turn included. TranscriptTurn::of does not fill
    // them in.
    for (const auto& post : t.posts)
      r.say(Tone::Muted, ::fmt::format("  \u21b3 {}: {}", post.from, fmt::clip(post.text, 160)));
  }
  // Printed even when there are no turns to list.
  r.say(Tone::Muted, "The agent continues from its working state; the transcript is not replayed.");
  return r;
}

}  // namespace vok_turn::inspect
