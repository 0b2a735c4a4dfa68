// The review of each step's reply before the turn acts on it.
//
// A reply with tool calls is handed on to the call stage, unless it only re-reads what the
// turn changed beside a long text that restates the answer of the step before: then its
// calls are dropped and it is judged as a reply without calls. A reply without calls is
// the answer only after a fixed series of checks, each of which can send it back once with
// a repair message: waiting steering first, then a tool call written as text, files claimed
// as written that nothing wrote, work announced but not done or a bare one-line note, and
// an answer right after a change nothing checked. Before each reasoning call `hold_text`
// decides whether the reply may stream or is held back until it has passed.
//
// The text tests are pure functions of UTF-8 texts. Everything here runs on the turn's own
// task; the state belongs to that one turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/ids.hpp"
#include "vok_model/completion.hpp"
#include "vok_model/message.hpp"
#include "vok_model/tool_def.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_tools {
class Registry;
}
namespace vok_runtime::engine {
class Engine;
}

namespace vok_runtime::harness {

class Harness;
struct StallState;

// The repair messages, byte for byte.
inline constexpr std::string_view kTextCallRepair =
    "Your last reply wrote a tool call as text, so nothing ran. To use a tool, call it as a "
    "tool. If you are done, reply with the final answer only.";
inline constexpr std::string_view kAnnouncedWorkRepair =
    "Your reply says what you will do next, but it called no tool, so nothing was done and the "
    "turn would end here. Do it now by calling the tool. If the work is already done or cannot "
    "be done, reply with the final answer only.";
inline constexpr std::string_view kBareNoteRepair =
    "Your last reply was one short line and called no tool, so the turn would end here. If the "
    "work is finished, give the result to the person. If not, continue with the next call.";
inline constexpr std::string_view kUncheckedChangeRepair =
    "Check the change you made before you finish: read it back, run it, or look at it. If you "
    "cannot check it, say plainly that it is unchecked. The person has not seen your last "
    "reply, so then give your whole answer, with every result, name and value it needs.";

// What the reviews of a turn remember, from the turn's start (all false, zero or absent).
struct ReplyCheckState {
  std::optional<std::string> saved_answer;   // text of a long reply beside re-check calls
  bool text_call_repaired = false;           // the tool-call-as-text repair was sent
  bool claims_repaired = false;              // the unwritten-claims repair was sent
  std::uint32_t nudges = 0;                  // note and announcement repairs sent (max 8)
  bool nudged = false;                       // one was sent since the last reply with calls
  bool tool_replies_seen = false;            // some reply carried tool calls
  bool tool_reply_text = false;              // ... and non-blank text
  bool short_reply_expected = false;         // some call's action ends with a short reply
  std::optional<std::uint32_t> check_asked;  // the checkable change a check was asked for
  bool answered = false;                     // a reply was accepted as the answer
};

// What the review reads of the call stage's turn tallies.
struct CallFacts {
  std::span<const std::string> changed_files;  // files the turn's calls changed, in order
  std::optional<std::uint32_t> last_check;     // call number of the latest check
  std::optional<std::uint32_t> last_checkable_change;
  bool call_refused = false;  // a call of the turn was refused
};

// True when the coming reasoning call must not stream: a checkable change exists that no
// later call checked and about which no check was asked yet.
bool hold_text(const ReplyCheckState& state, const CallFacts& facts);

// ---- text tests ----

// The sentences of a text: lines, list items under a pending "…:" heading prefixed with it,
// other lines cut after ".", "!" or "?" followed by a blank.
std::vector<std::string> sentences(std::string_view text);
// Whether an offered tool's name (or its mangled form) stands in the text as a call:
// not glued to a preceding word, followed by "(" and then "{" or ")".
bool writes_tool_call_as_text(std::string_view text, std::span<const vok_model::ToolDef> tools);
// The file names the text claims were written, in order, without repeats.
std::vector<std::string> claimed_files(std::string_view text);
// The part of a path after its last "/" or "\".
std::string_view file_name(std::string_view path);
// The claims of `text` that no call of the turn wrote: no changed file has the same file
// name and, when the workspace `folder` is known, the file below it was not modified at or
// after `start`. A claim that is not a project file of the folder (an absolute path, "..")
// is never looked up on disk: it stays unwritten.
std::vector<std::string> unwritten_claims(std::string_view text,
                                          std::span<const std::string> changed_files,
                                          const std::optional<std::filesystem::path>& folder,
                                          std::chrono::system_clock::time_point start);
// The repair message naming the unwritten claims and what the turn did write.
std::string unwritten_note(std::span<const std::string> claims,
                           std::span<const std::string> changed_files);
// One of the last three sentences says the model will do something now.
bool announces_work(std::string_view text);
// One non-blank line of at most 240 characters, not a question, citing nothing.
bool reads_as_note(std::string_view text);
// A long reply (600 characters, 3 lines) whose every call only reads a path the turn
// changed (or a folder above one).
bool rechecks(const vok_model::Completion& reply, const vok_tools::Registry& registry,
              std::span<const std::string> changed_files);
// At least half of the smaller word set (words of 3 or more letters or digits, lower-cased)
// is shared.
bool restates(std::string_view earlier, std::string_view text);

// ---- the review ----

// What the loop does with a reviewed reply.
enum class ReplyVerdict : std::uint8_t {
  HandOn,           // run the reply's calls (the held text was shown)
  DeliverSteering,  // deliver `steering` with the reply; the loop goes on
  Repair,           // push `repair_round`; the loop goes on
  Accept,           // `answer` is the turn's answer; the loop ends
};

struct ReplyReview {
  ReplyVerdict verdict = ReplyVerdict::Accept;
  std::vector<steer::SteeringInput> steering;    // DeliverSteering: the drained inputs
  std::vector<vok_model::Message> repair_round;  // Repair: the reply, then the repair text
  std::string answer;                            // Accept: the reply trimmed
};

// What the review reads besides the reply.
struct ReviewInputs {
  const engine::Engine& engine;  // the turn's engine view: its registry and workspace
  const vok_core::ProjectId& project;
  std::optional<std::string> held_text;  // the reply's text when it was held back
  CallFacts facts;
  std::span<const vok_model::ToolDef> offered;  // the step's tool definitions
  bool trivial = false;
  std::chrono::system_clock::time_point started_at;  // the turn's start
};

// Reviews one reply (its tool calls are cleared when they are dropped). Shows the held
// text (a `text_delta` event) or drops it as the check that decides says, and updates the
// turn's reply-check state (and the idle count, when steering is delivered).
ReplyReview review_reply(const Harness& harness, vok_model::Completion& reply,
                         const ReviewInputs& in, ReplyCheckState& state, StallState& stall,
                         const events::EventSink& sink);

}  // namespace vok_runtime::harness
