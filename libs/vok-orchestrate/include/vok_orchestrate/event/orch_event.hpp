// OrchEvent: one logged and broadcast orchestrator event: a sequence number, a time and a
// project around one `EventKind`, flattened into one JSON object:
//
//   {"seq":…,"at_ms":…,"project":…,"type":"task_queued","task":…,"reason":…}
//
// Reading: the envelope keys first (a wrong-typed one fails at once; missing ones fail in the
// order seq, at_ms, project), then `type` selects the kind by its tag or by its index 0 to 27,
// and the kind reads its keys from the rest of the object (unknown keys skipped).
//
// The stream of a project is "orch:{project}". The stored text of an event always holds
// `seq` 0; readers of the log take the row's number instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_orchestrate/event/event_kind.hpp"

namespace vok_orchestrate::event {

struct OrchEvent {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string project;
  EventKind kind;

  // The kind's tag ("task_queued").
  std::string_view type() const;
  // Whether the event goes to the log: every kind but "group", and "agent" unless it carries
  // a streamed text delta.
  bool is_stored() const;
  // The form the log keeps: a "work" event's item with only the last entry of its log.
  OrchEvent stored_form() const;
  // The ids of the tasks the event concerns, each once: its `task`, and for "delegated" also
  // its `from_task`; none for the kinds that are never part of a task's trace.
  std::vector<std::string_view> tasks() const;
  // Whether the event concerns task `id` (a task's trace).
  bool concerns(std::string_view task) const;
};
VOK_JSON_CODEC(OrchEvent);

// The name of a project's event stream.
std::string stream_of(std::string_view project);
// The name of the stream that indexes the events of one task of the project: each logged
// event that concerns the task is written there too, with its number in the project's stream.
std::string trace_stream_of(std::string_view project, std::string_view task);

}  // namespace vok_orchestrate::event
