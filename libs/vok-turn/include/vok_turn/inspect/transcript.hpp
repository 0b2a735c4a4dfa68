// A conversation's past turns as the transcript shows them (TranscriptTurn), the footer of
// figures under a finished turn (`footer`), and the short report shown when the person goes
// back to a conversation (`recap`).
//
// TranscriptTurn's JSON codec (src/inspect/transcript.cpp) fixes the members and their
// order, which the page reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_runtime/events/metrics.hpp"
#include "vok_runtime/session/post.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/inspect/listings.hpp"
#include "vok_turn/report/report_fwd.hpp"

namespace vok_runtime::session {
struct Turn;
}  // namespace vok_runtime::session

namespace vok_turn::inspect {

struct TranscriptTurn {
  std::uint32_t index = 0;
  std::string input;
  std::string answer;
  std::vector<std::string> steered;
  std::vector<std::string> images;
  bool cancelled = false;
  std::optional<std::string> unfinished;  // why the turn did not finish
  bool interrupted = false;               // the application stopped before it finished
  bool resume = false;                    // the unfinished turn the conversation can resume
  vok_core::time::DateTime at;
  std::vector<std::string> footer;
  std::vector<activity::Activity> activity;
  bool has_trace = false;
  std::uint64_t elapsed_ms = 0;
  std::vector<vok_runtime::session::Post> posts;

  // The transcript form of a stored turn with its activity lines; `resume` false, no posts.
  static TranscriptTurn of(const vok_runtime::session::Turn& turn,
                           std::vector<activity::Activity> activity, bool has_trace);

  friend bool operator==(const TranscriptTurn&, const TranscriptTurn&) = default;
};
VOK_JSON_CODEC(TranscriptTurn);

// The footer parts: "{n} tool(s)" when there were calls, "{~}{tokens} tokens", the seconds
// with one decimal, and "no evidence cited" for a turn that was not trivial and cited none.
std::vector<std::string> footer(const vok_runtime::events::Metrics& metrics,
                                std::uint64_t elapsed_ms, bool cited, bool trivial);

// The report shown on going back to a conversation: "{label} {title} · {turns} · {age}",
// then each turn's input and answer (or why it stopped) and its posts, then a closing line.
report::Report recap(std::string_view label, const SessionSummary& summary,
                     std::span<const TranscriptTurn> turns, const vok_core::time::DateTime& now);
report::Report recap(std::string_view label, const SessionSummary& summary,
                     std::span<const TranscriptTurn> turns);

}  // namespace vok_turn::inspect
