// The guard of the tool calls of one automation run (`RunGuard`, the engine's `CallGuard` for
// every call of the run's turns): it holds each call to the run's frozen grant, reserves its
// limits and quotas before it runs and follows it to a settled outcome in the records of
// automation/effect.hpp; the run's turns, its delegations and its approvals lean on it too.
//
// Shared state (`RunLive`): every guard of one run over one store in this process shares one
// live state: the first recorded `failure` (kept for the life of the state) and the
// invocations `claimed` (reserved here, not yet settled). Each operation locks it and holds the
// lock across its whole store transaction ("BEGIN IMMEDIATE" in the orchestrator's project),
// so the guards of one run work one call at a time; the transaction serialises them with every
// other run and process on the store. Lock order: the live state, then the store's connection.
//
// Fail closed: once `failure` is recorded, `check`, `prepare` and `ensure_current` of every
// guard of the run refuse with it; `started`, `ended` and `aborted` still settle the calls
// under way. It is recorded by `check` on a store or JSON failure (never on a refusal), by
// every failing `prepare` but a repeat of a stored call, by every failing settlement, by a
// settlement to "uncertain" (kUnconfirmedEffect), and by `fail`.
//
// `load_in` (every transaction's first step) refuses, in this order: no run ("the execution is
// unavailable"); another project or id, no owner, another owner token, a cancel request or a
// phase other than running or waiting for approval (kNoLongerAdmits); a frozen revision whose
// digest does not recompute ("the frozen revision changed"); with an activation: none stored
// ("the activation grant is unavailable"), not active or of another automation or revision
// ("this execution's grant was revoked"), a webhook snapshot the run's origin does not match
// ("the execution does not match its webhook authority"), another (selections, agents,
// descriptors) or digest ("the execution no longer matches its frozen grant").
//
// `allowed` matches a call to the grant: the first allowed action of its name ("{action} is
// outside this execution's authority"); of the "agents." actions only "agents.wait" and
// "agents.delegate" ("this agent operation cannot preserve the execution's authority"); the
// frozen descriptor (`descriptor`: "general:{action}" first for a general guard, then
// "{action}"; "the action has no frozen descriptor") equal to the live one in the seven fields
// that decide its authority (name, risk, input schema, ask each time, person only, auto
// eligible, grant) and not person-only ("the action changed since approval"); an
// object input ("action arguments must be an object") with no member outside the bounds ("the
// action contains an unapproved input") and every bound kept ("{name} does not match the
// frozen input bound"; a folder bound is "the requested folder bound has no verified
// containment contract"); a delegation to a string "to" ("delegation needs an approved
// agent") among the run's agents ("the delegation target was not approved for this
// execution").
//
// `check`: a registered action asks the person (Verdict::Ask) when it changes something and
// the run has no activation, the action is not unattended, or its descriptor asks each time or
// once a turn; otherwise it is allowed. Nothing is written. A call without a descriptor is one
// of the turn loop's internal reads, bounded and counted here (run_guard.cpp).
//
// `prepare` / `started` / `ended` / `aborted` / `ensure_current`: reservation and settlement of
// the call's `Effect`, in run_guard.cpp; every refusal text is a constant below or there.
//
// Quotas: a reservation takes its action's own quota first, then the store-wide account
// quota; each refuses with its own text, so the run's failure names the limit that stopped it.
//
// `verify_child_call` and `verify_pending_approval` run inside the caller's transaction and only
// read: a delegation must be the running call the guard reserved, an approval answer the
// pending call of the run's running step, both still inside the grant.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vok_core/json/value_fwd.hpp"
#include "vok_orchestrate/automation/authority.hpp"
#include "vok_orchestrate/automation/effect.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/core/inner_fwd.hpp"
#include "vok_orchestrate/error.hpp"
#include "vok_runtime/guard/call_guard.hpp"

namespace vok_store::records {
class RecordTransaction;
}  // namespace vok_store::records

namespace vok_runtime::approval {
struct ApprovalRequest;
}  // namespace vok_runtime::approval

namespace vok_orchestrate::runs {

inline constexpr std::string_view kNoLongerAdmits = "this execution no longer admits actions";
inline constexpr std::string_view kUnconfirmedEffect =
    "An external effect is unconfirmed. Review its recorded result before continuing.";
inline constexpr std::string_view kAccountLimit = "the automation account limit was reached";

struct RunLive;

class RunGuard final : public vok_runtime::guard::CallGuard {
 public:
  // The guard of run `run` for the calls of `core`'s runtime; `general` for the step turn of
  // the general agent, which runs as no task of its own.
  RunGuard(std::shared_ptr<core::Inner> core, std::string run, bool general);
  ~RunGuard() override;

  const std::string& run() const { return run_; }
  bool general() const { return general_; }

  // The run as stored, verified (see above).
  Result<automation::Run> load_in(vok_store::records::RecordTransaction& tx) const;
  // Whether `run`, as read, may go on: the project, id, owner and phase tests of `load_in`.
  Status admits(const automation::Run& run) const;
  // The run's frozen descriptor of `action`.
  Result<vok_core::ActionDescriptor> descriptor(const automation::Run& run,
                                                std::string_view action) const;
  // The run's allowed action for the call, given its live descriptor.
  Result<automation::AllowedAction> allowed(const automation::Run& run, std::string_view action,
                                            const vok_core::json::Value& input,
                                            const vok_core::ActionDescriptor& live) const;
  // Nothing when `project` belongs to a running step of the run (its own scope, or a live task
  // of this runtime working for it); else "this action belongs to a step that is no longer
  // running".
  Status require_scope(vok_store::records::RecordTransaction& tx, const automation::Run& run,
                       std::string_view project) const;

  // Fails with the recorded failure; else settles the open effects no live call here holds
  // whose invocation finished, and refuses while a change of the run is unconfirmed.
  Status ensure_current() const;
  // Records `message` as the failure unless one is recorded.
  void fail(std::string message);
  std::optional<std::string> fault() const;

  // The delegation `invocation` with `input`, being admitted from `project`: the verified run.
  Result<automation::Run> verify_child_call(vok_store::records::RecordTransaction& tx,
                                            std::string_view project, std::string_view invocation,
                                            const vok_core::json::Value& input) const;
  // The answer to `request` of run `run` may take effect.
  Status verify_pending_approval(vok_store::records::RecordTransaction& tx,
                                 const automation::Run& run,
                                 const vok_runtime::approval::ApprovalRequest& request) const;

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
  vok_runtime::guard::GuardStatus update(std::string_view project,
                                         const vok_core::Invocation& invocation,
                                         automation::EffectPhase target, bool verify_run);

  std::shared_ptr<core::Inner> core_;
  std::string run_;
  bool general_;
  std::shared_ptr<RunLive> live_;
};

}  // namespace vok_orchestrate::runs
