// Activity lines of turn events, settling an unfinished turn's lines, and artifact names in
// call inputs (see activity.hpp).
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/activity/activity_records.hpp"

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_store/scrub.hpp"

namespace vok_turn::activity {

namespace {

namespace json = vok_core::json;
using labels::Value;

// The texts that stand for the activity kinds in JSON, through the codec declared near the end.
// Renaming one changes what is written and which stored text can be read back.
constexpr auto kActivityKind = json::vocabulary<ActivityKind>({
    {"plan", ActivityKind::Plan},
    {"tool", ActivityKind::Tool},
    {"result", ActivityKind::Result},
    {"reuse", ActivityKind::Reuse},
    {"retrieval", ActivityKind::Retrieval},
    {"capability", ActivityKind::Capability},
    {"present", ActivityKind::Present},
    {"state", ActivityKind::State},
    {"note", ActivityKind::Note},
    {"approval", ActivityKind::Approval},
    {"steered", ActivityKind::Steered},
    {"warning", ActivityKind::Warning},
    {"stopped", ActivityKind::Stopped},
    {"narration", ActivityKind::Narration},
});

// `settled` compares a failed call's error with this whole text. An error that differs by even one
// character is shown as an ordinary failure, not as "cut short".
constexpr std::string_view kInterruptedCall =
    "interrupted: the process stopped before this call finished";
// The most plan steps that one plan line carries.
constexpr std::size_t kPlanItems = 6;

// The text up to its first newline, without the carriage return of a "\r\n" ending: "a\r\nb" gives
// "a". A text with no newline comes back whole, a trailing "\r" included.
std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  std::string_view line = end == std::string_view::npos ? text : text.substr(0, end);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// A failed call's line: the first line of what it said, scrubbed of credentials as the store
// keeps the call, since every surface and paired device reads it.
std::string failed_line(std::string_view text) {
  std::string line = first_line(text);
  if (vok_store::scrub::needs_scrub(line)) line = vok_store::scrub::scrub(line);
  return line;
}

// The text when it holds something other than white space.
std::optional<std::string> when_non_blank(std::string_view text) {
  if (vok_core::text::trim_white_space(text).empty()) return std::nullopt;
  return std::string(text);
}

// Sets the tone and detail that `Activity::create` leaves at their defaults. The call and action
// are left for the caller to fill in.
Activity line(ActivityKind kind, Tone tone, std::string label,
              std::optional<std::string> detail = std::nullopt) {
  Activity a = Activity::create(kind, std::move(label));
  a.tone = tone;
  a.detail = std::move(detail);
  return a;
}

// The groups of consecutive references of one set: "set: id, id; other: id".
std::string rule_groups(const std::vector<vok_core::rules::RuleRef>& applied) {
  // Only neighbours are grouped, so a set that returns later is named again: a/1, a/2, b/3, a/4
  // gives "a: 1, 2; b: 3; a: 4". `set` points into `applied`, which does not change during the
  // loop.
  std::string out;
  const std::string* set = nullptr;
  for (const auto& ref : applied) {
    if (set && *set == ref.set) {
      out += ", ";
    } else {
      if (set) out += "; ";
      out += ref.set;
      out += ": ";
      set = &ref.set;
    }
    out += ref.id;
  }
  return out;
}

// The visitor behind `describe`, with an overload for each event that makes a line. An exact
// overload wins over the template at the end, which takes every other event; a new event kind
// therefore compiles without an overload and makes no line. It keeps references to the labels and
// names, so it must not outlive them.
class Describe {
 public:
  Describe(const labels::Labels& labels, const ArtifactNames& names)
      : labels_(labels), names_(names) {}

