// TurnRecord: the timed log of one agent turn (the person's message, every turn event with its
// offset from the turn's start, the total time, whether it was cancelled and the error it
// ended with), and TurnRecorder, which keeps one record while the turn runs.
//
// One recorder per turn, shared between the task that runs the turn (start, record, finish)
// and readers that copy it (snapshot). Every operation takes the recorder's lock for its own
// duration only; readers work on their copy. Offsets are whole milliseconds of a monotonic
// clock since `start`, rounded down.
//
// Recording merges streamed text: a text_delta right after a text_delta joins its text to
// the earlier entry (which keeps its offset), and a text_withdrawn cuts the withdrawn ending
// off the newest text_delta, also across the events after it (a settled answer is taken back
// after its model call's event), white space that streamed after that ending included; the
// delta is removed when nothing is left. The withdrawal is then appended itself.
//
// What goes into the store is chosen by the trace mode (read once, where the application is
// composed, from VOK_TRACE): Full keeps a copy, Summary drops the text deltas and empties each
// tool call's input, Off stores nothing. The store scrubs credentials from whatever it keeps.
//
// JSON: {"input", "events": [{"at_ms", "event": the event's own object}], "elapsed_ms",
// "cancelled", "error" (null when none), "live"}, all always written. Reading: "input",
// "events" and "elapsed_ms" required, "cancelled" and "live" default to false, "error" to
// none; unknown keys skipped, a repeated key fails; the array of the six values (at least
// three) is read too. A Timed needs both its keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_runtime/events/harness_event.hpp"

namespace vok_turn::trace {

using vok_runtime::events::HarnessEvent;

struct Timed {
  std::uint64_t at_ms = 0;
  HarnessEvent event;
  friend bool operator==(const Timed&, const Timed&) = default;
};
VOK_JSON_CODEC(Timed);

struct TurnRecord {
  std::string input;
  std::vector<Timed> events;
  std::uint64_t elapsed_ms = 0;  // the latest event's offset while live; the duration after
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;

  // Adds one event at `at_ms` by the merging rules above; the offset is not compared with
  // earlier ones. Answers the position of the first event it changed or removed (the number
  // of events before it, when it only appended one).
  std::size_t push(std::uint64_t at_ms, HarnessEvent event);

  friend bool operator==(const TurnRecord&, const TurnRecord&) = default;
};
VOK_JSON_CODEC(TurnRecord);

// What changed in a record since an earlier look at it: its events from `from` on (those
// before `from` are as they were then) and its other members as they are now, the input only
// when `from` is 0 (it changes only when the recorder starts again, which changes every event).
struct RecordChanges {
  std::size_t from = 0;
  TurnRecord record;  // `events` holds only the events from `from` on; `input` may be empty
};

class TurnRecorder {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A new shared recorder: an empty record (not live) whose start is now.
  static std::shared_ptr<TurnRecorder> shared(Clock clock = std::chrono::steady_clock::now);

  explicit TurnRecorder(Clock clock);

  // A fresh live record of `input`; the clock restarts. Whatever was recorded is dropped.
  void start(std::string_view input);
  // Pushes the event at the time since start; `elapsed_ms` becomes that offset.
  void record(HarnessEvent event);
  // The final duration, the cancelled flag and the error (replacing any earlier one, also by
  // none); no longer live. Answers a copy of the record.
  TurnRecord finish(bool cancelled, std::optional<std::string> error);
  // A copy; a live one carries the time since start as its `elapsed_ms`.
  TurnRecord snapshot() const;
  // What changed since the previous call (everything at the first call after `start`, or
  // when `whole`: `from` 0), as a snapshot of those parts; its cost is that of the changes,
  // not of the record. For the one reader that keeps a copy up to date (the turn's journal):
  // another caller would take the changes from it.
  RecordChanges changes(bool whole);

 private:
  std::uint64_t since_start() const;

  mutable std::mutex mutex_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  TurnRecord record_;
  std::size_t unchanged_ = 0;  // the events before it are as the latest `changes` gave them
};

enum class TraceMode : std::uint8_t { Full, Summary, Off };

// VOK_TRACE: exactly "summary" is Summary, exactly "off" Off; anything else (unset, empty,
// other spellings) is Full. Read once where the application is composed.
TraceMode trace_mode_from_env();
TraceMode trace_mode_from(std::optional<std::string_view> value);

// What of the record the store keeps under `mode`; none for Off. An approval asked is kept
// with its request scrubbed (`approval::scrubbed`): its preview is made again from the
// scrubbed input, as the clipped preview itself could keep part of a key.
std::optional<TurnRecord> for_storage(const TurnRecord& record, TraceMode mode);
// What of one recorded event the store keeps under `mode` (each event is kept or left out
// on its own, whatever the others are); none when nothing of it is kept.
std::optional<Timed> for_storage(const Timed& timed, TraceMode mode);

}  // namespace vok_turn::trace
