// The turn record, its recorder and what of it is stored (see record.hpp).
#include "vok_turn/trace/record.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/request.hpp"

namespace vok_turn::trace {

namespace {

namespace json = vok_core::json;

// Collects the events of a turn with their time offsets and reduces them to what a trace mode
// stores. TurnRecord::push joins streamed text, takes withdrawn text back and reports the first
// index it touched. TurnRecorder wraps a record in a mutex, so one thread can record while another
// reads. Its unchanged_ marks how many leading events are as they were at the last changes() call,
// so changes() can hand over just the rest. A turn runs from start() through record() calls to
// finish(), and for_storage then filters by mode.
constexpr auto kTimed = json::record<Timed>("struct Timed", json::field("at_ms", &Timed::at_ms),
                                            json::field("event", &Timed::event));

constexpr auto kTurnRecord = json::record<TurnRecord>(
    "struct TurnRecord", json::field("input", &TurnRecord::input),
    json::field("events", &TurnRecord::events), json::field("elapsed_ms", &TurnRecord::elapsed_ms),
    json::field("cancelled", &TurnRecord::cancelled).or_default(),
    json::field("error", &TurnRecord::error).or_default(),
    json::field("live", &TurnRecord::live).or_default());

}  // namespace

VOK_JSON_CODEC_FROM(Timed, kTimed)
VOK_JSON_CODEC_FROM(TurnRecord, kTurnRecord)

std::size_t TurnRecord::push(std::uint64_t at_ms, HarnessEvent event) {
  auto* last =
      events.empty() ? nullptr : std::get_if<HarnessEvent::TextDelta>(&events.back().event.kind);
  if (last) {
    if (const auto* delta = std::get_if<HarnessEvent::TextDelta>(&event.kind)) {
      // A delta right after another is appended to it and its own time is dropped: "Hel" at 100
      // and "lo" at 140 become one event at 100 holding "Hello". The index returned is that of the
      // grown event, which has to be handed over again.
      last->text += delta->text;
      return events.size() - 1;
    }
  }
  // The result is the lowest index altered. Unless text is taken back, that is the slot the new
  // event is about to fill.
  std::size_t changed = events.size();
  if (const auto* withdrawn = std::get_if<HarnessEvent::TextWithdrawn>(&event.kind)) {
    // The text taken back is the end of the latest text of the turn, which the reply's model
    // call event may follow (a settled answer is taken back after it). A settled answer is
    // the reply without its surrounding white space, so the white space that streamed after
    // it goes with it.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      auto* text = std::get_if<HarnessEvent::TextDelta>(&it->event.kind);
      if (text == nullptr) continue;
      // The exact ending is tried first, so withdrawn text that itself ends in white space still
      // matches. kept is a view into the event's text and must not be used after the resize.
      const std::string_view kept = text->text.ends_with(withdrawn->text)
                                        ? std::string_view(text->text)
                                        : vok_core::text::trim_end_white_space(text->text);
      if (kept.ends_with(withdrawn->text)) {
        // A reverse iterator's base() lies one element further on, so the base of the next one is
        // the forward iterator to the element it refers to.
        changed = static_cast<std::size_t>(std::distance(events.begin(), std::next(it).base()));
        // Withdrawing "Done." from "Plan. Done.\n" trims the view to 11 characters and cuts the
        // text to 11 - 5 = 6, leaving "Plan. ".
        text->text.resize(kept.size() - withdrawn->text.size());
        // Erasing moves the later events down by one, so everything from changed on counts as
        // altered. It also invalidates the iterator, which is why the loop must end right after.
        if (text->text.empty()) events.erase(std::next(it).base());
      }
      break;
    }
  }
  events.push_back(Timed{.at_ms = at_ms, .event = std::move(event)});
  return changed;
}

std::shared_ptr<TurnRecorder> TurnRecorder::shared(Clock clock) {
  return std::make_shared<TurnRecorder>(std::move(clock));
}

// started_ is set by calling clock_, so the clock must be callable and clock_ has to be declared
// before started_ in the class.
TurnRecorder::TurnRecorder(Clock clock) : clock_(std::move(clock)), started_(clock_()) {}

std::uint64_t TurnRecorder::since_start() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - started_).count();
  // A clock that steps back would give a negative count, which would turn into a huge unsigned
  // number; it is held at zero. Callers hold mutex_, as started_ is read here without locking.
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

void TurnRecorder::start(std::string_view input) {
  std::lock_guard lock(mutex_);
  record_ = TurnRecord{.input = std::string(input),
                       .events = {},
                       .elapsed_ms = 0,
                       .cancelled = false,
                       .error = std::nullopt,
                       .live = true};
  started_ = clock_();
  // Nothing of the new record has been handed over, so the next changes() starts at 0 and includes
  // the input.
  unchanged_ = 0;
}