  std::optional<Activity> operator()(const HarnessEvent::Plan& e) const {
    Activity a = Activity::create(ActivityKind::Plan, "Planning");
    // The `min` keeps the end iterator inside the vector: 8 steps give the first 6, 2 steps give
    // both.
    a.items.assign(e.steps.begin(), e.steps.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(e.steps.size(), kPlanItems)));
    return a;
  }
  std::optional<Activity> operator()(const HarnessEvent::ToolCall& e) const {
    Activity a = Activity::create(
        ActivityKind::Tool, labels_.call_label(e.action, with_artifact_names(e.input, names_)));
    // The call id is what lets `settle` pair this line with its result; a tool line without one is
    // never settled.
    a.call = e.id;
    a.action = e.action;
    return a;
  }
  std::optional<Activity> operator()(const HarnessEvent::ToolResult& e) const {
    // A success is worded by the labels from the action and summary. A failure shows its error, or
    // the summary when no error was given.
    Activity a =
        e.ok ? line(ActivityKind::Result, Tone::Muted,
                    labels_.result_detail(e.action, true, e.summary))
             : line(ActivityKind::Result, Tone::Error, failed_line(e.error ? *e.error : e.summary));
    // `wants_card` needs both the call and the action, so a result line missing either gets no
    // card.
    a.call = e.id;
    a.action = e.action;
    a.files = e.files;
    a.before = e.before;
    return a;
  }
  std::optional<Activity> operator()(const HarnessEvent::Duplicate& e) const {
    Activity a = line(ActivityKind::Reuse, Tone::Normal,
                      ::fmt::format("Reusing an earlier result \u00b7 {}", e.action),
                      when_non_blank(e.reused));
    a.action = e.action;
    return a;
  }
  std::optional<Activity> operator()(const HarnessEvent::Retrieval& e) const {
    // Only the start of the text is tested, so whatever follows the name does not matter. The
    // whole text still becomes the detail.
    const std::string_view label =
        e.what.starts_with("search_knowledge")  ? "Consulting background knowledge"
        : e.what.starts_with("search_evidence") ? "Searching gathered evidence"
                                                : "Recalling evidence";
    return line(ActivityKind::Retrieval, Tone::Normal, std::string(label), when_non_blank(e.what));
  }
  std::optional<Activity> operator()(const HarnessEvent::NeedsApproval& e) const {
    return line(ActivityKind::Warning, Tone::Warning,
                ::fmt::format("{} needs approval; not run", e.action));
  }
  std::optional<Activity> operator()(const HarnessEvent::ApprovalResolved& e) const {
    using vok_runtime::approval::ApprovalDecision;
    switch (e.decision) {
      case ApprovalDecision::AllowOnce:
        return line(ActivityKind::Approval, Tone::Muted, "allowed once");
      case ApprovalDecision::AllowSession:
        return line(ActivityKind::Approval, Tone::Muted,
                    ::fmt::format("allowed for this session ({})", e.grant_class));
      case ApprovalDecision::AllowAlways:
        return line(ActivityKind::Approval, Tone::Muted,
                    ::fmt::format("allowed in this project ({})", e.grant_class));
      // A denial leaves the switch for the return below it, which also gives the function a result
      // for a value outside the listed ones.
      case ApprovalDecision::Deny:
        break;
    }
    return line(ActivityKind::Approval, Tone::Warning, "denied");
  }
  std::optional<Activity> operator()(const HarnessEvent::Capability& e) const {
    const std::string_view label = e.action == "propose_capability" ? "Proposing a capability"
                                   : e.action == "find_capability"  ? "Looking for a capability"
                                                                    : "Acquiring a capability";
    // The first line is cut before the blank test, so a detail that opens with an empty line gives
    // no detail, even when text follows.
    return line(ActivityKind::Capability, Tone::Normal, std::string(label),
                when_non_blank(first_line(e.detail)));
  }
  std::optional<Activity> operator()(const HarnessEvent::StateUpdate& e) const {
    // Works on a copy, since the event is const: a kind of "open_question" reads "noted open
    // question".
    std::string kind = e.kind;
    for (char& c : kind)
      if (c == '_') c = ' ';
    return line(ActivityKind::State, Tone::Muted, ::fmt::format("noted {}", kind),
                when_non_blank(e.text));
  }
  std::optional<Activity> operator()(const HarnessEvent::Note& e) const {
    return line(ActivityKind::Note, Tone::Muted, ::fmt::format("note ({})", e.kind),
                when_non_blank(e.body));
  }
  std::optional<Activity> operator()(const HarnessEvent::Present& e) const {
    std::string headline = e.directive.headline();
    // Drops the five characters of "show " so that the verb is not doubled: "show chart" becomes
    // "Showing chart".
    if (headline.starts_with("show ")) headline.erase(0, 5);
    return line(ActivityKind::Present, Tone::Normal, ::fmt::format("Showing {}", headline));
  }
  std::optional<Activity> operator()(const HarnessEvent::SelfCheck& e) const {
    // A passed check makes no line.
    if (e.passed) return std::nullopt;
    return line(ActivityKind::Warning, Tone::Warning, e.detail);
  }
  std::optional<Activity> operator()(const HarnessEvent::Steered& e) const {
    return line(ActivityKind::Steered, Tone::Normal, "Your message reached the agent",
                when_non_blank(e.text));
  }
  std::optional<Activity> operator()(const HarnessEvent::Retry& e) const {
    // A repair is tested first and shows neither attempt nor delay. Otherwise the delay is turned
    // from milliseconds to seconds with one decimal: 1500 reads "1.5s".
    if (e.repair) return line(ActivityKind::Warning, Tone::Muted, "Redoing its last step");
    return line(ActivityKind::Warning, Tone::Warning,
                ::fmt::format("Model call failed; retrying ({}) in {:.1f}s", e.attempt,
                              static_cast<double>(e.delay_ms) / 1000.0));
  }
  std::optional<Activity> operator()(const HarnessEvent::Stall& e) const {
    return line(
        ActivityKind::Warning, Tone::Warning,
        e.stopped
            ? ::fmt::format("No progress in {} steps; answering with what is known", e.idle_steps)
            : ::fmt::format("No progress in {} steps; asked the agent to change course",
                            e.idle_steps));
  }
  std::optional<Activity> operator()(const HarnessEvent::Rules& e) const {
    // With no applied rule there is no line, even if some were held back. One applied and two held
    // back reads "Following 1 rule (2 more not shown)".
    if (e.applied.empty()) return std::nullopt;
    std::string label = ::fmt::format("Following {} {}", e.applied.size(),
                                      e.applied.size() == 1 ? "rule" : "rules");
    if (e.held_back > 0) label += ::fmt::format(" ({} more not shown)", e.held_back);
    return line(ActivityKind::Note, Tone::Muted, std::move(label),
                when_non_blank(rule_groups(e.applied)));
  }
  std::optional<Activity> operator()(const HarnessEvent::Cancelled&) const {
    return line(ActivityKind::Stopped, Tone::Warning, "Stopped.");
  }
  std::optional<Activity> operator()(const HarnessEvent::Interrupted&) const {
    return line(ActivityKind::Stopped, Tone::Warning, "Interrupted before it finished.");
  }
  // classified, step, context, text_delta, text_withdrawn, model_call, approval_requested and
  // answer make no line.
  template <class Other>
  std::optional<Activity> operator()(const Other&) const {
    return std::nullopt;
  }

