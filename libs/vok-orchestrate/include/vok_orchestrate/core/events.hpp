// Events: the project's event stream of one core: events logged in group commit and
// sent on the live feed, the log's reads and its retention. Reached as `Inner::events()`.
#pragma once

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::event {
struct LoggedEvent;  // event/event_log.hpp
}  // namespace vok_orchestrate::event

namespace vok_orchestrate::core {

class Events {
 public:
  explicit Events(Inner& core) : core_(core) {}

  void emit(event::EventKind kind);
  // Emits the events in order, logged together (one commit).
  void emit_all(std::vector<event::EventKind> kinds);
  Result<std::vector<event::OrchEvent>> events_after(std::uint64_t after,
                                                     std::uint64_t limit) const;
  // The logged events that concern `task`, ascending, read from the task's own trace.
  Result<std::vector<event::OrchEvent>> task_trace(std::string_view task) const;
  // The same, each event beside the value the log holds for it.
  Result<std::vector<event::LoggedEvent>> logged_trace(std::string_view task) const;
  Feed::Receiver subscribe() const;
  // Applies the retention to the project's stream and to the traces of finished tasks.
  // Runs on its own after every 256 finished tasks and every 4096 logged events.
  Status prune_events();

 private:
  Inner& core_;
};

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Events Inner::events() const {
  return Events(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
