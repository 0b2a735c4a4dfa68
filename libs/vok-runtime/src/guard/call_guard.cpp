// Call guards: the intersection of two guards, `narrow`, and the reservation that drives the
// booking of one guarded call and releases it when the call is abandoned.
#include "vok_runtime/guard/call_guard.hpp"

#include <fmt/format.h>

#include <utility>

#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace vok_runtime::guard {

// The stricter verdict wins: Deny over Ask over Allow, so Ask from the first and Deny from the
// second gives Deny. A Deny is returned as its guard built it, and one from the first means the
// second is not consulted.
Verdict Intersection::check(std::string_view action, const Value& input,
                            const ActionDescriptor* descriptor) {
  Verdict a = first_->check(action, input, descriptor);
  if (a.kind == Verdict::Kind::Deny) return a;
  Verdict b = second_->check(action, input, descriptor);
  if (b.kind == Verdict::Kind::Deny) return b;
  if (a.kind == Verdict::Kind::Ask || b.kind == Verdict::Kind::Ask) return Verdict::ask();
  return Verdict::allow();
}

GuardStatus Intersection::prepare(std::string_view project, const Invocation& invocation) {
  VOK_TRY(first_->prepare(project, invocation));
  GuardStatus second = second_->prepare(project, invocation);
  if (second) return second;
  // The first booking must not stay behind a call that will not run.
  GuardStatus release = first_->aborted(project, invocation, false);
  // A clean release leaves the second guard's refusal as the whole answer; otherwise both messages
  // are joined, since the first booking may still stand.
  if (release) return second;
  return std::unexpected(
      AgentError::not_allowed(fmt::format("{}; could not release the first reservation: {}",
                                          second.error().message(), release.error().message())));
}

GuardStatus Intersection::started(std::string_view project, const Invocation& invocation) {
  VOK_TRY(first_->started(project, invocation));
  return second_->started(project, invocation);
}

GuardStatus Intersection::ended(std::string_view project, const Invocation& invocation) {
  VOK_TRY(first_->ended(project, invocation));
  return second_->ended(project, invocation);
}

// Both guards are told even when the first fails, so one failed release does not leave the other's
// booking behind.
GuardStatus Intersection::aborted(std::string_view project, const Invocation& invocation,
                                  bool started) {
  GuardStatus a = first_->aborted(project, invocation, started);
  GuardStatus b = second_->aborted(project, invocation, started);
  if (!a && !b)
    return std::unexpected(
        AgentError::not_allowed(fmt::format("{}; {}", a.error().message(), b.error().message())));
  if (!a) return a;
  return b;
}

std::shared_ptr<CallGuard> narrow(const std::shared_ptr<CallGuard>& current,
                                  std::shared_ptr<CallGuard> added) {
  if (!current) return added;
  // Intersecting a guard with itself would book each call with it twice. The test compares
  // pointers, so a guard already inside an Intersection is not recognised.
  if (current == added) return current;
  return std::make_shared<Intersection>(current, std::move(added));
}

Reservation::Reservation(std::string project, Invocation invocation,
                         std::shared_ptr<CallGuard> guard)
    : invocation_(std::move(invocation)), project_(std::move(project)), guard_(std::move(guard)) {}

// A booking has one owner: the source loses its guard and both flags, so its destructor releases
// nothing.
Reservation::Reservation(Reservation&& other) noexcept
    : invocation_(std::move(other.invocation_)),
      project_(std::move(other.project_)),
      guard_(std::move(other.guard_)),
      prepared_(std::exchange(other.prepared_, false)),
      started_(std::exchange(other.started_, false)) {}

Reservation::~Reservation() {
  // The flag is false when nothing was booked, the booking was finished, or it moved to another
  // object.
  if (!prepared_ || !guard_) return;
  GuardStatus released = guard_->aborted(project_, invocation_, started_);
  // A destructor cannot return the failure, so it is logged.
  if (!released)
    vok_os::log::error(
        "vok_runtime::guard", "could not retain the interrupted effect reservation",
        {{"invocation", invocation_.id.str()}, {"error", released.error().message()}});
}

GuardStatus Reservation::prepare() {
  VOK_TRY(guard_->prepare(project_, invocation_));
  // Set only after the guard accepts: a failed prepare gets no aborted call from the destructor,
  // so a guard must itself undo a partial booking, as Intersection::prepare does.
  prepared_ = true;
  return {};
}

GuardStatus Reservation::started() {
  VOK_TRY(guard_->started(project_, invocation_));
  started_ = true;
  return {};
}

GuardStatus Reservation::finish(const Invocation& final_invocation) {
  // Stored before ended is called, so if that fails the destructor passes the final record to
  // aborted.
  invocation_ = final_invocation;
  VOK_TRY(guard_->ended(project_, invocation_));
  prepared_ = false;
  return {};
}

}  // namespace vok_runtime::guard
