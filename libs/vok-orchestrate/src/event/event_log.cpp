// The orchestrator's event log; see event_log.hpp.
#include "vok_orchestrate/event/event_log.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::event {

namespace json = vok_core::json;

namespace {

constexpr std::uint64_t kTracePage = 1000;
constexpr std::string_view kLogTarget = "vok_orchestrate::event_log";
// Reads the task's trace in pages and each row into a new place at the end of `out`:
// `text_of(place, text)` answers where the row's text is kept while it is read (a caller that
// keeps it moves it into the place first), `event_of(place)` the event, read in place. A trace
// row holds the event with its number in the project's stream; each is read from its text
// strictly, which is also what lets a reader show the text as it is. The rows are read once
// the last page has come, into places made at once for all of them, so no event is moved as
// the list grows.
template <class Out, class TextOf, class EventOf>
Status each_traced(const vok_store::Store& store, std::string_view project, std::string_view task,
                   std::vector<Out>& out, TextOf&& text_of, EventOf&& event_of) {
  const std::string stream = trace_stream_of(project, task);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  std::int64_t after = 0;
  while (true) {
    auto page = VOK_TRY(store.record_texts().list_events(stream, after, kTracePage));
    if (page.empty()) break;
    after = page.back().first;
    if (rows.empty()) {
      rows = std::move(page);
    } else {
      rows.insert(rows.end(), std::make_move_iterator(page.begin()),
                  std::make_move_iterator(page.end()));
    }
  }
  const std::size_t first = out.size();
  out.resize(first + rows.size());
  std::size_t end = first;  // the places read so far
  for (auto& [row, text] : rows) {
    Out& place = out[end];
    const std::string& kept = text_of(place, text);
    // A row whose text is no JSON is left out with a line in the log, as every listing of
    // the store leaves it (its place is read again by the next row): one damaged row would
    // otherwise make the task's whole trace unreadable for good. JSON that is no event fails
    // the reading.
    auto doc = json::Doc::parse(kept, json::ValueErrors::defer);
    if (!doc) {
      vok_os::log::warn(kLogTarget, fmt::format("the event {} of the stream {} does not read "
                                                "and was left out: {}",
                                                row, stream, doc.error().message()));
      place = Out{};
      continue;
    }
    VOK_TRY(json::read(json::In(*doc, json::Doc::root, json::Mode::text), event_of(place)));
    ++end;
  }
  out.resize(end);
  return {};
}

}  // namespace

Result<LoggedForm> logged_form(const OrchEvent& event) {
  LoggedForm form{VOK_TRY(json::to_value(event.stored_form())), {}};
  for (std::string_view task : event.tasks()) form.tasks.emplace_back(task);
  return form;
}

Result<std::vector<std::uint64_t>> append_events_in(vok_store::records::RecordTransaction& tx,
                                                    std::string_view project,
                                                    const std::vector<const LoggedForm*>& events) {
  const std::string stream = stream_of(project);
  std::vector<std::uint64_t> seqs;
  seqs.reserve(events.size());
  for (const LoggedForm* form : events) {
    const std::int64_t seq = VOK_TRY(tx.append_event(stream, *form->value));
    if (!form->tasks.empty()) {
      json::Value numbered = *form->value;
      numbered["seq"] = seq;
      for (const std::string& task : form->tasks)
        VOK_TRY(tx.append_event(trace_stream_of(project, task), numbered));
    }
    seqs.push_back(static_cast<std::uint64_t>(seq));
  }
  return seqs;
}

Result<std::vector<std::uint64_t>> append_events(const vok_store::Store& store,
                                                 std::string_view project,
                                                 const std::vector<const LoggedForm*>& events) {
  return store.records().transact(
      project,
      [&](vok_store::records::RecordTransaction& tx) -> Result<std::vector<std::uint64_t>> {
        return append_events_in(tx, project, events);
      });
}

Result<std::uint64_t> append_event(const vok_store::Store& store, std::string_view project,
                                   const OrchEvent& event) {
  const LoggedForm form = VOK_TRY(logged_form(event));
  const auto seqs = VOK_TRY(append_events(store, project, {&form}));
  return seqs.front();
}

Result<std::vector<OrchEvent>> events_after(const vok_store::Store& store, std::string_view project,
                                            std::uint64_t after, std::uint64_t limit) {
  // The log numbers rows with signed 64-bit integers; a cursor beyond them has nothing after.
  if (after > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::vector<OrchEvent>{};
  const auto rows = VOK_TRY(
      store.records().list_events(stream_of(project), static_cast<std::int64_t>(after), limit));
  std::vector<OrchEvent> out;
  out.reserve(rows.size());
  for (const auto& [seq, value] : rows) {
    OrchEvent event = VOK_TRY(json::from_value<OrchEvent>(value));
    event.seq = static_cast<std::uint64_t>(seq);
    out.push_back(std::move(event));
  }
  return out;
}

Result<std::vector<OrchEvent>> task_trace(const vok_store::Store& store, std::string_view project,
                                          std::string_view task) {
  std::vector<OrchEvent> out;
  VOK_TRY(each_traced(
      store, project, task, out, [](OrchEvent&, std::string& text) -> std::string& { return text; },
      [](OrchEvent& event) -> OrchEvent& { return event; }));
  return out;
}

Result<std::vector<LoggedEvent>> logged_trace(const vok_store::Store& store,
                                              std::string_view project, std::string_view task) {
  std::vector<LoggedEvent> out;
  VOK_TRY(each_traced(
      store, project, task, out,
      [](LoggedEvent& place, std::string& text) -> std::string& {
        place.text = std::move(text);
        return place.text;
      },
      [](LoggedEvent& place) -> OrchEvent& { return place.event; }));
  return out;
}

}  // namespace vok_orchestrate::event
