// Activity lines: the short lines the chat view shows for a running turn ("Planning",
// "Reading notes.md", "Wrote report.pdf", "allowed for this session (files)", "Stopped.").
// `describe` makes at most one line of one turn event; `settle` makes the lines of a turn
// that was stopped or did not finish show how every one of its calls ended; and
// `with_artifact_names` puts artifact names in place of artifact ids in a call input before
// it is worded.
//
// JSON (written only), keys in this order: "kind", "label", "detail" (left out when none),
// "items" (left out when empty), "tone" (always), "call", "action" (left out when none),
// "files", "before" (left out when empty; before holds {"path", "artifact"} objects), "card"
// (left out when none: {"work", "output" (left out when none)}).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vok_core/invocation.hpp"
#include "vok_core/json/boxed.hpp"
#include "vok_core/json/declare.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/report/tone.hpp"

namespace vok_turn::activity {

using report::Tone;
using vok_runtime::events::FileBefore;
using vok_runtime::events::HarnessEvent;

enum class ActivityKind : std::uint8_t {
  Plan,
  Tool,
  Result,
  Reuse,
  Retrieval,
  Capability,
  Present,
  State,
  Note,
  Approval,
  Steered,
  Warning,
  Stopped,
  Narration,  // text the agent wrote between steps; made by the transcript, not by describe
};
VOK_JSON_CODEC(ActivityKind);

// What the chat draws the card of a finished call from, for an action whose wording asks for
// one (`Labels::card`): the work the call ran in ("session:{id}/{turn}", or a task's) and the
// call's output, left out when its JSON text is longer than kCardOutputBytes.
struct CallCard {
  std::string work;
  std::optional<vok_core::json::BoxedValue> output;

  friend bool operator==(const CallCard&, const CallCard&) = default;
};
VOK_JSON_CODEC(CallCard);

inline constexpr std::size_t kCardOutputBytes = 16 * 1024;

struct Activity {
  ActivityKind kind = ActivityKind::Note;
  std::string label;
  std::optional<std::string> detail;
  std::vector<std::string> items;  // the plan's steps
  Tone tone = Tone::Normal;
  std::optional<std::string> call;    // the tool call id the line belongs to
  std::optional<std::string> action;  // that call's action
  std::vector<std::string> files;     // files the call produced or changed
  std::vector<FileBefore> before;     // the copies kept of them before the change
  std::optional<CallCard> card;       // a result line's card, when its action has one

  // A line of tone normal with nothing else set.
  static Activity create(ActivityKind kind, std::string label);

  friend bool operator==(const Activity&, const Activity&) = default;
};
VOK_JSON_CODEC(Activity);

// Artifact id to display name, as the caller knows them. A class of its own (rather than an
// alias) so that a header can name it without the map's library.
struct ArtifactNames : std::map<std::string, std::string, std::less<>> {
  using map::map;
};

// The line of one event; none for the events no line is made of.
std::optional<Activity> describe(const labels::Labels& labels, const ArtifactNames& names,
                                 const HarnessEvent& event);

// Rewrites the lines of a cancelled or unfinished turn so that each of its calls ends with a
// result line: after a tool line that has none, the settled line of the first pending
// invocation of the same action (or "not run"); at the end, a tool line ("stored-{n}") and a
// result line for each pending invocation no tool line took. `mentioned` holds the ids of the
// invocations the turn's events already name.
void settle(std::vector<Activity>& lines, const std::vector<vok_core::Invocation>& invocations,
            const std::set<std::string, std::less<>>& mentioned, const labels::Labels& labels,
            const ArtifactNames& names);

// Gives a result line of an action that has a card (`labels.card`) the card of its call's
// stored invocation; any other line is left as it is.
void with_card(Activity& line, const vok_core::Invocation& invocation,
               const labels::Labels& labels);
// Whether `line` is a result line whose action has a card: the one its call's invocation gives.
bool wants_card(const Activity& line, const labels::Labels& labels);

// A copy of `input` whose "artifact" names a known artifact by name: the name of the id it
// holds, else, for four or more characters, the name of an artifact whose id it begins; of
// several such, the first by name, then by id, so the choice never depends on map order.
labels::Value with_artifact_names(const labels::Value& input, const ArtifactNames& names);

}  // namespace vok_turn::activity
