// The goal of an unfinished turn: its JSON form, growing it by follow-ups, and its text and
// rendered forms.
#include "vok_runtime/goal.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "session_store.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/session/text.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;

namespace {

// Keeps a request together with the messages that followed it, so that unfinished work can be
// continued over several turns. `then` adds a message and drops the oldest ones past the maximum,
// counting them in `earlier`. `text` joins what is kept, while `render` adds wording for the model
// and shortens the parts to suit a budget.
constexpr auto kGoal = json::record<Goal>("struct Goal", json::field("request", &Goal::request),
                                          json::field("follow_ups", &Goal::follow_ups).optional(),
                                          json::field("earlier", &Goal::earlier).optional());

}  // namespace

VOK_JSON_CODEC_FROM(Goal, kGoal)

std::string Goal::text() const {
  std::string out = request;
  for (const auto& message : follow_ups) {
    out.push_back('\n');
    out.append(message);
  }
  return out;
}

void Goal::then(std::string_view message) {
  const std::string_view trimmed = vok_core::text::trim_white_space(message);
  // A blank message is no follow-up and must not push out a real one.
  if (trimmed.empty()) return;
  follow_ups.push_back(clip(trimmed, kFollowUpChars));
  if (follow_ups.size() > kMaxFollowUps) {
    const std::size_t drop = follow_ups.size() - kMaxFollowUps;
    follow_ups.erase(follow_ups.begin(), follow_ups.begin() + static_cast<std::ptrdiff_t>(drop));
    earlier = vok_core::saturating_add(earlier, drop);
  }
}

std::string Goal::render(std::size_t budget) const {
  std::string out = "The person asked for this (it is not finished yet):\n";
  const std::string_view asked = vok_core::text::trim_white_space(request);
  // The budget is in characters and bounds only the request; the follow-ups have limits of their
  // own below.
  if (vok_model::count_chars(asked) > budget) {
    out.append(vok_core::text::first_chars(asked, budget));
    out.append("… (the rest is in the conversation)");
  } else {
    out.append(asked);
  }
  if (follow_ups.empty() && earlier == 0) return out;

  // A budget of 2000 shows the newest 4; 500 would give 1 and is raised to 2, and 5000 would give
  // 10 and is lowered to 8.
  const std::size_t shown = std::clamp<std::size_t>(budget / 500, 2, 8);
  const std::size_t hidden = follow_ups.size() > shown ? follow_ups.size() - shown : 0;
  // Characters for each follow-up: 80 up to a budget of 647, then an eighth of it (648 gives 81,
  // 2000 gives 250), and 500 from 4000 on.
  const std::size_t limit = std::min<std::size_t>(budget > 647 ? budget / 8 : 80, 500);
  out.append("\nThen they said, newest last (follow the newest where they differ):");
  // Adds those hidden here to those `then` dropped: 6 kept with 4 shown and 3 dropped gives "+5
  // earlier messages".
  if (const std::uint64_t more = std::uint64_t{hidden} + earlier; more > 0)
    fmt::format_to(std::back_inserter(out), "\n  (+{} earlier messages)", more);
  for (std::size_t i = hidden; i < follow_ups.size(); ++i) {
    out.append("\n  - ");
    out.append(clip(follow_ups[i], limit));
  }
  out.append(
      "\nIf their newest message asks for something else, do that instead; the task above stays "
      "unfinished.");
  return out;
}

}  // namespace vok_runtime::session
