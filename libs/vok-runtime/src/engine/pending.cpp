// Deferred approvals: a change is recorded as awaiting approval before a person is asked, with
// the asking process (pid and start time) so recovery can tell an approval still open from one
// left behind, and declined only while the stored record is still the one the person saw.
#include "vok_runtime/engine/pending.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "vok_core/json/value.hpp"
#include "vok_runtime/approval/decide.hpp"
#include "vok_runtime/engine/inputs.hpp"
#include "vok_runtime/engine/tools.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::engine {

using guard::Verdict;
using vok_core::Invocation;
using vok_core::InvocationStatus;
using vok_core::RiskTier;

Result<Invocation> pending_approval(const Engine& engine, std::string_view project,
                                    std::string_view action, Value input) {
  const CallScope& scope = engine.scope();
  const Registry tools = engine::tools(engine);
  const std::optional<vok_core::ActionDescriptor> descriptor = tools.descriptor(action);
  if (!descriptor) return std::unexpected(AgentError::UnknownAction{std::string(action)});
  if (descriptor->risk != RiskTier::Mutate)
    return std::unexpected(AgentError::not_allowed("only a change can await approval"));
  Value resolved = VOK_TRY(action_input(engine, project, std::move(input)));
  if (scope.guard) {
    const Verdict verdict = scope.guard->check(action, resolved, &*descriptor);
    const auto decision =
        approval::decide({.action = &*descriptor, .verdict = &verdict, .can_ask = true});
    if (decision.route == approval::Route::Refuse)
      return std::unexpected(AgentError::not_allowed(decision.reason));
  }
  Invocation invocation = Invocation::create(action, descriptor->risk, std::move(resolved));
  invocation.status = InvocationStatus::PendingApproval;
  std::string fingerprint = VOK_TRY(descriptor_fingerprint(*descriptor));
  invocation.descriptor = std::move(fingerprint);
  invocation.work = scope.work;
  invocation.narration = scope.narration;
  invocation.pid = static_cast<std::uint32_t>(::getpid());
  invocation.pid_start = process::own_start();
  VOK_TRY(engine.store()->invocations().create(project, invocation));
  return invocation;
}

Status deny_pending(const Engine& engine, std::string_view project, const Invocation& pending) {
  Invocation denied = pending;
  denied.status = InvocationStatus::Denied;
  denied.finished_at = vok_core::time::DateTime::now();
  if (!VOK_TRY(engine.store()->invocations().transition(project, pending, denied)))
    return std::unexpected(
        AgentError::not_allowed("the approval's action changed before it was declined"));
  return {};
}

}  // namespace vok_runtime::engine
