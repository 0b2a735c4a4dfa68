// One turn of a conversation window: what the host hands a turn and shares with it while it
// runs (`TurnControl`), what the turn hands back (`TurnEnd`), the wording of a failed turn
// (`TurnEnd::error_line`, `OutOfCredit`) and the journal that saves a running turn's trace.
//
// The turn itself is the facade's (`Vok::ask_session`); `Interaction::run_turn` admits the
// message as General work when the conversation is bound to a work item, runs the facade's
// turn with the window's tools, focus, gate, cancel token and steering, records every event
// (TurnRecorder), saves the running trace (Journal) and the finished one, applies the mode
// the agent asked for, and settles the work.
//
// While the turn runs the host reaches it only through the shared parts of its TurnControl:
// it cancels through `cancel`, steers through `steering` and reads `recorder`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_interact/turn_parts.hpp"
#include "vok_model/message.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/steer/steering.hpp"
#include "vok_sdk/error.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_turn/trace/record.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_interact::interaction {

struct Attachments {
  std::vector<std::string> images;           // stored references, kept with the turn
  std::vector<vok_model::Picture> pictures;  // what the model is shown
};

struct TurnControl {
  Attachments attachments;
  vok_runtime::cancel::CancelToken cancel;
  vok_runtime::steer::Steering steering;
  std::shared_ptr<trace::TurnRecorder> recorder = trace::TurnRecorder::shared();
  std::function<void()> begun;  // called once the turn's start is stored (TurnOptions::begun)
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
  std::vector<std::string> footer;       // of an answered turn that was not cancelled
  std::vector<std::string> undelivered;  // steering the turn never gave the model
  std::variant<vok_runtime::harness::HarnessOutcome, vok_sdk::VokError> outcome;
  std::optional<std::uint32_t> trace_index;  // where the trace was stored
  std::uint64_t elapsed_ms = 0;

  const vok_runtime::harness::HarnessOutcome* answered() const {
    return std::get_if<vok_runtime::harness::HarnessOutcome>(&outcome);
  }
  const vok_sdk::VokError* failed() const { return std::get_if<vok_sdk::VokError>(&outcome); }

  // The one-line error of a failed turn, as a person reads it; none for an answered turn.
  std::optional<std::string> error_line() const;
  std::optional<OutOfCredit> out_of_credit() const;
};

// Saves the trace of a running turn: at once for the events that matter afterwards (results,
// approvals, steering, the end), never for context and model-call events, and at most once a
// second for the others.
class Journal {
 public:
  Journal(std::shared_ptr<const vok_store::Store> store, std::string session, std::uint32_t turn,
          trace::TraceMode mode);

  void saw(const vok_runtime::events::HarnessEvent& event, trace::TurnRecorder& recorder);
  // How many saves were made (for tests of the pacing).
  std::uint64_t saves() const { return saves_; }

 private:
  std::shared_ptr<const vok_store::Store> store_;
  std::string session_;
  std::uint32_t turn_;
  trace::TraceMode mode_;
  std::optional<std::chrono::steady_clock::time_point> last_saved_;
  std::uint64_t saves_ = 0;
};

}  // namespace vok_interact::interaction
