// Storing and loading turn traces (see stored.hpp).
#include "vok_turn/trace/stored.hpp"

#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_store/store.hpp"
#include "vok_turn/trace/trace.hpp"

namespace vok_turn::trace {

namespace json = vok_core::json;

// The stored forms of a running trace's parts. Their codecs are written and read in one
// direction each, so they live in a named namespace (unused codec halves are no warning there).
namespace parts {

// One part of a running turn's stored trace: written with the recorded events, read back
// with each event as the JSON value it was stored as (joining needs nothing more).
template <class Event>
struct TracePart {
  std::uint64_t from = 0;            // how many stored events of the parts before it it keeps
  std::optional<std::string> input;  // the first part's
  std::vector<Event> events;         // the stored events from `from` on
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;
};
using PartOut = TracePart<Timed>;
using PartIn = TracePart<json::Value>;

// The record the parts join into, in the members and order of a whole stored trace
// (TurnRecord's JSON), its events as stored.
struct Joined {
  std::string input;
  std::vector<json::Value> events;
  std::uint64_t elapsed_ms = 0;
  bool cancelled = false;
  std::optional<std::string> error;
  bool live = false;
};

VOK_JSON_CODEC(PartOut);
VOK_JSON_CODEC(PartIn);
VOK_JSON_CODEC(Joined);

template <class Event>
constexpr auto part_table() {
  using Part = TracePart<Event>;
  return json::record<Part>(
      "struct TracePart", json::field("from", &Part::from),
      json::field("input", &Part::input).optional(), json::field("events", &Part::events),
      json::field("elapsed_ms", &Part::elapsed_ms), json::field("cancelled", &Part::cancelled),
      json::field("error", &Part::error), json::field("live", &Part::live));
}
constexpr auto kPartOut = part_table<Timed>();
constexpr auto kPartIn = part_table<json::Value>();

constexpr auto kJoined = json::record<Joined>(
    "struct TurnRecord", json::field("input", &Joined::input),
    json::field("events", &Joined::events), json::field("elapsed_ms", &Joined::elapsed_ms),
    json::field("cancelled", &Joined::cancelled), json::field("error", &Joined::error),
    json::field("live", &Joined::live));

VOK_JSON_CODEC_FROM(PartOut, kPartOut)
VOK_JSON_CODEC_FROM(PartIn, kPartIn)
VOK_JSON_CODEC_FROM(Joined, kJoined)

}  // namespace parts

namespace {

using parts::Joined;
using parts::PartIn;
using parts::PartOut;

// The text of the record the parts make, in order; none when they do not make one (a part
// that does not read, a first part without the input or not from the start, a part that
// keeps more events than the parts before it hold).
std::optional<std::string> joined_text(const std::vector<json::Value>& parts) {
  Joined whole;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto part = json::from_value<PartIn>(parts[i]);
    if (!part) return std::nullopt;
    if (i == 0) {
      if (part->from != 0 || !part->input) return std::nullopt;
      whole.input = std::move(*part->input);
    }
    if (part->from > whole.events.size()) return std::nullopt;
    whole.events.resize(part->from);
    for (json::Value& event : part->events) whole.events.push_back(std::move(event));
    whole.elapsed_ms = part->elapsed_ms;
    whole.cancelled = part->cancelled;
    whole.error = std::move(part->error);
    whole.live = part->live;
  }
  auto text = json::to_text(whole);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

vok_store::StoreResult<void> save_trace(const vok_store::Store& store, std::string_view session,
                                        std::uint32_t index, const TurnRecord& record,
                                        TraceMode mode) {
  const auto kept = for_storage(record, mode);
  if (!kept) return {};
  auto value = json::to_value(*kept);
  if (!value) return std::unexpected(vok_store::StoreError(value.error()));
  return store.sessions().put_trace(session, index, *value);
}

vok_store::StoreResult<void> keep_newest_traces(const vok_store::Store& store,
                                                std::string_view session, std::uint32_t index) {
  const std::uint32_t bound = index >= kTracesKept ? index - kTracesKept : 0;
  return store.sessions().prune_traces(session, bound);
}

std::optional<TurnRecord> load_trace(const vok_store::Store& store, std::string_view session,
                                     std::uint32_t index) {
  const auto stored = store.sessions().stored_trace(session, index);
  if (!stored) return std::nullopt;
  std::optional<std::string> text;
  if (stored->whole)
    text = json::dump(stored->values.front());
  else if (!stored->values.empty())
    text = joined_text(stored->values);
  if (!text) return std::nullopt;
  // The stored text is read back through the bounded reader, like a trace from elsewhere.
  auto record = read_turn_record(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

RunningTrace::RunningTrace(std::string session, std::uint32_t index, TraceMode mode)
    : session_(std::move(session)), index_(index), mode_(mode), kept_(1, 0) {}

vok_store::StoreResult<void> RunningTrace::save(const vok_store::Store& store,
                                                TurnRecorder& recorder) {
  if (mode_ == TraceMode::Off) return {};
  RecordChanges changes = recorder.changes(next_part_ == 0);
  // Changes from before what this trace has seen can only come from another reader of the
  // recorder's changes: the whole record is stored again.
  if (changes.from >= kept_.size()) changes = recorder.changes(true);
  if (changes.from == 0) {
    next_part_ = 0;
    kept_.assign(1, 0);
  }
  const auto stored = [&]() -> vok_store::StoreResult<void> {
    PartOut part{.from = kept_[changes.from],
                 .input = std::nullopt,
                 .events = {},
                 .elapsed_ms = changes.record.elapsed_ms,
                 .cancelled = changes.record.cancelled,
                 .error = std::move(changes.record.error),
                 .live = changes.record.live};
    if (next_part_ == 0) part.input = std::move(changes.record.input);
    kept_.resize(changes.from + 1);
    part.events.reserve(changes.record.events.size());
    for (Timed& timed : changes.record.events) {
      // The full trace keeps each event as it is (the changes' copy is moved), but for an
      // approval asked, whose request is stored scrubbed.
      const bool as_is = mode_ == TraceMode::Full &&
                         !std::holds_alternative<HarnessEvent::ApprovalRequested>(timed.event.kind);
      std::optional<Timed> kept =
          as_is ? std::optional<Timed>(std::move(timed)) : for_storage(timed, mode_);
      kept_.push_back(kept_.back() + (kept ? 1 : 0));
      if (kept) part.events.push_back(std::move(*kept));
    }
    auto value = json::to_value(part);
    if (!value) return std::unexpected(vok_store::StoreError(value.error()));
    return store.sessions().put_trace_part(session_, index_, next_part_, *value);
  }();
  if (!stored) {
    // What the store holds is as before this save: the next one stores the whole record.
    next_part_ = 0;
    return stored;
  }
  ++next_part_;
  return {};
}

}  // namespace vok_turn::trace
