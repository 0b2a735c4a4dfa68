// The carry-over of an unfinished run of turns: finding the run in the store, describing each
// of its calls on one line, the text that tells the next turn what the run did, the calls
// that may or may not have taken effect, and the goal the next turn continues.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/text/unicode.hpp"
#include "vok_runtime/budget/working_set.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/text.hpp"
#include "vok_runtime/session/unfinished.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {

using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;

namespace {

// Rebuilds what an unfinished run of turns did, so that the next turn can pick it up. `unfinished`
// walks the stored turns back from the newest until it meets one that finished, then gathers the
// calls of that run from the store and describes each with call_line. `carry` turns the result
// into text for the model, sized by the request budget, while goal_for extends the run's goal with
// the new message. Calls and their lines are kept oldest first and matched by index, and the
// shortening in `carry` depends on that order.
constexpr std::uint64_t kRowsRead = 21;
// One less than kRowsRead, so 20 turns are still left when one of the rows read is filtered out by
// its index.
constexpr std::size_t kRunTurns = 20;
constexpr std::size_t kNoteChars = 100;
constexpr std::size_t kReasonChars = 300;
constexpr std::size_t kContinuedChars = 240;
constexpr std::size_t kLastNoteChars = 600;
constexpr std::uint32_t kTokensPerCall = 600;
constexpr std::size_t kFewestCalls = 5;
constexpr std::size_t kMostCalls = 20;

constexpr std::string_view kCarryOpening =
    "Your last turn stopped before it finished. The calls it made are below: do not make a "
    "change marked done again; continue from where it stopped, unless the person's newest "
    "message asks for something else.";

bool interrupted(const Invocation& call) {
  return call.error && *call.error == vok_core::invocation::kInterrupted;
}

// The words are read by the model next to kCarryOpening, which forbids repeating a change marked
// "done"; that word has to stay the same in both places. An interrupted call that could change
// something gets the longer wording, because its failure does not show whether the change was
// made.
std::string_view status_word(const Invocation& call) {
  switch (call.status) {
    case InvocationStatus::Ok:
      return "done";
    case InvocationStatus::Failed:
      if (!interrupted(call)) return "failed";
      return call.risk == RiskTier::Mutate ? "cut short (it may or may not have happened)"
                                           : "cut short";
    // Listed without a default, so a compiler that checks switches over enums can point out a
    // status added later.
    case InvocationStatus::PendingApproval:
    case InvocationStatus::Running:
    case InvocationStatus::Denied:
      break;
  }
  return "cut short";
}

bool blank_text(std::string_view text) {
  return vok_core::text::trim_white_space(text).empty();
}

}  // namespace

