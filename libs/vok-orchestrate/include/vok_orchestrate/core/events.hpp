// Events: the project's event stream of one core: events logged in group commit and
// sent on the live feed, the log's reads and its retention. Reached as `Inner::events()`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vok_orchestrate/core/inner.hpp"

namespace vok_orchestrate::event {
struct LoggedEvent;  // event/event_log.hpp
}  // namespace vok_orchestrate::event

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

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
  friend class TransactionEvents;

  // Sends the events on the feed in the log's order: in `turn` (when they have one), after
  // the emitters whose events were queued before them; then passes the turn on.
  void send_in_turn(std::optional<std::uint64_t> turn, std::vector<event::OrchEvent> events);

  Inner& core_;
};

// Events logged in the store transaction of the change they tell, so that the change and its
// events take one commit (one flush of the disk) where `emit_all` after the commit takes two.
// The feed still carries the log's order: `log`, the transaction's last step, takes the event
// queue for this transaction when no emitter is logging a batch now, and logs the events queued
// before these (whose emitters wait for it as for any batch) ahead of them. When an emitter is
// logging a batch already (it waits for the store this transaction holds), nothing is logged
// here: `send` logs the events after the commit as `emit_all` does.
//
// `send` after the commit hands the taken batch back logged and sends the events in their
// turn. An object destroyed unsent is a transaction that failed: what it took of the queue is
// queued again for the next emitter to log, its own events are dropped and its turn passed,
// so no emitter waits for it. The event queue's mutex is taken inside the transaction only to
// hand the queue out, never waited on there (see the README's "Lock order").
class TransactionEvents {
 public:
  explicit TransactionEvents(Inner& core);
  TransactionEvents(const TransactionEvents&) = delete;
  TransactionEvents& operator=(const TransactionEvents&) = delete;
  ~TransactionEvents();

  // Logs `kinds`, in order, in `tx` when it can (see above); once per transaction. Its failure
  // is the transaction's.
  Status log(vok_store::records::RecordTransaction& tx, std::vector<event::EventKind> kinds);
  // Once the transaction committed: the events logged and sent in their turn.
  void send();

 private:
  struct Pending;
  void release(bool committed);

  Inner& core_;
  std::unique_ptr<Pending> pending_;
};

// The role is a view of the core: a const core hands it out as it hands out its tables.
inline Events Inner::events() const {
  return Events(const_cast<Inner&>(*this));
}

}  // namespace vok_orchestrate::core