 private:
  const labels::Labels& labels_;
  const ArtifactNames& names_;
};

// Builds the result line for a call that has none, from its stored invocation; `invocation` may be
// null, which means no record was matched.
Activity settled(const std::string& call, const std::string& action,
                 const vok_core::Invocation* invocation, const labels::Labels& labels) {
  using vok_core::InvocationStatus;
  // This stands when there is no invocation, and when the invocation was still waiting for
  // approval.
  Activity a = line(ActivityKind::Result, Tone::Warning, "not run");
  if (invocation) {
    switch (invocation->status) {
      case InvocationStatus::PendingApproval:
        break;
      case InvocationStatus::Ok:
        a = line(ActivityKind::Result, Tone::Muted,
                 labels.result_detail(action, true, json::dump(invocation->output)));
        break;
      case InvocationStatus::Failed:
        // Only a failure with an error of its own is shown as one. A failure with no error, or
        // with the interruption text, falls through to "cut short".
        if (invocation->error && *invocation->error != kInterruptedCall) {
          a = line(ActivityKind::Result, Tone::Error, first_line(*invocation->error));
          break;
        }
        [[fallthrough]];
      case InvocationStatus::Running:
      case InvocationStatus::Denied:
        a = line(ActivityKind::Result, Tone::Warning, "cut short");
        break;
    }
  }
  a.call = call;
  a.action = action;
  // Must follow the two assignments above, because `with_card` does nothing to a line without call
  // and action.
  if (invocation) with_card(a, *invocation, labels);
  return a;
}

}  // namespace

VOK_JSON_CODEC_FROM(ActivityKind, kActivityKind)
VOK_JSON_CODEC_FROM(Activity, records::kActivity)
VOK_JSON_CODEC_FROM(CallCard, records::kCallCard)

bool wants_card(const Activity& line, const labels::Labels& labels) {
  // The order matters: `line.action` is tested before it is dereferenced for the card lookup.
  return line.kind == ActivityKind::Result && line.call && line.action && labels.card(*line.action);
}

void with_card(Activity& line, const vok_core::Invocation& invocation,
               const labels::Labels& labels) {
  // Makes the function harmless on a line of any other kind, so callers need not test first.
  if (!wants_card(line, labels)) return;
  // The card starts without output and is attached even if none is added below. The limit is
  // measured on the output's JSON text in bytes, and a size equal to it still fits.
  CallCard card{.work = invocation.work.value_or(""), .output = std::nullopt};
  // Only a finished call's output; a large one stays with the call, read where it is kept.
  if (invocation.status == vok_core::InvocationStatus::Ok &&
      json::dump(*invocation.output).size() <= kCardOutputBytes)
    card.output = invocation.output;
  line.card = std::move(card);
}

