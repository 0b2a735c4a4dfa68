// Goal: what the person asked for in a turn that has not finished yet, with the messages
// they sent while it stayed unfinished. A turn that continues an unfinished one carries the
// goal (stored inside the turn under "goal"); the turn loop shows it to the model with
// `render` and uses `text` where the goal is needed as plain text.
//
// JSON form: {"request": text, "follow_ups": [text], "earlier": n}, `follow_ups` left out
// when empty and `earlier` when 0; both read as their defaults when missing. Unknown keys are
// skipped. The array form [request, follow_ups, earlier] may leave out its trailing elements;
// an empty or a longer array fails, and any other JSON type fails expecting "struct Goal".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"

namespace vok_runtime::session {

struct Goal {
  // Follow-ups kept; older ones are dropped and counted in `earlier`.
  static constexpr std::size_t kMaxFollowUps = 8;
  // Characters a follow-up keeps (clipped with `clip`).
  static constexpr std::size_t kFollowUpChars = 500;

  std::string request;
  std::vector<std::string> follow_ups;  // oldest first, at most kMaxFollowUps
  std::uint32_t earlier = 0;            // follow-ups dropped to keep kMaxFollowUps

  // The request and each follow-up on lines of their own (no line break at the end).
  std::string text() const;

  // Adds a message as the newest follow-up: trimmed of white space (an empty message changes
  // nothing), clipped to kFollowUpChars characters; the oldest follow-ups beyond
  // kMaxFollowUps are dropped and counted in `earlier`.
  void then(std::string_view message);

  // The goal as the model sees it, within a budget of characters per text (lines joined by
  // line breaks):
  //   The person asked for this (it is not finished yet):
  //   {request, trimmed; beyond the budget its first `budget` characters and
  //    "… (the rest is in the conversation)"}
  // and, when there are follow-ups or earlier ones:
  //   Then they said, newest last (follow the newest where they differ):
  //     (+{hidden + earlier} earlier messages)            only when that count is above 0
  //     - {follow-up}                                     the newest budget/500 (2 to 8),
  //                                                       oldest of them first, each clipped
  //                                                       to budget/8 above 647, else 80,
  //                                                       at most 500
  //   If their newest message asks for something else, do that instead; the task above stays
  //   unfinished.
  std::string render(std::size_t budget) const;

  friend bool operator==(const Goal&, const Goal&) = default;
};

VOK_JSON_CODEC(Goal);

}  // namespace vok_runtime::session
