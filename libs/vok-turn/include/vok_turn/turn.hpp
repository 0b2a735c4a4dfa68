// The recorded turn: one message of a stored conversation in, one recorded and traced turn
// out. `run_turn` runs the facade's turn (`Vok::ask_session`, which stores the person's
// message, runs the model and the tools and records the finished turn in the conversation),
// and around it records every event (TurnRecorder), saves the running trace (Journal) and the
// finished one, passes each event on with its activity line, lets its approvals ask through
// the gate it is given, and finishes the turn's pending changes, retrying a bounded number of
// times. A message that was not let in (`TurnSetup::refused`) is recorded as refused without
// running.
//
// It needs no window: the window's controller (vok-interact's `Interaction`) calls it with
// its tools, focus and gate; a caller with no person to ask gives no gate.
//
// While the turn runs its caller reaches it only through the shared parts of its TurnControl:
// it cancels through `cancel`, steers through `steering` and reads `recorder`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/surface.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/steer/steering.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/prepared.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_turn/activity/activity.hpp"
#include "vok_turn/labels/labels.hpp"
#include "vok_turn/trace/record.hpp"
#include "vok_turn/turn_fwd.hpp"

namespace vok_runtime::approval {
class ApprovalGate;
}  // namespace vok_runtime::approval

namespace vok_sdk {
class Vok;
}  // namespace vok_sdk

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_turn {

struct Attachments {
  std::vector<std::string> images;           // stored references, kept with the turn
  std::vector<vok_model::Picture> pictures;  // what the model is shown
};

// How the turn's pending changes are finished when they do not finish at once. After the
// turn's own drain, more drains run, up to `attempts` of them (none: until they finish); the
// pause between two starts at `pause` and doubles up to `most_pause`. After the last failed
// attempt the turn's token is cancelled, so whatever a tool still holds is aborted at the next
// drain. When `wait` tells the program's stop, the drains end where they are, nothing
// cancelled: the changes are left as a killed process leaves them, for the next start.
struct Finishing {
  std::optional<std::size_t> attempts = 8;
  std::chrono::milliseconds pause{250};
  std::chrono::milliseconds most_pause{5000};
  // Waits out one pause; true when the program's stop ended it. None: the thread sleeps.
  std::function<bool(std::chrono::milliseconds)> wait{};
  // Told once, at the first failed attempt.
  std::function<void()> retrying{};
  // Told after each failed attempt, with the failing change's words.
  std::function<void(std::string_view)> failed{};
};

struct TurnControl {
  Attachments attachments;
  vok_runtime::cancel::CancelToken cancel;
  vok_runtime::steer::Steering steering;
  std::shared_ptr<trace::TurnRecorder> recorder = trace::TurnRecorder::shared();
  std::function<void()> begun;  // called once the turn's start is stored (TurnOptions::begun)
  Finishing finishing{};
  // The caller takes what the steering queue still holds after the turn (`undelivered` then
  // holds only the message of a turn whose changes never finished).
  bool caller_drains = false;
  // What a running tool call reports while it runs, with the call's id (TurnOptions).
  std::function<void(std::string_view call, std::string_view text)> tool_output{};
};

// What one turn is run with besides its message.
struct TurnSetup {
  std::vector<vok_sdk::TurnTools> tools{};  // offered to the model in this turn only
  std::optional<vok_core::Focus> focus{};
  // Who answers the turn's approvals; none: nothing asks the person.
  std::shared_ptr<vok_runtime::approval::ApprovalGate> approvals{};
  bool present = false;  // the caller can show things beside the conversation
  std::optional<vok_core::ExecutionMode> execution_mode{};
  labels::Labels words{};  // the wording of the activity lines
  activity::ArtifactNames names{};
  trace::TraceMode trace_mode = trace::TraceMode::Full;
  // A message that was not let in, and why: the turn is recorded as refused and nothing runs.
  std::optional<std::string> refused{};
  // The caller started the control's recorder with the message before steps of its own (its
  // admission), so the record and its time take those in: the turn does not start it again.
  bool started = false;
};

// How a failed turn is told when the provider refused for lack of credit. JSON, keys in this
// order: "provider", "message", "hint".
struct OutOfCredit {
  std::string provider;
  std::string message;
  std::string hint;  // "Add credit to your {name} account, or pick another model."

  // For a provider's or the turn loop's out-of-credit error; none for any other.
  static std::optional<OutOfCredit> of(const vok_sdk::VokError& error);
};
VOK_JSON_CODEC(OutOfCredit);

struct TurnEnd {
  std::vector<std::string> footer;  // of an answered turn that was not cancelled
  // Steering the turn never gave the model; first the person's message when the turn's
  // pending changes could not be finished, so that it can be sent again.
  std::vector<std::string> undelivered;
  std::variant<vok_runtime::harness::HarnessOutcome, vok_sdk::VokError> outcome;
  std::optional<std::uint32_t> trace_index;  // where the trace was stored
  std::uint64_t elapsed_ms = 0;
  // "Could not finish this turn: {why}" when the pending changes never finished.
  std::optional<std::string> unfinished{};
  // The program's stop ended the finishing of the pending changes before they finished; they
  // are neither finished nor aborted.
  bool stopped = false;
  trace::TurnRecord record{};
  // The newest context report of the turn's own agent (not its planner's or critic's).
  std::optional<vok_runtime::events::ContextReport> context{};

  const vok_runtime::harness::HarnessOutcome* answered() const {
    return std::get_if<vok_runtime::harness::HarnessOutcome>(&outcome);
  }
  const vok_sdk::VokError* failed() const { return std::get_if<vok_sdk::VokError>(&outcome); }

  // Answered, and its pending changes finished.
  bool ok() const { return answered() && !unfinished; }
  bool cancelled() const { return answered() && answered()->cancelled; }
  // The answer, also of a turn whose result could not be stored.
  std::string answer() const;
  std::uint64_t steps() const { return answered() ? answered()->steps : 0; }
  // The one-line error as a person reads it: the unfinished changes, else the failed turn's
  // error; none for a turn that ended well.
  std::optional<std::string> error_line() const;
  std::optional<OutOfCredit> out_of_credit() const;
  // The turn failed because of the model provider: its server, its key or its reply (the
  // provider's own error, or the agent layer's provider error).
  bool provider_failed() const;
};

// Runs `text` as one turn of `conversation` (see the header comment). Never fails as a call:
// a failure is the outcome.
TurnEnd run_turn(const vok_sdk::Vok& vok, vok_runtime::session::Session& conversation,
                 std::string_view text, TurnSetup setup, const TurnControl& control,
                 const OnEvent& on_event);

// A turn that ran (its events recorded, its running trace closed) and is not finished yet: its
// record is still live and its trace not stored. For a caller with steps of its own between
// the two (releasing the work the message ran as): `ran_turn`, those steps, `finish_turn`.
struct RanTurn {
  std::shared_ptr<const vok_store::Store> store;
  std::string text;
  trace::TraceMode trace_mode = trace::TraceMode::Full;
  std::uint32_t start_count = 0;  // the conversation's turn count when the turn began
  std::variant<vok_runtime::harness::HarnessOutcome, vok_sdk::VokError> outcome;
  std::optional<vok_runtime::events::ContextReport> context{};
};

// run_turn without its end: the turn's steps up to its outcome.
RanTurn ran_turn(const vok_sdk::Vok& vok, vok_runtime::session::Session& conversation,
                 std::string_view text, TurnSetup setup, const TurnControl& control,
                 const OnEvent& on_event);
// The end of run_turn: the record finished, the trace of a turn the conversation recorded
// stored, the pending changes finished, the footer worded.
TurnEnd finish_turn(RanTurn ran, const vok_runtime::session::Session& conversation,
                    const TurnControl& control);

// The same recorded turn for a turn its caller prepared (vok_sdk::PreparedTurn: engine with
// its tools, profile, models and harness settings), run without the facade's wiring: the
// conversation records `turn.input` (and the trace starts with it) while the model is given
// `message`. The orchestrator's task turns run this way.
TurnEnd run_prepared_turn(vok_sdk::PreparedTurn turn, vok_runtime::session::Session& conversation,
                          std::string_view message, TurnSetup setup, const TurnControl& control,
                          const OnEvent& on_event, std::uint64_t max_message_bytes = 1 << 20);

// Saves the trace of a running turn: at once for the events that matter afterwards (results,
// approvals, steering, the end), never for context and model-call events, and at most once a
// second for the others. Every save is written before `saw` returns, on the caller's thread,
// one at a time. Each save stores what the recorder changed since the save before it
// (trace::RunningTrace): the saves land in order and each holds everything recorded up to it.
// `saw` is given the turn's one recorder every time. `close` ends the journal: nothing is saved
// after it, so a trace saved after it is the last one stored.
class Journal {
 public:
  Journal(std::shared_ptr<const vok_store::Store> store, std::string session, std::uint32_t turn,
          trace::TraceMode mode);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal();  // closes

  void saw(const vok_runtime::events::HarnessEvent& event, trace::TurnRecorder& recorder);
  void close();
  // How many saves were made (for tests of the pacing).
  std::uint64_t saves() const { return saves_; }

 private:
  struct Saver;
  std::unique_ptr<Saver> saver_;
  std::optional<std::chrono::steady_clock::time_point> last_saved_;
  std::uint64_t saves_ = 0;
};

}  // namespace vok_turn
