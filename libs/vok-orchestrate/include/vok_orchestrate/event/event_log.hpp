// A project's orchestrator events in the store's event log. Each logged event is a row of the
// project's stream ("orch:{project}") and, when it concerns tasks, also a row of the trace
// stream of each such task, which carries the event with its number in the project's stream;
// a task's trace is therefore read from its own rows, whatever the age of the project.
//
// Reading: each row's JSON is read as an event and given its number; a row whose text is no
// JSON at all is left out with a line in the log, as the store's listings leave such rows
// out; the first row that is JSON but no event fails the whole call with the `Json` kind, a
// store failure with the `Store` kind: no partial list is returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/boxed.hpp"
#include "vok_core/json/value_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_orchestrate/event/orch_event.hpp"
#include "vok_store/records/transaction.hpp"

namespace vok_store {
class Store;
}  // namespace vok_store

namespace vok_orchestrate::event {

// What the log keeps of one event: its stored form as a value (with `seq` 0) and the tasks
// whose traces it joins.
struct LoggedForm {
  vok_core::json::BoxedValue value;
  std::vector<std::string> tasks;
};
// Json when the event does not encode.
Result<LoggedForm> logged_form(const OrchEvent& event);
// Logs the events in order in one transaction: each in the project's stream and in the trace
// of every task it concerns; answers their numbers. All are logged or none. The store scrubs
// credentials from everything it keeps.
Result<std::vector<std::uint64_t>> append_events(const vok_store::Store& store,
                                                 std::string_view project,
                                                 const std::vector<const LoggedForm*>& events);
// The same inside the caller's transaction of the project, with what else it writes.
Result<std::vector<std::uint64_t>> append_events_in(vok_store::records::RecordTransaction& tx,
                                                    std::string_view project,
                                                    const std::vector<const LoggedForm*>& events);
// One event: logged_form, then append_events.
Result<std::uint64_t> append_event(const vok_store::Store& store, std::string_view project,
                                   const OrchEvent& event);
// The stored events numbered above `after`, ascending, at most `limit`.
Result<std::vector<OrchEvent>> events_after(const vok_store::Store& store, std::string_view project,
                                            std::uint64_t after, std::uint64_t limit);
// Every logged event of the project that concerns `task`, ascending, read from the task's
// trace in pages of 1000.
Result<std::vector<OrchEvent>> task_trace(const vok_store::Store& store, std::string_view project,
                                          std::string_view task);

// An event read back from the log beside the text the log holds for it (with its number in
// the project's stream), for a reader that shows events whole: the text is the event's JSON
// as logged, compact in the system's one form, copied out with no second writing of the event.
struct LoggedEvent {
  OrchEvent event;
  std::string text;
};
// `task_trace` with each event's logged text; each row is read once, from its text.
Result<std::vector<LoggedEvent>> logged_trace(const vok_store::Store& store,
                                              std::string_view project, std::string_view task);

}  // namespace vok_orchestrate::event
