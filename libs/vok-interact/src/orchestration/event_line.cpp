// The wording of orchestrator events; see event_line.hpp.
#include "vok_interact/orchestration/event_line.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "vok_interact/orchestration/wording.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/trace/entry.hpp"

namespace vok_interact::orchestration {

namespace {

namespace kind = vok_orchestrate::event::kind;
using vok_turn::fmt::clip;
using vok_turn::report::Tone;

// Puts a comma and a space between items and none at the ends: t1 and t2 give "t1, t2". An empty
// list gives an empty string, so the caller's words then stand alone.
std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// Words one harness event by reusing its trace entry, so the line takes both its text and its tone
// from there. Returns nullopt for a Rules event and for an event the trace has no entry for, and
// event_line passes that on as "no line".
std::optional<EventLine> agent_line(const vok_runtime::events::HarnessEvent& event) {
  if (std::holds_alternative<vok_runtime::events::HarnessEvent::Rules>(event.kind))
    return std::nullopt;
  // The entry is a local value, which is what allows its text to be moved out below. The tone and
  // the detail are separate members, so they can still be read after the move.
  auto entry = vok_turn::trace::entry(event);
  if (!entry) return std::nullopt;
  // The entry is ours: its text becomes the line's without a copy.
  if (!entry->detail || entry->detail->empty())
    return EventLine{std::move(entry->text), entry->tone};
  // Text X with detail Y reads "X · Y". Only the detail is clipped, to 100; the text goes in
  // whole.
  return EventLine{std::move(entry->text) + " · " + clip(*entry->detail, 100), entry->tone};
}

}  // namespace

// Turns the exact name "user" into "you" and copies any other name unchanged. The Work and Board
// lines start with this word, so it must read well as the subject of a sentence.
std::string who(std::string_view by) {
  return by == "user" ? std::string("you") : std::string(by);
}

// Picks the wording by the type held in event.kind, at compile time, so each branch may use the
// fields that only its own kind has. A nullopt result means the event has no line to show. Long
// free text such as objectives, messages, errors and titles is clipped here, while short fields
// such as names go in whole.
std::optional<EventLine> event_line(const vok_orchestrate::event::OrchEvent& event) {
  return std::visit(
      [](const auto& k) -> std::optional<EventLine> {
        using K = std::decay_t<decltype(k)>;
        // These kinds are listed by name because leaving one out would send it to the final else,
        // where the build stops. A kind that should stay silent belongs in this list.
        if constexpr (std::is_same_v<K, kind::Automation> ||
                      std::is_same_v<K, kind::AgentSpawned> ||
                      std::is_same_v<K, kind::AgentState> || std::is_same_v<K, kind::Session> ||
                      std::is_same_v<K, kind::Group>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<K, kind::TaskCreated>) {
          return EventLine{"created: " + clip(k.objective, 80), Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::TaskQueued>) {
          return EventLine{"waiting: " + k.reason, Tone::Warning};
        } else if constexpr (std::is_same_v<K, kind::TaskStarted>) {
          // Attempt 2 on model m with a brief of 1200 tokens reads "started (attempt 2) on m with
          // a 1200-token brief".
          return EventLine{fmt::format("started (attempt {}) on {} with a {}-token brief",
                                       k.attempt, k.model, k.brief_tokens),
                           Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::Delegated>) {
          return EventLine{"delegated " + k.task + " to " + k.to_agent, Tone::Accent};
        } else if constexpr (std::is_same_v<K, kind::TaskWaiting>) {
          return EventLine{"waiting for " + joined(k.on), Tone::Warning};
        } else if constexpr (std::is_same_v<K, kind::TaskResumed>) {
          return EventLine{"continues", Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::Asked>) {
          return EventLine{"waiting for your answer: " + clip(k.preview, 80), Tone::Warning};
        } else if constexpr (std::is_same_v<K, kind::Answered>) {
          // Only Deny is told apart. Allowing once, for the session or always gives the same
          // words, so the scope of the permission can't be read from this line.
          return EventLine{k.decision == vok_orchestrate::record::ApprovalDecision::Deny
                               ? "you declined it"
                               : "you allowed it",
                           Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::Message>) {
          return EventLine{"message " + k.from + " → " + k.to + ": " + clip(k.text, 80),
                           Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::RulesApplied>) {
          // Each applied rule is turned into its text first, because joined takes strings. Rules a
          // and b with three held back read "rules: a, b (3 held back)".
          std::vector<std::string> refs;
          for (const auto& r : k.applied) refs.push_back(r.text());
          return EventLine{fmt::format("rules: {} ({} held back)", joined(refs), k.held_back),
                           Tone::Muted};
        } else if constexpr (std::is_same_v<K, kind::Agent>) {
          // The one branch that may or may not give a line: agent_line decides by the inner event.
          return agent_line(k.event);
        } else if constexpr (std::is_same_v<K, kind::ArtifactProduced>) {
          return EventLine{"produced " + k.artifact.name + " (" + k.artifact.kind + ")",
                           Tone::Success};
        } else if constexpr (std::is_same_v<K, kind::TaskRetry>) {
          return EventLine{fmt::format("retry {}: {}", k.attempt, clip(k.error, 100)),
                           Tone::Warning};
        } else if constexpr (std::is_same_v<K, kind::BudgetExceeded>) {
          return EventLine{"budget exceeded: " + k.limit, Tone::Error};
        } else if constexpr (std::is_same_v<K, kind::TaskFinished>) {
          // The line starts with the state's own word. An error, when there is one, follows after
          // a colon, clipped to 100, and the tone comes from the same state, so word and colour
          // agree.
          std::string text(vok_orchestrate::record::as_str(k.state));
          if (k.error) text += ": " + clip(*k.error, 100);
          return EventLine{std::move(text), state_tone(k.state)};
        } else if constexpr (std::is_same_v<K, kind::Scheduled>) {
          return EventLine{k.agent + " runs " + k.says + ": " + clip(k.objective, 80),
                           Tone::Accent};
        } else if constexpr (std::is_same_v<K, kind::Work>) {
          // The newest log entry says what happened. The empty check must come first, since back()
          // on an empty log is undefined. With by "user", a last entry "moved it" and the title
          // "Fix tests", the line reads "you moved it: Fix tests".
          const std::string what = k.item.log.empty() ? "changed" : k.item.log.back().text;
          return EventLine{who(k.by) + " " + what + ": " + clip(k.item.title, 60), Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::WorkRemoved>) {
          return EventLine{"removed from the board: " + clip(k.title, 60), Tone::Muted};
        } else if constexpr (std::is_same_v<K, kind::Board>) {
          return EventLine{who(k.by) + " keeps the board \"" + clip(k.board.goal, 60) + "\"",
                           Tone::Normal};
        } else if constexpr (std::is_same_v<K, kind::BoardRemoved>) {
          return EventLine{"removed the board \"" + clip(k.goal, 60) + "\"", Tone::Muted};
        } else if constexpr (std::is_same_v<K, kind::Posted>) {
          // The kind of post chooses the words and its ok flag chooses the tone, independently of
          // each other.
          const bool message = k.post.kind == vok_runtime::session::PostKind::Message;
          return EventLine{
              message ? "answered in the chat" : "posted the result in the chat that asked for it",
              k.post.ok ? Tone::Muted : Tone::Warning};
        } else if constexpr (std::is_same_v<K, kind::ScheduleChanged>) {
          // The paused flag alone decides between the two wordings. Agent bob with says "every
          // day" gives "bob's schedule (every day) paused" or "bob runs every day".
          return EventLine{k.paused ? k.agent + "'s schedule (" + k.says + ") paused"
                                    : k.agent + " runs " + k.says,
                           Tone::Muted};
        } else if constexpr (std::is_same_v<K, kind::Unscheduled>) {
          return EventLine{k.agent + " no longer runs " + k.says, Tone::Muted};
        } else {
          // The condition depends on K, so it is checked only when this branch is instantiated for
          // some kind. Adding a kind to the event variant without a branch above therefore fails
          // the build here.
          static_assert(sizeof(K) == 0, "every kind of event has its wording");
        }
      },
      event.kind);
}

}  // namespace vok_interact::orchestration
