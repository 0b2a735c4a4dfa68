// The turn record: its JSON form, the running placeholder, its derived texts and goal, and
// the lenient reader used wherever stored turns are listed.
#include "vok_runtime/session/turn.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_runtime/process/writer.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;

namespace {

// Maps turns to and from JSON and derives texts and goals from them. A placeholder stands for a
// turn that is still running, marked incomplete and carrying the process that runs it.
// readable_turn builds on the same placeholder when the codec rejects a stored value, so its
// callers get a turn either way. user_text and effective_goal both add the steered messages and
// leave the turn unchanged.
constexpr auto kTurn = json::record<Turn>(
    "struct Turn", json::field("index", &Turn::index), json::field("input", &Turn::input),
    json::field("answer", &Turn::answer), json::field("cited", &Turn::cited).or_default(),
    json::field("cancelled", &Turn::cancelled).or_default(),
    json::field("steered", &Turn::steered).or_default(),
    json::field("images", &Turn::images).optional(),
    json::field("metrics", &Turn::metrics).or_default(), json::field("at", &Turn::at),
    json::field("incomplete", &Turn::incomplete).optional(),
    json::field("error", &Turn::error).optional(), json::field("pid", &Turn::pid).optional(),
    json::field("pid_start", &Turn::pid_start).optional(),
    json::field("goal", &Turn::goal).optional(), json::field("ran_out", &Turn::ran_out).optional(),
    json::field("execution_mode", &Turn::execution_mode).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(Turn, kTurn)

Turn Turn::placeholder(std::uint32_t index, std::string input) {
  Turn t;
  t.index = index;
  t.input = std::move(input);
  t.at = vok_core::time::DateTime::now();
  t.incomplete = true;
  t.pid = static_cast<std::uint32_t>(::getpid());
  // The system can reuse a process id once its process has ended, so the start is stored beside it
  // to tell two such processes apart.
  t.pid_start = process::own_start();
  return t;
}

std::string Turn::user_text() const {
  // Input "fix it" with steered messages "a" and "b" gives "fix it (then: a; b)"; with none, the
  // input comes back as it is.
  if (steered.empty()) return input;
  std::string out = input + " (then: ";
  for (std::size_t i = 0; i < steered.size(); ++i) {
    if (i > 0) out.append("; ");
    out.append(steered[i]);
  }
  out.push_back(')');
  return out;
}

Goal Turn::effective_goal() const {
  Goal g;
  // g is a copy, so adding the steered messages below does not alter the stored goal.
  if (goal)
    g = *goal;
  else
    g.request = input;
  for (const auto& message : steered) g.then(message);
  return g;
}

bool Turn::unfinished() const {
  return incomplete || cancelled || ran_out;
}

Turn readable_turn(const json::Value& value) {
  auto read = json::from_value<Turn>(value);
  if (read) return std::move(*read);
  std::uint32_t index = 0;
  std::string input;
  if (value.is_object()) {
    // What can still be read is kept. An index of -1 or 4294967296 does not fit 32 bits unsigned
    // and leaves 0, as does a missing one.
    if (const auto it = value.find("index"); it != value.end() && it->is_number_integer()) {
      // A parsed non-negative integer is held unsigned, a built one may be signed.
      const bool fits = it->is_number_unsigned()
                            ? it->get<std::uint64_t>() <= UINT32_MAX
                            : it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= UINT32_MAX;
      if (fits) index = static_cast<std::uint32_t>(it->get<std::int64_t>());
    }
    if (const auto it = value.find("input"); it != value.end() && it->is_string())
      input = it->get<std::string>();
  }
  Turn t = Turn::placeholder(index, std::move(input));
  // The placeholder's incomplete mark stays, so this turn counts as unfinished, and its time is
  // that of the reading, not a stored one.
  t.error = "this turn's record could not be read (" + read.error().message() + ")";
  // The placeholder named the current process, which is merely reading this turn; keeping the ids
  // would present it as the one running the turn.
  t.pid.reset();
  t.pid_start.reset();
  return t;
}

}  // namespace vok_runtime::session