std::string call_line(const engine::Engine& engine, const vok_core::ProjectId& project,
                      const Invocation& call) {
  std::string line = call.action;
  const std::string key = budget::key_input(call.input);
  if (!key.empty()) {
    line.push_back(' ');
    line.append(key);
  }
  std::string note;
  const auto card = engine.store()->research().get_card(project.str(), call.id.str());
  if (card && *card) {
    const std::string& summary = (*card)->summary;
    // Without a newline, find gives npos and substr keeps the whole summary. A summary with "\r\n"
    // line ends leaves a '\r', which is dropped next.
    std::string_view first = std::string_view(summary).substr(0, summary.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    note = first;
  } else if (call.error) {
    note = *call.error;  // no card, or the card could not be read: the error says enough
  }
  if (!blank_text(note)) fmt::format_to(std::back_inserter(line), " → {}", clip(note, kNoteChars));
  fmt::format_to(std::back_inserter(line), " [inv:{}]", call.id.short_form());
  return line;
}

std::string Unfinished::carry(std::span<const std::string> continued,
                              std::uint32_t request_budget) const {
  // A budget of 6000 allows 10 calls; 2000 would give 3 and is raised to 5, and 30000 would give
  // 50 and is lowered to 20. The limit applies to `continued` and to `calls` separately.
  const std::size_t limit =
      std::clamp<std::size_t>(request_budget / kTokensPerCall, kFewestCalls, kMostCalls);
  std::string out(kCarryOpening);
  auto to = std::back_inserter(out);
  if (stopped_by_person)
    out.append("\nThe person stopped it.");
  else if (reason)
    fmt::format_to(to, "\nIt stopped because: {}", clip(*reason, kReasonChars));
  for (std::size_t i = 0; i < continued.size() && i < limit; ++i)
    fmt::format_to(to, "\n  - {}", clip(continued[i], kContinuedChars));
  if (!calls.empty()) {
    std::size_t first = 0;
    // Keeps the newest calls: of 25 with a limit of 10, `first` is 15, the text says "+15 earlier
    // calls", and calls 15 to 24 are listed.
    if (calls.size() > limit) {
      first = calls.size() - limit;
      fmt::format_to(to, "\n  (+{} earlier calls)", first);
    }
    for (std::size_t i = first; i < calls.size(); ++i)
      fmt::format_to(to, "\n  - {}: {}", status_word(calls[i]),
                     i < lines.size() ? std::string_view(lines[i]) : std::string_view());
  } else if (continued.empty()) {
    out.append("\n  (it made no calls)");
  }
  // Searches all calls from the newest back, including those left out of the list above.
  const auto noted = std::find_if(calls.rbegin(), calls.rend(), [](const Invocation& c) {
    return c.narration && !blank_text(*c.narration);
  });
  if (noted != calls.rend())
    fmt::format_to(to, "\nYour last note before it stopped: \"{}\"",
                   clip(*noted->narration, kLastNoteChars));
  return out;
}

std::vector<Invocation> Unfinished::cut_short() const {
  std::vector<Invocation> out;
  for (const auto& call : calls)
    if (call.cut_short()) out.push_back(call);
  return out;
}

Result<std::optional<Unfinished>> unfinished(const engine::Engine& engine, const Session& session) {
  const vok_store::Store& store = *engine.store();
  // Every row, or a failure: a damaged row passed over would drop its turn from the run, and
  // the changes it cut short would never be reported to the turn that picks the work up.
  const auto rows = VOK_TRY(store.sessions().list_turns_whole(session.record.id.str(), kRowsRead));
  std::vector<Turn> stored;
  stored.reserve(rows.size());
  for (const auto& row : rows) {
    Turn turn = readable_turn(row);
    // Leaves out rows whose index the session's record does not count yet.
    if (turn.index < session.record.turn_count) stored.push_back(std::move(turn));
  }
  // Holds pointers into `stored`, which must not grow or be reordered from here on.
  std::vector<const Turn*> run;  // newest first
  for (auto it = stored.rbegin(); it != stored.rend() && run.size() < kRunTurns; ++it) {
    // Only the unbroken run at the end counts; unfinished turns before a finished one are not
    // carried.
    if (!it->unfinished()) break;
    run.push_back(&*it);
  }
  if (run.empty()) return std::optional<Unfinished>();

  Unfinished u;
  const Turn& newest = *run.front();
  u.goal = newest.effective_goal();
  // An error outranks running out; with neither, `reason` stays empty and `carry` prints no cause.
  if (newest.error)
    u.reason = newest.error;
  else if (newest.ran_out)
    u.reason = std::string(kRanOutReason);
  u.stopped_by_person = newest.cancelled && !newest.incomplete;
  // Turns the run round to oldest first, which also puts the calls gathered from `works` in turn
  // order.
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    u.indexes.push_back((*it)->index);
    u.works.push_back(session.work_of((*it)->index));
  }
  const vok_core::ProjectId project = VOK_TRY(session.execution_project(engine));
  for (const auto& work : u.works) {
    auto calls = VOK_TRY(store.invocations().list_of_work(project.str(), work));
    std::move(calls.begin(), calls.end(), std::back_inserter(u.calls));
  }
  // Filled in step with `calls`, as `carry` pairs the two by index.
  u.lines.reserve(u.calls.size());
  for (const auto& call : u.calls) u.lines.push_back(call_line(engine, project, call));
  return std::optional<Unfinished>(std::move(u));
}

// Works on a copy, so the carried goal itself stays unchanged. A blank input adds nothing to it.
std::optional<Goal> goal_for(const std::optional<Unfinished>& carried, std::string_view input) {
  if (!carried) return std::nullopt;
  Goal goal = carried->goal;
  goal.then(input);
  return goal;
}

}  // namespace vok_runtime::session
