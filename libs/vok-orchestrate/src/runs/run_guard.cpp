// The run's call guard (see run_guard.hpp).
#include "vok_orchestrate/runs/run_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

namespace vok_orchestrate::runs {

namespace {

using automation::Run;
using automation::RunPhase;
using vok_runtime::guard::Verdict;
using vok_store::records::RecordTransaction;

OrchError guard_refused(std::string text) {
  return OrchError::not_allowed(std::move(text));
}

// The verdict of a registered action under the run's frozen authority.
Result<Verdict> guard_verdict(const Run& run, std::string_view action,
                              const vok_core::ActionDescriptor& descriptor) {
  if (action.starts_with("agents.") && action != "agents.wait" && action != "agents.delegate")
    return std::unexpected(
        guard_refused("this agent operation cannot preserve the execution's authority"));
  const auto& allowed = run.revision.draft.authority.actions;
  const auto found = std::ranges::find_if(
      allowed, [&](const automation::AllowedAction& a) { return a.action == action; });
  if (found == allowed.end())
    return std::unexpected(
        guard_refused(fmt::format("{} is outside this execution's authority", action)));
  const bool asks =
      !run.activation || !found->unattended || descriptor.ask_each_time || descriptor.once_a_turn;
  if (descriptor.risk == vok_core::RiskTier::Mutate && asks) return Verdict::ask();
  return Verdict::allow();
}

}  // namespace

RunGuard::RunGuard(std::shared_ptr<core::Inner> core, std::string run, bool general)
    : core_(std::move(core)), run_(std::move(run)), general_(general) {}

Status RunGuard::admits(const Run& run) const {
  const bool admitted = run.project == core_->project() && run.owner &&
                        run.owner->is_ours(core_->claimant().token) && !run.cancel_requested &&
                        (run.phase == RunPhase::running || run.phase == RunPhase::waiting_approval);
  if (!admitted) return std::unexpected(guard_refused(std::string(kNoLongerAdmits)));
  return {};
}

Result<Run> RunGuard::load_in(RecordTransaction& tx) const {
  const auto stored = VOK_TRY(tx.get_record(automation::kRunKind, run_));
  if (!stored) return std::unexpected(guard_refused("the execution is unavailable"));
  Run run = VOK_TRY(vok_core::json::from_value<Run>(*stored));
  VOK_TRY(admits(run));
  return run;
}

Status RunGuard::ensure_current() const {
  if (auto recorded = fault()) return std::unexpected(guard_refused(std::move(*recorded)));
  // One read of the stored run: nothing is written, so no write transaction is taken.
  const auto stored = VOK_TRY(core_->store().records().get(automation::kRunKind, run_));
  if (!stored) return std::unexpected(guard_refused("the execution is unavailable"));
  return admits(VOK_TRY(vok_core::json::from_value<Run>(*stored)));
}

void RunGuard::fail(std::string message) {
  std::lock_guard held(mutex_);
  if (!fault_) fault_ = std::move(message);
}

std::optional<std::string> RunGuard::fault() const {
  std::lock_guard held(mutex_);
  return fault_;
}

Verdict RunGuard::check(std::string_view action, const vok_core::json::Value&,
                        const vok_core::ActionDescriptor* descriptor) {
  if (auto recorded = fault()) return Verdict::deny(std::move(*recorded));
  auto verdict = core_->store().records().transact(core_->project(),
                                                   [&](RecordTransaction& tx) -> Result<Verdict> {
                                                     const Run run = VOK_TRY(load_in(tx));
                                                     if (descriptor == nullptr)
                                                       return Verdict::allow();
                                                     return guard_verdict(run, action, *descriptor);
                                                   });
  if (verdict) return *verdict;
  const OrchError& error = verdict.error();
  if (!error.get<OrchError::NotAllowed>()) fail(error.message());
  return Verdict::deny(error.message());
}

vok_runtime::guard::GuardStatus RunGuard::prepare(std::string_view, const vok_core::Invocation&) {
  return {};
}
vok_runtime::guard::GuardStatus RunGuard::started(std::string_view, const vok_core::Invocation&) {
  return {};
}
vok_runtime::guard::GuardStatus RunGuard::ended(std::string_view, const vok_core::Invocation&) {
  return {};
}
vok_runtime::guard::GuardStatus RunGuard::aborted(std::string_view, const vok_core::Invocation&,
                                                  bool) {
  return {};
}

}  // namespace vok_orchestrate::runs
