// The chat turns' jobs, internal to the component (turn_jobs.cpp). Every chat turn is admitted
// here before it takes its chat's running slot, and counted until the last step of its thread
// has returned: its end told, its approvals closed, its chat let go. The program's stop closes
// the door first and then waits until the count is zero, so that nothing of a turn runs on
// while the process tears down: no turn starts after the stop began, and none is still between
// the end of its running slot and the end of its thread when the stop returns.
//
// Thread safety: every function may be called from any thread. An admission and the close take
// one lock, so a turn is either counted before the stop waits or refused.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "vok_os/sync/cancel.hpp"

namespace vok_host {

class TurnJobs {
  struct State;

 public:
  // One admitted job. Its end (`end`, or its destruction) takes it out of the count; a ticket
  // outlives the `TurnJobs` it came from safely. Move-only.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { end(); }
    // The job has ended; idempotent.
    void end();

   private:
    friend class TurnJobs;
    explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;  // null once ended or moved from
  };

  TurnJobs();

  // A ticket for a new job; none once the door is closed.
  std::optional<Ticket> admit() const;
  // Closes the door for good: every later `admit` is refused.
  void close() const;
  bool closed() const;
  // Waits until no admitted job is left: true then (at once when none is), false when
  // `deadline` passes or `cancel` fires first.
  bool wait_ended(std::optional<vok_os::sync::Deadline> deadline,
                  const vok_os::sync::CancelToken& cancel) const;
  // The jobs admitted and not ended yet.
  std::size_t live() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vok_host
