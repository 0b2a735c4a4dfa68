// vok_runtime::guard: a caller's own limits on the tool calls of a turn.
//
// A CallGuard says which calls may run (`check`), and books and settles the effect of each
// call it lets run: `prepare` before the call is recorded, `started` once it is recorded as
// running, `ended` with the final record, `aborted` when the call was abandoned after
// `prepare` (its flag says whether `started` had succeeded, that is whether the effect may
// have happened). The engine does not know what a guard books; it drives one call's booking
// through a Reservation and combines guards with `narrow`.
//
// A Reservation reaches the guard's `aborted` exactly once, when it is destroyed still
// prepared (the call ended without `finish`, or `finish` failed); a finished reservation,
// or one whose `prepare` never succeeded, calls nothing when destroyed.
//
// Thread safety: guards are shared between every turn of a run and called concurrently;
// the engine holds no lock while calling them, and all five operations are plain
// synchronous calls. A Reservation belongs to the one thread that runs its call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vok_core/action.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/value_decl.hpp"
#include "vok_core/result.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::guard {

using vok_core::ActionDescriptor;
using vok_core::Invocation;
using vok_core::json::Value;

// The answer of a guard's operations other than `check`: nothing, or a refusal (NotAllowed
// with the guard's text, as the engine hands it on).
using GuardStatus = Status;

// A guard's answer to `check`.
struct Verdict {
  enum class Kind : std::uint8_t {
    Allow,  // no objection: the engine's own approval rules decide
    Ask,    // only a person's approval may let the call run
    Deny,   // the call must not run; `reason` says why
  };
  Kind kind = Kind::Allow;
  std::string reason;  // set for Deny only

  static Verdict allow() { return {}; }
  static Verdict ask() { return {.kind = Kind::Ask, .reason = {}}; }
  static Verdict deny(std::string reason) {
    return {.kind = Kind::Deny, .reason = std::move(reason)};
  }

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

class CallGuard {
 public:
  virtual ~CallGuard() = default;

  // 1. Asked before a call is recorded; `descriptor` is null for a call that has no action
  //    descriptor.
  virtual Verdict check(std::string_view action, const Value& input,
                        const ActionDescriptor* descriptor) = 0;
  // 2. Books the call's effect before it starts.
  virtual GuardStatus prepare(std::string_view project, const Invocation& invocation) = 0;
  // 3. The call is recorded as running and is about to run.
  virtual GuardStatus started(std::string_view project, const Invocation& invocation) = 0;
  // 4. The call ended; `invocation` is the final record.
  virtual GuardStatus ended(std::string_view project, const Invocation& invocation) = 0;
  // 5. The call was abandoned after `prepare`; `started` tells whether `started` succeeded.
  virtual GuardStatus aborted(std::string_view project, const Invocation& invocation,
                              bool started) = 0;
};

// Two guards asked as one, `first` (the guard a view had) before `second` (the one added):
//   check:    a Deny of `first` is answered at once; else a Deny of `second`; else Ask when
//             either asked, else Allow.
//   prepare:  a refusal of `first` is answered unchanged; a refusal of `second` releases
//             `first` (`aborted`, started false) and is answered, followed by
//             "; could not release the first reservation: {}" when that release fails.
//   started, ended: a refusal of `first` is answered and `second` is not told.
//   aborted:  both are told, whatever `first` answers; the refusals are joined by "; ".
class Intersection final : public CallGuard {
 public:
  Intersection(std::shared_ptr<CallGuard> first, std::shared_ptr<CallGuard> second)
      : first_(std::move(first)), second_(std::move(second)) {}

  const std::shared_ptr<CallGuard>& first() const { return first_; }
  const std::shared_ptr<CallGuard>& second() const { return second_; }

  Verdict check(std::string_view action, const Value& input,
                const ActionDescriptor* descriptor) override;
  GuardStatus prepare(std::string_view project, const Invocation& invocation) override;
  GuardStatus started(std::string_view project, const Invocation& invocation) override;
  GuardStatus ended(std::string_view project, const Invocation& invocation) override;
  GuardStatus aborted(std::string_view project, const Invocation& invocation,
                      bool started) override;

 private:
  std::shared_ptr<CallGuard> first_;
  std::shared_ptr<CallGuard> second_;
};

// The guard of a view that adds `added` to its `current` guard: `added` itself when there
// is no current guard; `current` when it is the very same object (one booking per call);
// otherwise an Intersection of the two, so guards are asked in the order they were added.
std::shared_ptr<CallGuard> narrow(const std::shared_ptr<CallGuard>& current,
                                  std::shared_ptr<CallGuard> added);

// The booking of one guarded call. Move-only; a moved-from reservation calls nothing.
class Reservation {
 public:
  // `invocation` is the call's record as it is about to run (status running, writer set).
  Reservation(std::string project, Invocation invocation, std::shared_ptr<CallGuard> guard);
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Still prepared: the guard's `aborted` with the `started` flag; a refusal is logged
  // (target "vok_runtime::guard") and otherwise ignored.
  ~Reservation();

  // The guard's `prepare`; success marks the reservation prepared.
  GuardStatus prepare();
  // The guard's `started`; success marks the reservation started.
  GuardStatus started();
  // Takes `final_invocation` as the call's record and tells the guard `ended`; success
  // clears the prepared mark, so the reservation is settled. On a refusal it stays prepared.
  GuardStatus finish(const Invocation& final_invocation);

  const Invocation& invocation() const { return invocation_; }
  const std::string& project() const { return project_; }
  bool is_prepared() const { return prepared_; }
  bool is_started() const { return started_; }

 private:
  Invocation invocation_;
  std::string project_;
  std::shared_ptr<CallGuard> guard_;
  bool prepared_ = false;
  bool started_ = false;
};

}  // namespace vok_runtime::guard
