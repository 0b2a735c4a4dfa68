// The guard of the tool calls of one automation run (`RunGuard`, the engine's `CallGuard`
// for every call of the run's turns), and the run's currency checks the turns and their
// approvals lean on.
//
// A guard records at most one fault (`fail`: the first wins); once one is recorded every
// later check of the guard is denied with it and `ensure_current` fails with it. Otherwise
// `ensure_current` reads the run again: none is "the execution is
// unavailable"; one of another project, with no owner or another owner token than this
// runtime's, cancelled, or neither running nor waiting for approval is "this execution no
// longer admits actions".
//
// `check` decides from the run's frozen authority (the draft's `authority` of its frozen
// revision): a recorded fault denies; an action without a descriptor (the turn loop's own
// reads) is allowed; an "agents." operation other than "agents.wait" and "agents.delegate" is
// denied ("this agent operation cannot preserve the execution's authority"), as is an action
// the authority does not list ("{name} is outside this execution's authority"); a listed
// change asks the person when the run has no activation, the action is not unattended, or the
// descriptor asks each time or once a turn; everything else is allowed. A run that cannot be
// read denies with its refusal, and a store or JSON failure is recorded as the fault. The
// effect operations book nothing yet.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_runtime/guard/call_guard.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_orchestrate::runs {

inline constexpr std::string_view kNoLongerAdmits = "this execution no longer admits actions";

class RunGuard final : public vok_runtime::guard::CallGuard {
 public:
  // The guard of run `run` for the calls of `core`'s runtime; `general` for the step turn of
  // the general agent, which runs as no task of its own.
  RunGuard(std::shared_ptr<core::Inner> core, std::string run, bool general);

  const std::string& run() const { return run_; }
  bool general() const { return general_; }

  // The run as stored, if it may go on (see above).
  Result<automation::Run> load_in(vok_store::records::RecordTransaction& tx) const;
  // Fails with the recorded fault, else as `load_in` on one read of the stored run.
  Status ensure_current() const;
  // Whether `run`, as read, may go on (see above).
  Status admits(const automation::Run& run) const;
  // Records `message` as the fault unless one is recorded.
  void fail(std::string message);
  std::optional<std::string> fault() const;

  vok_runtime::guard::Verdict check(std::string_view action, const vok_core::json::Value& input,
                                    const vok_core::ActionDescriptor* descriptor) override;
  vok_runtime::guard::GuardStatus prepare(std::string_view project,
                                          const vok_core::Invocation& invocation) override;
  vok_runtime::guard::GuardStatus started(std::string_view project,
                                          const vok_core::Invocation& invocation) override;
  vok_runtime::guard::GuardStatus ended(std::string_view project,
                                        const vok_core::Invocation& invocation) override;
  vok_runtime::guard::GuardStatus aborted(std::string_view project,
                                          const vok_core::Invocation& invocation,
                                          bool started) override;

 private:
  std::shared_ptr<core::Inner> core_;
  std::string run_;
  bool general_;
  mutable std::mutex mutex_;  // the fault, and one check at a time
  std::optional<std::string> fault_;
};

}  // namespace vok_orchestrate::runs