void TurnRecorder::record(HarnessEvent event) {
  std::lock_guard lock(mutex_);
  const std::uint64_t offset = since_start();
  // Keeps the lowest index touched since the last changes(): from 5, a withdrawal that reaches
  // back to 2 gives 2, and a later push returning 6 leaves it there.
  unchanged_ = std::min(unchanged_, record_.push(offset, std::move(event)));
  record_.elapsed_ms = offset;
}

TurnRecord TurnRecorder::finish(bool cancelled, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  record_.elapsed_ms = since_start();
  record_.cancelled = cancelled;
  record_.error = std::move(error);
  // Once live is false, snapshot() and changes() stop recomputing the elapsed time and report the
  // one fixed here.
  record_.live = false;
  return record_;
}

TurnRecord TurnRecorder::snapshot() const {
  std::lock_guard lock(mutex_);
  TurnRecord copy = record_;
  if (copy.live) copy.elapsed_ms = since_start();
  return copy;
}

RecordChanges TurnRecorder::changes(bool whole) {
  std::lock_guard lock(mutex_);
  // With 7 events and unchanged_ at 5, the last two are copied and unchanged_ becomes 7. The call
  // uses up the changes, so two readers would each miss what the other took; snapshot() leaves the
  // mark alone.
  const std::size_t from = whole ? 0 : std::min(unchanged_, record_.events.size());
  RecordChanges out{.from = from,
                    .record = TurnRecord{.input = from == 0 ? record_.input : std::string(),
                                         .events = {},
                                         .elapsed_ms = record_.elapsed_ms,
                                         .cancelled = record_.cancelled,
                                         .error = record_.error,
                                         .live = record_.live}};
  if (out.record.live) out.record.elapsed_ms = since_start();
  const auto begin = record_.events.begin() + static_cast<std::ptrdiff_t>(from);
  out.record.events.assign(begin, record_.events.end());
  unchanged_ = record_.events.size();
  return out;
}

TraceMode trace_mode_from(std::optional<std::string_view> value) {
  // An empty optional equals no string, so an unset value falls through to Full, as does any other
  // spelling, such as "Off".
  if (value == "summary") return TraceMode::Summary;
  if (value == "off") return TraceMode::Off;
  return TraceMode::Full;
}

TraceMode trace_mode_from_env() {
  const char* value = std::getenv("VOK_TRACE");  // NOLINT(concurrency-mt-unsafe): read once
  // A string_view must not be built from a null pointer, so an unset variable becomes an empty
  // optional first.
  return trace_mode_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

namespace {

// An approval asked is kept with its request as it may be stored: credentials scrubbed and the
// clipped preview made again from the scrubbed input (the store's own scrub could not tell a
// key the clip cut short).
Timed stored_form(const Timed& timed) {
  const auto* asked = std::get_if<HarnessEvent::ApprovalRequested>(&timed.event.kind);
  if (!asked) return timed;
  return Timed{.at_ms = timed.at_ms,
               .event = HarnessEvent{HarnessEvent::ApprovalRequested{
                   .request = vok_runtime::approval::scrubbed(asked->request)}}};
}

}  // namespace

std::optional<Timed> for_storage(const Timed& timed, TraceMode mode) {
  switch (mode) {
    case TraceMode::Full:
      return stored_form(timed);
    case TraceMode::Off:
      return std::nullopt;
    case TraceMode::Summary:
      break;
  }
  // A summary drops streamed text and empties the input of tool calls, keeping their id and
  // action. Other events pass through stored_form, so a requested approval is scrubbed in this
  // mode too.
  if (std::holds_alternative<HarnessEvent::TextDelta>(timed.event.kind)) return std::nullopt;
  if (const auto* call = std::get_if<HarnessEvent::ToolCall>(&timed.event.kind))
    return Timed{
        .at_ms = timed.at_ms,
        .event = HarnessEvent{HarnessEvent::ToolCall{
            .id = call->id, .action = call->action, .input = vok_core::json::Value::object()}}};
  return stored_form(timed);
}

std::optional<TurnRecord> for_storage(const TurnRecord& record, TraceMode mode) {
  if (mode == TraceMode::Off) return std::nullopt;
  TurnRecord kept{.input = record.input,
                  .events = {},
                  .elapsed_ms = record.elapsed_ms,
                  .cancelled = record.cancelled,
                  .error = record.error,
                  .live = record.live};
  kept.events.reserve(record.events.size());
  // Dropped events leave no gap, so positions in the kept record can differ from the original:
  // five events with two text deltas become three in a summary.
  for (const Timed& timed : record.events)
    if (auto stored = for_storage(timed, mode)) kept.events.push_back(std::move(*stored));
  return kept;
}

}  // namespace vok_turn::trace