Activity Activity::create(ActivityKind kind, std::string label) {
  Activity a;
  a.kind = kind;
  a.label = std::move(label);
  return a;
}

std::optional<Activity> describe(const labels::Labels& labels, const ArtifactNames& names,
                                 const HarnessEvent& event) {
  return std::visit(Describe(labels, names), event.kind);
}

// Gives every unanswered tool line a result right after it, then appends a call and result pair
// for each invocation that no line accounted for. Lines already answered keep their place and
// content.
void settle(std::vector<Activity>& lines, const std::vector<vok_core::Invocation>& invocations,
            const std::set<std::string, std::less<>>& mentioned, const labels::Labels& labels,
            const ArtifactNames& names) {
  // Invocations not yet accounted for, in their stored order. The pointers lead into
  // `invocations`, which stays untouched throughout.
  std::vector<const vok_core::Invocation*> pending;
  for (const auto& inv : invocations)
    if (!mentioned.contains(inv.id.str())) pending.push_back(&inv);
  // Gathered in a pass of its own, since a result may stand well after its call and the next loop
  // moves the lines away.
  std::set<std::string, std::less<>> answered;
  for (const Activity& a : lines)
    if (a.kind == ActivityKind::Result && a.call) answered.insert(*a.call);

  std::vector<Activity> out;
  // Room for the usual case: a leftover invocation adds two lines, a matched one adds one. It is
  // no limit; the vector grows if more are needed.
  out.reserve(lines.size() + 2 * pending.size());
  for (Activity& a : lines) {
    const bool unanswered = a.kind == ActivityKind::Tool && a.call && !answered.contains(*a.call);
    std::optional<Activity> result;
    if (unanswered) {
      const std::string action = a.action.value_or("");
      const vok_core::Invocation* taken = nullptr;
      // Lines and invocations are matched by action alone, in order, and a match is removed so
      // that it serves one line. With two unanswered calls of one action and a single pending
      // invocation, the first call takes it and the second reads "not run". The loop must stop
      // after `erase`, which invalidates the iterator.
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if ((*it)->action == action) {
          taken = *it;
          pending.erase(it);
          break;
        }
      }
      // Has to come before the move below, which empties `a` and the call id read here.
      result = settled(*a.call, action, taken, labels);
    }
    out.push_back(std::move(a));
    if (result) out.push_back(std::move(*result));
  }
  // What is left has no line at all, so both lines are made here. The ids count the leftovers, not
  // positions in `invocations`: "stored-0", "stored-1" and so on, shared by the two lines of a
  // pair.
  for (std::size_t n = 0; n < pending.size(); ++n) {
    const vok_core::Invocation& inv = *pending[n];
    const std::string call = ::fmt::format("stored-{}", n);
    Activity tool = Activity::create(
        ActivityKind::Tool, labels.call_label(inv.action, with_artifact_names(inv.input, names)));
    tool.call = call;
    tool.action = inv.action;
    out.push_back(std::move(tool));
    out.push_back(settled(call, inv.action, &inv, labels));
  }
  lines = std::move(out);
}

// Returns a copy of the input with the id under "artifact" replaced by its name. An input that is
// no object, or has no text under that key, comes back unchanged.
Value with_artifact_names(const Value& input, const ArtifactNames& names) {
  Value copy = input;
  if (!copy.is_object()) return copy;
  const auto it = copy.find("artifact");
  if (it == copy.end() || !it->is_string()) return copy;
  const std::string a = it->get<std::string>();
  // An exact id wins over any prefix, and has no minimum length.
  if (const auto exact = names.find(a); exact != names.end()) {
    *it = exact->second;
    return copy;
  }
  // Keeps a very short text from being taken for a prefix; an empty one would begin every id.
  if (vok_model::count_chars(a) < 4) return copy;
  // Every id the text begins; the first by name, then by id (the map's order).
  const std::pair<const std::string, std::string>* chosen = nullptr;
  // Ids that begin with the text are neighbours in the map, so the scan starts at the first and
  // stops at the first that does not. For "abcd", with "abcd1" named "Report" and "abcd2" named
  // "Budget", "Budget" is chosen.
  for (auto m = names.lower_bound(a); m != names.end() && m->first.starts_with(a); ++m)
    if (!chosen || m->second < chosen->second) chosen = &*m;
  // When no id begins with the text, it stays as it was given.
  if (chosen) *it = chosen->second;
  return copy;
}

}  // namespace vok_turn::activity
